// What a host with many routes of its own costs a session: measured, not run by CI (the test is
// disabled; run it alone with --gtest_also_run_disabled_tests against the optimised build). A session
// beside 200,000 routes in another table stays up and its pushed route, deleted, is mended; then 50,000
// routes are added to and removed from another table while the session goes on. It prints tunnelext's
// peak memory (VmHWM) and the CPU it spent during the churn over the churn's wall time. The same for a
// table that a rule ahead of the tunnel's looks up, and for storms of changes that each come to a look
// (routes of a table ahead, routes of the local table), which should cost less than a quarter of a core
// however fast they come.

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "tests/e2e/e2e_fixture.hpp"
#include "tests/support/eventually.hpp"

namespace corvane::e2e {
namespace {

// A field of /proc/PID/status in kB.
long statusKiB(pid_t pid, const std::string& field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0)
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

// The name and the user and system time, in seconds, that a /proc stat file gives.
std::pair<std::string, double> nameAndCpuSeconds(const std::filesystem::path& file)
{
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos)
        return {};
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i)
        fields >> skip;
    double user = 0, system = 0;
    fields >> user >> system;
    return {text.substr(open + 1, close - open - 1), (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK))};
}

// The process's user and system time in seconds.
double cpuSeconds(pid_t pid)
{
    return nameAndCpuSeconds("/proc/" + std::to_string(pid) + "/stat").second;
}

// The same for each thread of the process, by its name.
std::map<std::string, double> threadCpuSeconds(pid_t pid)
{
    std::map<std::string, double> out;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        const auto [name, seconds] = nameAndCpuSeconds(task.path() / "stat");
        out[name] += seconds;
    }
    return out;
}

// A host route of the test's (100.64.0.0/10, through the physical link), by number.
std::string hostRoute(int i)
{
    return "100." + std::to_string(64 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + "/32";
}

// `script` run by one `ip -batch`.
void batch(const std::string& script)
{
    const auto path = std::filesystem::temp_directory_path() / ("crvn-routes-" + std::to_string(::getpid()));
    std::ofstream(path) << script;
    const auto r = run({"ip", "-batch", path.string()}, 600s);
    std::filesystem::remove(path);
    ASSERT_EQ(r.status, 0) << r.out.substr(0, 400);
}

// `count` host routes of `table` through the physical link, added (or deleted) in one `ip -batch`.
void routes(const char* verb, unsigned table, int count, int offset = 0)
{
    std::string script;
    for (int i = offset; i < offset + count; ++i)
        script += std::string("route ") + verb + " " + hostRoute(i) + " dev veth-cli table " + std::to_string(table) + "\n";
    batch(script);
}

// How many lines of `log` hold `text`.
std::size_t linesSaying(const std::string& log, const std::string& text)
{
    std::size_t n = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        n += line.find(text) != std::string::npos;
    return n;
}

// Until tunnelext is done with what was asked of it: its CPU time stands still for a second. The CPU
// time then.
double settledCpuSeconds(pid_t pid)
{
    double cpu = cpuSeconds(pid);
    for (double last = -1; cpu != last;) {
        last = cpu;
        std::this_thread::sleep_for(1s);
        cpu = cpuSeconds(pid);
    }
    return cpu;
}

// What a storm of changes cost tunnelext: its CPU during the storm over the storm's wall time (a share
// of a core), and the CPU it spent after the storm until it was done with it (its CPU time then
// stands still), over how long that took.
struct StormCost {
    double share = 0;
    double afterCpu = 0;
    double afterWall = 0;
};

// `change(i)` made `perSecond` times a second (or as fast as it goes) for `length`, an even number of
// times.
StormCost pacedStorm(pid_t pid, int perSecond, std::chrono::seconds length, const std::function<void(int)>& change)
{
    const double before = settledCpuSeconds(pid);
    const auto began = std::chrono::steady_clock::now();
    const auto step = std::chrono::microseconds(1000000 / perSecond);
    for (int i = 0; i % 2 || std::chrono::steady_clock::now() - began < length; ++i) {
        change(i);
        std::this_thread::sleep_until(began + (i + 1) * step);
    }
    const double during = cpuSeconds(pid);
    const auto ended = std::chrono::steady_clock::now();
    const double after = settledCpuSeconds(pid);
    // The last second was tunnelext's stillness.
    return {(during - before) / std::chrono::duration<double>(ended - began).count(), after - during,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - ended).count() - 1};
}

