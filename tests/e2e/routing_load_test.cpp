// What a host with many routes of its own costs a session: measured, not run by CI (the test is
// disabled; run it alone with --gtest_also_run_disabled_tests against the optimised build). A session
// beside 200,000 routes in another table stays up and its pushed route, deleted, is mended; then 50,000
// routes are added to and removed from another table while the session goes on. It prints tunnelext's
// peak memory (VmHWM) and the CPU it spent during the churn over the churn's wall time. The same for a
// table that a rule ahead of the tunnel's looks up.

#include <filesystem>
#include <fstream>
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

// The process's user and system time in seconds.
double cpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i)
        fields >> skip;
    double user = 0, system = 0;
    fields >> user >> system;
    return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// `count` host routes of `table` through the physical link, added (or deleted) in one `ip -batch`.
void routes(const char* verb, unsigned table, int count, int offset = 0)
{
    std::string script;
    for (int i = offset; i < offset + count; ++i)
        script += std::string("route ") + verb + " 100." + std::to_string(64 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                  std::to_string(i % 256) + "/32 dev veth-cli table " + std::to_string(table) + "\n";
    const auto path = std::filesystem::temp_directory_path() / ("crvn-routes-" + std::to_string(::getpid()));
    std::ofstream(path) << script;
    const auto r = run({"ip", "-batch", path.string()}, 600s);
    std::filesystem::remove(path);
    ASSERT_EQ(r.status, 0) << r.out.substr(0, 400);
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

}  // namespace
}  // namespace corvane::e2e
