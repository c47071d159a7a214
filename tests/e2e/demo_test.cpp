// scripts/demo itself, as a user runs it, against this build's programs: every step must hold (exit 0),
// the second start connects from what the agent saved, the logs it was asked to keep are there, and
// every program it started must be gone (the agent's user runs nothing), its namespaces removed; kept up
// with --keep, the commands it prints for another shell work from outside it and whatever they start
// is stopped with it.

#include "tests/e2e/e2e_fixture.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace corvane::e2e {
namespace {

struct DemoRun {
    const char* name;
    std::vector<std::string> flags;
};

void PrintTo(const DemoRun& r, std::ostream* os)
{
    *os << r.name;
}

// The number after `word` in `text`, or 0.
long numberAfter(const std::string& text, const std::string& word)
{
    const auto at = text.find(word);
    return at == std::string::npos ? 0 : std::strtol(text.c_str() + at + word.size(), nullptr, 10);
}

// Whether any process runs as the user `uid` (the owner of its /proc folder).
bool anyProcessOf(uid_t uid)
{
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        struct stat st {};
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") == std::string::npos && ::stat(entry.path().c_str(), &st) == 0 &&
            st.st_uid == uid)
            return true;
    }
    return false;
}

class DemoScript : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const auto why = TunnelLab::unavailable())
            GTEST_SKIP() << "skipped: " << *why;
    }
};

class Demo : public DemoScript, public ::testing::WithParamInterface<DemoRun> {};

TEST_P(Demo, EveryStepHolds)
{
    const std::string build = CRVN_BUILD_DIR;
    const auto logDir = freshLogDir(std::string("Demo.") + GetParam().name);

    std::vector<std::string> argv{CRVN_DEMO};
    argv.insert(argv.end(), GetParam().flags.begin(), GetParam().flags.end());
    const auto r = run(argv, 120s, {}, {"CRVN_BUILD=" + build, "CRVN_DEMO_KEEP_LOGS=" + logDir.string()});
    std::ofstream(logDir / "transcript.log") << r.out;
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("demo: every step held"), std::string::npos) << r.out;
    // The first start waits for credentials, the second connects from the ones the agent saved; the
    // agent's step shows its link, its banners and its spool.
    for (const char* step : {"waiting for credentials", "[Creds] loaded saved credentials (result=OK)", "CONNECTED in",
                             "3 received", "are gone", "What companiond did", "[link] registered with sysext",
                             "[notify] presentConnected requested", "[notify] presentDisconnected requested",
                             "the last lines of its core log spool"})
        EXPECT_NE(r.out.find(step), std::string::npos) << step << "\n" << r.out;
    EXPECT_EQ(run({"ip", "netns", "list"}).out, "");
    const auto agentUid = numberAfter(r.out, "(uid ");
    ASSERT_GT(agentUid, 0) << r.out;
    EXPECT_FALSE(anyProcessOf(static_cast<uid_t>(agentUid)));
    // A passing run keeps its logs too, beside its secrets, for the check that no log shows one.
    for (const char* kept : {"tunnelext.log", "peer.log", "companiond.log", "companiond-spool.log", "secrets"})
        EXPECT_TRUE(std::filesystem::exists(logDir / kept)) << kept;
}

INSTANTIATE_TEST_SUITE_P(E2E, Demo, ::testing::Values(DemoRun{"udp", {}}, DemoRun{"proxy", {"--proxy"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Its arguments are read before anything needs root: --help is an answer, a bad argument says what
// was wrong.
TEST(DemoArguments, HelpExitsZeroAndBadArgumentsSayWhatIsWrong)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;
    };
    for (const Case& c : {Case{{"--help"}, 0, "--proto    the transport"},
                          Case{{"--proto", "foo"}, 2, "unknown transport \"foo\" for --proto: udp or tcp"},
                          Case{{"--proto"}, 2, "--proto needs a transport"},
                          Case{{"--proxy", "--proto", "udp"}, 2, "--proxy goes over TCP"},
                          Case{{"--later"}, 2, "unknown option \"--later\""}}) {
        std::vector<std::string> argv{CRVN_DEMO};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = run(argv, 30s);
        EXPECT_EQ(r.status, c.status) << c.args[0] << "\n" << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    }
}

// The printed line holding `word` (trimmed), or empty.
std::string hintWith(const std::string& transcript, const std::string& word)
{
    std::istringstream lines(transcript);
    for (std::string line; std::getline(lines, line);)
        if (line.find("nsenter ") != std::string::npos && line.find(word) != std::string::npos)
            return line.substr(line.find_first_not_of(' '));
    return {};
}

// The network namespace of `pid` ("net:[inode]"), or empty once it is gone.
std::string netnsOf(pid_t pid)
{
    std::error_code ec;
    const auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/net", ec);
    return ec ? std::string() : target.string();
}

// Whether any process runs in the network namespace `ns`.
bool anyProcessIn(const std::string& ns)
{
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") == std::string::npos && netnsOf(std::stoi(name)) == ns)
            return true;
    }
    return false;
}

TEST_F(DemoScript, KeptUpItsHintsWorkFromAnotherShellAndCtrlCLeavesNothing)
{
    const auto logDir = freshLogDir("Demo.keep");
    ChildProcess demo({"env", std::string("CRVN_BUILD=") + CRVN_BUILD_DIR, "CRVN_DEMO_KEEP_LOGS=" + logDir.string(), CRVN_DEMO,
                       "--keep"},
                      logDir / "transcript.log");
    ASSERT_TRUE(demo.waitFor("whatever runs in the two namespaces", 120s)) << demo.log();
    const std::string transcript = demo.log();

    // The hints name the namespaces through a process in each; from here (outside the demo's mount
    // namespace, where their names live) they still work.
    const std::string ping = hintWith(transcript, " ping ");
    const std::string server = hintWith(transcript, "http.server");
    ASSERT_FALSE(ping.empty()) << transcript;
    ASSERT_FALSE(server.empty()) << transcript;
    std::istringstream words(ping);
    std::string word;
    pid_t clientPid = 0;
    while (words >> word && word != "-t") {
    }
    words >> clientPid;
    const std::string clientNs = netnsOf(clientPid);
    ASSERT_FALSE(clientNs.empty()) << ping;

    const auto pinged = run({"sh", "-c", ping}, 30s);
    EXPECT_EQ(pinged.status, 0) << ping << "\n" << pinged.out;
    EXPECT_NE(pinged.out.find("3 received"), std::string::npos) << pinged.out;
    ChildProcess started({"env", "PYTHONUNBUFFERED=1", "sh", "-c", "exec " + server.substr(0, server.rfind(" &"))},
                         logDir / "http-server.log");
    ASSERT_TRUE(started.waitFor("Serving HTTP", 20s)) << started.log();

    // Ctrl-C: the demo stops the tunnel, ends what the hint started, and removes its namespaces.
    demo.signal(SIGINT);
    const auto status = demo.wait(60s);
    ASSERT_TRUE(status) << demo.log();
    EXPECT_EQ(*status, 0) << demo.log();
    EXPECT_NE(demo.log().find("demo: every step held"), std::string::npos) << demo.log();
    EXPECT_TRUE(started.wait(20s)) << "the hint's server still runs";
    EXPECT_FALSE(anyProcessIn(clientNs));
    EXPECT_TRUE(netnsOf(clientPid).empty());
    EXPECT_TRUE(std::filesystem::exists(logDir / "tunnelext.log"));
}

}  // namespace
}  // namespace corvane::e2e