class RoutingLoad : public E2E {
protected:
    // A session beside a default route through the physical link, its push `extra` besides the usual
    // and a pushed route 10.77.0.0/16; the tunnel's table.
    std::string connectBesideTheLink(const std::string& extra)
    {
        EXPECT_EQ(run({"ip", "route", "add", "default", "via", kServer4}).status, 0);
        connect({"--echo", "icmp", "--push",
                 "PUSH_REPLY,route-gateway 10.8.0.1,topology subnet,ping 10,ping-restart 60,ifconfig 10.8.0.2 "
                 "255.255.255.0,cipher AES-256-GCM," + extra + "route 10.77.0.0 255.255.0.0"});
        return device.empty() ? std::string()
                              : std::to_string(0x63720000u + TunnelLab::ipJson({"link", "show", "dev", device})[0]["ifindex"].asUInt());
    }
};

TEST_F(RoutingLoad, DISABLED_ASessionBesideManyRoutesStaysUpAndAChurnElsewhereCostsLittle)
{
    constexpr int kBeside = 200000;
    constexpr int kChurned = 50000;
    const std::string table = connectBesideTheLink("");
    ASSERT_FALSE(HasFatalFailure() || table.empty());
    const pid_t pid = lab->tunnelext().pid();

    // The churn: added and removed in parts while the session goes on.
    const double cpuBefore = cpuSeconds(pid);
    const auto began = std::chrono::steady_clock::now();
    for (int part = 0; part < 10; ++part)
        ASSERT_NO_FATAL_FAILURE(routes("add", 600, kChurned / 10, part * (kChurned / 10)));
    for (int part = 0; part < 10; ++part)
        ASSERT_NO_FATAL_FAILURE(routes("del", 600, kChurned / 10, part * (kChurned / 10)));
    // Until tunnelext is done with what the churn made it do.
    const double cpu = settledCpuSeconds(pid);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() - 1;
    std::cout << kChurned << " routes churned in another table: tunnelext " << (cpu - cpuBefore) << " s of CPU in " << wall
              << " s (" << (cpu - cpuBefore) / wall << " of a core); VmHWM " << statusKiB(pid, "VmHWM") << " kB; phase "
              << lab->status()["phase"] << std::endl;

    // 200,000 routes beside the session's, then its pushed route deleted: mended.
    ASSERT_NO_FATAL_FAILURE(routes("add", 500, kBeside));
    const auto added = std::chrono::steady_clock::now();
    ASSERT_EQ(run({"ip", "route", "del", "10.77.0.0/16", "table", table}).status, 0);
    Json::Value status;
    EXPECT_TRUE(lab->waitStatus(
        [&](const Json::Value& s) {
            status = s;
            return s["lastEvent"].asString().rfind("DEVICE_MENDED: ", 0) == 0 || s["phase"] == "idle";
        },
        120s));
    std::this_thread::sleep_for(30s);
    status = lab->status();
    std::cout << "beside " << kBeside << " routes, " << std::chrono::duration<double>(std::chrono::steady_clock::now() - added).count()
              << " s after: phase " << status["phase"] << ", last event " << status["lastEvent"] << "; tunnelext VmHWM "
              << statusKiB(pid, "VmHWM") << " kB" << std::endl;
    EXPECT_EQ(status["phase"], "started");
    EXPECT_EQ(status["lastEvent"].asString().rfind("DEVICE_MENDED: ", 0), 0u);
    ASSERT_NO_FATAL_FAILURE(routes("del", 500, kBeside));
    if (status["phase"] == "started")
        stopAndExpectNothingLeft();
}

