// What a host with many routes of its own costs a session: measured, not run by CI (the test is
// disabled; run it alone with --gtest_also_run_disabled_tests against the optimised build). A session
// beside 200,000 routes in another table stays up and its pushed route, deleted, is mended; then 50,000
// routes are added to and removed from another table while the session goes on. It prints tunnelext's
// peak memory (VmHWM) and the CPU it spent during the churn over the churn's wall time.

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

TEST_F(E2E, DISABLED_ASessionBesideManyRoutesStaysUpAndAChurnElsewhereCostsLittle)
{
    constexpr int kBeside = 200000;
    constexpr int kChurned = 50000;
    ASSERT_EQ(run({"ip", "route", "add", "default", "via", kServer4}).status, 0);
    ASSERT_NO_FATAL_FAILURE(connect({"--echo", "icmp", "--push",
                                     "PUSH_REPLY,route-gateway 10.8.0.1,topology subnet,ping 10,ping-restart 60,ifconfig 10.8.0.2 "
                                     "255.255.255.0,cipher AES-256-GCM,route 10.77.0.0 255.255.0.0"}));
    const pid_t pid = lab->tunnelext().pid();
    const std::string table = std::to_string(0x63720000u + TunnelLab::ipJson({"link", "show", "dev", device})[0]["ifindex"].asUInt());

    // The churn: added and removed in parts while the session goes on.
    const double cpuBefore = cpuSeconds(pid);
    const auto began = std::chrono::steady_clock::now();
    for (int part = 0; part < 10; ++part)
        ASSERT_NO_FATAL_FAILURE(routes("add", 600, kChurned / 10, part * (kChurned / 10)));
    for (int part = 0; part < 10; ++part)
        ASSERT_NO_FATAL_FAILURE(routes("del", 600, kChurned / 10, part * (kChurned / 10)));
    // Until tunnelext is done with what the churn made it do: its CPU time stands still.
    double cpu = cpuSeconds(pid);
    for (double last = -1; cpu != last;) {
        last = cpu;
        std::this_thread::sleep_for(1s);
        cpu = cpuSeconds(pid);
    }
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

}  // namespace
}  // namespace corvane::e2e