// 200,000 routes in a table that a rule ahead of the tunnel's looks up, a rule no packet here matches
// (a mark nothing sets), beside a session that carries every destination: the look that finds the
// rule, a churn of that table, a pushed route deleted and put back, and the stop. It prints what each
// cost tunnelext (CPU seconds, and the churn's share of a core over its wall time), its peak memory
// (VmHWM) and how long each took.
TEST_F(RoutingLoad, DISABLED_ALookBesideManyRoutesInATableAheadCostsLittle)
{
    constexpr int kAhead = 200000;
    constexpr int kChurned = 20000;
    const std::string table = connectBesideTheLink("redirect-gateway def1,");
    ASSERT_FALSE(HasFatalFailure() || table.empty());
    const pid_t pid = lab->tunnelext().pid();
    ASSERT_NO_FATAL_FAILURE(routes("add", 100, kAhead));
    const double before = settledCpuSeconds(pid);
    const long memoryBefore = statusKiB(pid, "VmHWM");

    // The first look beside them: until the rule is said.
    const auto added = std::chrono::steady_clock::now();
    ASSERT_EQ(run({"ip", "rule", "add", "pref", "100", "fwmark", "0x99", "lookup", "100"}).status, 0);
    Json::Value status;
    EXPECT_TRUE(lab->waitStatus(
        [&](const Json::Value& s) {
            status = s;
            return s["rulesAhead"].isArray() && s["rulesAhead"][0].asString().find("pref 100 fwmark 0x99 lookup 100") != std::string::npos;
        },
        300s))
        << status;
    const double said = std::chrono::duration<double>(std::chrono::steady_clock::now() - added).count();
    const double first = settledCpuSeconds(pid);
    std::cout << "[ figure ] a rule ahead beside " << kAhead << " routes of its table: said in " << said << " s; tunnelext "
              << first - before << " s of CPU; VmHWM " << memoryBefore << " kB before, " << statusKiB(pid, "VmHWM")
              << " kB after; rulesAhead " << status["rulesAhead"] << std::endl;

    // A churn there: routes added and removed in parts while the session goes on.
    const auto churned = std::chrono::steady_clock::now();
    for (int part = 0; part < 40; ++part)
        ASSERT_NO_FATAL_FAILURE(routes("add", 100, kChurned / 40, kAhead + part * (kChurned / 40)));
    for (int part = 0; part < 40; ++part)
        ASSERT_NO_FATAL_FAILURE(routes("del", 100, kChurned / 40, kAhead + part * (kChurned / 40)));
    const double churn = settledCpuSeconds(pid);
    const double churnWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - churned).count() - 1;
    std::cout << "[ figure ] " << kChurned << " routes churned in that table: tunnelext " << churn - first << " s of CPU in "
              << churnWall << " s (" << (churn - first) / churnWall << " of a core); " << linesSaying(lab->tunnelext().log(), "pref 100 fwmark")
              << " log lines of the rule" << std::endl;
    EXPECT_LT((churn - first) / churnWall, 0.25);

    // A storm there for 10 s: routes deleted and added again, a thousand at a time, as fast as `ip` can.
    {
        auto threadsBefore = threadCpuSeconds(pid);
        const auto cost = pacedStorm(pid, 1000, 10s, [](int i) {
            std::string script;
            for (int k = i % 100 * 1000; k < (i % 100 + 1) * 1000; ++k)
                script += "route del " + hostRoute(k) + " dev veth-cli table 100\nroute add " + hostRoute(k) + " dev veth-cli table 100\n";
            batch(script);
        });
        std::cout << "[ figure ] routes of that table of " << kAhead << " deleted and added again for 10 s: tunnelext " << cost.share
                  << " of a core, then " << cost.afterCpu << " s of CPU in " << cost.afterWall << " s; by thread:";
        for (const auto& [name, seconds] : threadCpuSeconds(pid))
            std::cout << " " << name << " " << seconds - threadsBefore[name];
        std::cout << std::endl;
        EXPECT_LT(cost.share, 0.25);
    }

    // One route of it deleted: a look.
    ASSERT_NO_FATAL_FAILURE(routes("del", 100, 1));
    const double one = settledCpuSeconds(pid);
    std::cout << "[ figure ] one route of that table deleted: tunnelext " << one - churn << " s of CPU" << std::endl;

    // A pushed route deleted: put back, the rule ahead said on the same line.
    const auto events = lab->status()["eventCount"].asInt64();
    const auto deleted = std::chrono::steady_clock::now();
    ASSERT_EQ(run({"ip", "route", "del", "10.77.0.0/16", "table", table}).status, 0);
    EXPECT_TRUE(lab->waitStatus(
        [&](const Json::Value& s) {
            status = s;
            return s["eventCount"].asInt64() > events && s["lastEvent"].asString().find("its settings are back") != std::string::npos;
        },
        120s))
        << status;
    std::cout << "[ figure ] a pushed route deleted: put back in "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - deleted).count() << " s; last event "
              << status["lastEvent"] << "; VmHWM " << statusKiB(pid, "VmHWM") << " kB" << std::endl;
    EXPECT_EQ(status["phase"], "started");

    // A rule added and deleted ten times a second for 20 s: what the log grows by.
    const std::size_t logBefore = lab->tunnelext().log().size();
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(run({"ip", "rule", "add", "pref", "200", "to", "10.77.0.0/16", "lookup", "main"}).status, 0);
        std::this_thread::sleep_for(50ms);
        ASSERT_EQ(run({"ip", "rule", "del", "pref", "200"}).status, 0);
        std::this_thread::sleep_for(50ms);
    }
    settledCpuSeconds(pid);
    std::cout << "[ figure ] a rule added and deleted ten times a second for 20 s: the log grew by "
              << lab->tunnelext().log().size() - logBefore << " bytes, " << linesSaying(lab->tunnelext().log(), "pref 200 to")
              << " lines of the rule" << std::endl;

    const auto stopping = std::chrono::steady_clock::now();
    const auto stopped = lab->hostctl({"stop"});
    std::cout << "[ figure ] stop: exit " << stopped.status << " in "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - stopping).count() << " s" << std::endl;
    EXPECT_EQ(stopped.status, 0) << stopped.out;
    run({"ip", "rule", "del", "pref", "100"});
    ASSERT_NO_FATAL_FAILURE(routes("del", 100, kAhead - 1, 1));
}

// Each change of a table that a rule ahead looks up (20,000 routes), or of the local table, comes to a
// look, which reads that table whole: changes at 50 and 100 a second, one `ip` each, for 10 s. It
// prints what each storm cost tunnelext as a share of a core over its wall time, which the spacing of
// looks keeps under a quarter however fast they come.
TEST_F(RoutingLoad, DISABLED_StormsOfChangesThatEachComeToALookCostLessThanAQuarterOfACore)
{
    constexpr int kAhead = 20000;
    const std::string table = connectBesideTheLink("redirect-gateway def1,");
    ASSERT_FALSE(HasFatalFailure() || table.empty());
    const pid_t pid = lab->tunnelext().pid();
    ASSERT_NO_FATAL_FAILURE(routes("add", 100, kAhead));
    ASSERT_EQ(run({"ip", "rule", "add", "pref", "100", "fwmark", "0x99", "lookup", "100"}).status, 0);
    EXPECT_TRUE(lab->waitStatus([&](const Json::Value& s) { return s["rulesAhead"].isArray() && s["rulesAhead"].size() == 1; }, 300s));

    struct Storm {
        const char* what;
        std::vector<std::string> route;
    };
    // A route added, then removed: each an event the watch takes for a change.
    const Storm storms[] = {
        {"a route of the table ahead added and removed", {hostRoute(kAhead), "dev", "veth-cli", "table", "100"}},
        {"an anycast route of the local table added and removed", {"anycast", "10.77.1.1/32", "dev", "veth-cli", "table", "local"}},
    };
    for (const auto& storm : storms)
        for (const int perSecond : {50, 100}) {
            const auto cost = pacedStorm(pid, perSecond, 10s, [&](int i) {
                std::vector<std::string> argv{"ip", "route", i % 2 ? "del" : "add"};
                argv.insert(argv.end(), storm.route.begin(), storm.route.end());
                EXPECT_EQ(run(argv).status, 0) << i;
            });
            std::cout << "[ figure ] " << storm.what << ", " << perSecond << " changes a second for 10 s beside " << kAhead
                      << " routes ahead: tunnelext " << cost.share << " of a core, then " << cost.afterCpu << " s of CPU in "
                      << cost.afterWall << " s" << std::endl;
            EXPECT_LT(cost.share, 0.25) << storm.what << " " << perSecond;
        }
    const auto status = lab->status();
    EXPECT_EQ(status["phase"], "started") << status;
    const auto stopped = lab->hostctl({"stop"});
    EXPECT_EQ(stopped.status, 0) << stopped.out;
    run({"ip", "rule", "del", "pref", "100"});
    ASSERT_NO_FATAL_FAILURE(routes("del", 100, kAhead));
}

}  // namespace
}  // namespace corvane::e2e
