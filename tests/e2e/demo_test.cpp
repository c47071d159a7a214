// scripts/demo itself, as a user runs it, against this build's programs: every step must hold (exit 0),
// the second start connects from what the agent saved, the logs it was asked to keep are there, no
// program it ran ever had a password among its arguments, and every program it started must be gone
// (the agent's user runs nothing), its namespaces, mounts and folders removed. Kept up with --keep, the
// commands it prints for another shell work from outside it, and however it is ended then (Ctrl-C,
// SIGTERM, SIGHUP, an output pipe whose reader went away) it leaves nothing behind, also not what those
// commands started.

#include "tests/e2e/e2e_fixture.hpp"
#include "tests/support/temp_dir.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace corvane::e2e {
namespace {

// How long a run of the demo (built already) may take before the test calls it a hang: half a minute
// alone, over two minutes beside the whole suite on a machine whose every core is busy several times
// over.
constexpr auto kDemoRunsWithin = std::chrono::seconds(600);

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

// The pids of every process, as /proc lists them.
std::vector<pid_t> allPids()
{
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
            pids.push_back(std::stoi(name));
    }
    return pids;
}

// Whether any process runs as the user `uid` (the owner of its /proc folder).
bool anyProcessOf(uid_t uid)
{
    for (const pid_t pid : allPids()) {
        struct stat st {};
        if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == uid)
            return true;
    }
    return false;
}

// The namespace of the kind `kind` ("net", "mnt") of `pid` ("net:[inode]"), or empty once it is gone.
std::string namespaceOf(pid_t pid, const char* kind)
{
    std::error_code ec;
    const auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/" + kind, ec);
    return ec ? std::string() : target.string();
}

// The processes that run in the namespace `ns` of the kind `kind`, a line each as /proc/PID/stat
// begins (pid, name, state, parent, group) with its command line, so that a failed check shows what
// was left and who started it; empty where none runs there.
std::string processesIn(const char* kind, const std::string& ns)
{
    std::string found;
    for (const pid_t pid : allPids()) {
        if (namespaceOf(pid, kind) != ns)
            continue;
        const std::string proc = "/proc/" + std::to_string(pid);
        std::string stat, cmdline;
        std::getline(std::ifstream(proc + "/stat"), stat);
        std::getline(std::ifstream(proc + "/cmdline"), cmdline, '\n');
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        found += stat.substr(0, 120) + " | " + cmdline.substr(0, 200) + "\n";
    }
    return found;
}

// The lines of the secrets file that the demo keeps with its logs.
std::vector<std::string> secretsIn(const std::filesystem::path& logDir)
{
    std::vector<std::string> secrets;
    std::ifstream in(logDir / "secrets");
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            secrets.push_back(line);
    return secrets;
}

// Every command line of every process while it lives: a thread reads them all over and over, so that
// a test can tell afterwards whether any held a secret.
class CommandLines {
public:
    CommandLines() : thread_([this] { watch(); }) {}
    ~CommandLines()
    {
        stop_ = true;
        thread_.join();
    }

    // The command lines seen that hold `secret`.
    std::vector<std::string> holding(const std::string& secret)
    {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& line : seen_)
            if (line.find(secret) != std::string::npos)
                out.push_back(line);
        return out;
    }

private:
    void watch()
    {
        while (!stop_) {
            for (const pid_t pid : allPids()) {
                // Read with the system's calls: a process may end while it is read, which the stream
                // library reports by throwing.
                const int fd = ::open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0)
                    continue;
                std::string line;
                char buffer[4096];
                for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
                    line.append(buffer, static_cast<std::size_t>(n));
                ::close(fd);
                std::replace(line.begin(), line.end(), '\0', ' ');
                std::lock_guard lock(mutex_);
                seen_.insert(std::move(line));
            }
            std::this_thread::sleep_for(2ms);
        }
    }

    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::set<std::string> seen_;
    std::thread thread_;
};

class DemoLab : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const auto why = TunnelLab::unavailable())
            GTEST_SKIP() << "skipped: " << *why;
    }
};

class Demo : public DemoLab, public ::testing::WithParamInterface<DemoRun> {};

TEST_P(Demo, EveryStepHolds)
{
    const std::string build = CRVN_BUILD_DIR;
    const auto logDir = freshLogDir(std::string("Demo.") + GetParam().name);

    std::vector<std::string> argv{CRVN_DEMO};
    argv.insert(argv.end(), GetParam().flags.begin(), GetParam().flags.end());
    // As on a machine that never ran tunnelext: the demo makes the folder its private sockets' folder is
    // mounted on, and takes it away again.
    std::error_code ignored;
    std::filesystem::remove("/run/corvane", ignored);
    RunResult r;
    CommandLines commandLines;
    r = run(argv, kDemoRunsWithin, {}, {"CRVN_BUILD=" + build, "CRVN_DEMO_KEEP_LOGS=" + logDir.string()});
    std::ofstream(logDir / "transcript.log") << r.out;
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("demo: every step held"), std::string::npos) << r.out;
    // The first start waits for credentials, the second connects from the ones the agent saved; the
    // agent's step shows its link, its banners and its spool.
    // The device's step shows the guard rule and its table (unreachable routes).
    for (const char* step : {"waiting for credentials", "[Creds] loaded saved credentials (result=OK)", "CONNECTED in",
                             "9001:\tfrom all lookup ", "unreachable 10.8.0.0/24", "3 received", "are gone", "What companiond did", "[link] registered with sysext",
                             "[notify] presentConnected requested", "[notify] presentDisconnected requested",
                             "the last lines of its core log spool"})
        EXPECT_NE(r.out.find(step), std::string::npos) << step << "\n" << r.out;
    // The spool it shows ends with the session's end, not its connect.
    const auto spool = r.out.find("the last lines of its core log spool");
    ASSERT_NE(spool, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("EVENT: DISCONNECTED", spool), std::string::npos) << r.out.substr(spool);
    EXPECT_EQ(run({"ip", "netns", "list"}).out, "");
    EXPECT_FALSE(std::filesystem::exists("/run/corvane"));
    const auto agentUid = numberAfter(r.out, "(uid ");
    ASSERT_GT(agentUid, 0) << r.out;
    EXPECT_FALSE(anyProcessOf(static_cast<uid_t>(agentUid)));
    // A passing run keeps its logs too, beside its secrets, for the check that no log shows one.
    for (const char* kept : {"tunnelext.log", "peer.log", "companiond.log", "companiond-spool.log", "secrets"})
        EXPECT_TRUE(std::filesystem::exists(logDir / kept)) << kept;
    // No program got a password (or a key of the profile) among its arguments, where every user reads it.
    const auto secrets = secretsIn(logDir);
    EXPECT_GE(secrets.size(), 2u);
    for (const auto& secret : secrets)
        EXPECT_EQ(commandLines.holding(secret), std::vector<std::string>{}) << "a command line held a secret";
}

INSTANTIATE_TEST_SUITE_P(E2E, Demo, ::testing::Values(DemoRun{"udp", {}}, DemoRun{"proxy", {"--proxy"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Its arguments are read before anything needs root: --help is an answer, a bad argument says what
// was wrong, and a build directory without the programs is refused before anything is made.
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
    const auto r = run({CRVN_DEMO}, 30s, {}, {"CRVN_BUILD=/nonexistent"});
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("demo: CRVN_BUILD=/nonexistent is no build directory with extension/tunnelext"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(run({"ip", "netns", "list"}).out, "");
}

// The hints the demo printed for another shell: its lines that begin with nsenter, trimmed.
std::vector<std::string> hintsIn(const std::string& transcript)
{
    std::vector<std::string> hints;
    std::istringstream lines(transcript);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("    nsenter "))
            hints.push_back(line.substr(4));
    return hints;
}

// The pid that the hint's "nsenter -t PID" names, or 0.
pid_t targetOf(const std::string& hint)
{
    return static_cast<pid_t>(numberAfter(hint, "nsenter -t "));
}

// How the kept-up demo is ended.
enum class End { ctrlC, sigterm, sighup, closedPipe };

struct KeepCase {
    const char* name;
    End end;
    int status;        // the demo's exit status
    const char* says;  // in its transcript (the closed pipe's is cut short)
};

void PrintTo(const KeepCase& c, std::ostream* os)
{
    *os << c.name;
}

class DemoScript : public DemoLab, public ::testing::WithParamInterface<KeepCase> {};

TEST_P(DemoScript, KeptUpItsHintsWorkFromAnotherShellAndHoweverItEndsItLeavesNothing)
{
    const KeepCase& c = GetParam();
    const auto logDir = freshLogDir(std::string("Demo.keep.") + c.name);
    const std::vector<std::string> environment{"env", std::string("CRVN_BUILD=") + CRVN_BUILD_DIR,
                                               "CRVN_DEMO_KEEP_LOGS=" + logDir.string()};
    const std::string prompt = "(whatever runs in the two namespaces is stopped with the demo)\n";

    // The demo, its output to a file, or to a pipe (a fifo here) that this test reads and then closes;
    // then its standard error goes to the file alone, where a word about the closed pipe would show.
    const test::TempDir fifoDir;
    const auto fifo = fifoDir.path() / "output.fifo";
    std::vector<std::string> argv = environment;
    if (c.end == End::closedPipe) {
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        argv = {"sh", "-c", "exec \"$@\" >\"$0\"", fifo.string()};
        argv.insert(argv.end(), environment.begin(), environment.end());
    }
    argv.insert(argv.end(), {CRVN_DEMO, "--keep"});
    ChildProcess demo(argv, logDir / "transcript.log");
    std::string transcript;
    if (c.end == End::closedPipe) {
        const int reader = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        const auto end = std::chrono::steady_clock::now() + kDemoRunsWithin;
        while (transcript.find(prompt) == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd p{reader, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                char buffer[4096];
                const ssize_t n = ::read(reader, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                transcript.append(buffer, static_cast<std::size_t>(n));
            }
        }
        ::close(reader);  // the reader has gone: the demo's next write finds no one
        std::ofstream(logDir / "transcript-read.log") << transcript;
    } else {
        EXPECT_TRUE(demo.waitFor(prompt, kDemoRunsWithin));
        transcript = demo.log();
    }
    ASSERT_NE(transcript.find(prompt), std::string::npos) << transcript;

    const auto hints = hintsIn(transcript);
    ASSERT_GE(hints.size(), 7u) << transcript;
    const pid_t clientPid = targetOf(hints[0]);
    const std::string clientNs = namespaceOf(clientPid, "net");
    const std::string demoMounts = namespaceOf(demo.pid(), "mnt");
    ASSERT_FALSE(clientNs.empty()) << hints[0];
    ASSERT_FALSE(demoMounts.empty());
    ASSERT_NE(demoMounts, namespaceOf(::getpid(), "mnt")) << "the demo runs in a mount namespace of its own";
    const long demoPid = demo.pid();
    const auto agentUid = numberAfter(transcript, "(uid ");
    std::string labDir = transcript.substr(transcript.find("wrote the client profile ") + 25);
    labDir = std::filesystem::path(labDir.substr(0, labDir.find(' '))).parent_path().string();
    ASSERT_TRUE(std::filesystem::exists(labDir)) << labDir;

    // Each hint works from here, outside the demo's mount namespace: a server it starts (a line ending
    // in " &") runs in the background until the demo ends, every other one ends and succeeds. Ended by
    // Ctrl-C the demo gets all of them; otherwise one command and one server are enough.
    std::vector<std::unique_ptr<ChildProcess>> servers;
    for (const auto& hint : hints) {
        const bool server = hint.ends_with(" &");
        if (c.end != End::ctrlC && hint.find("http") == std::string::npos && hint.find(" ping ") == std::string::npos)
            continue;
        SCOPED_TRACE(hint);
        if (server) {
            const std::string command = hint.substr(0, hint.size() - 2);
            // Line-buffered output, so that the server's first line is there to wait for.
            servers.push_back(std::make_unique<ChildProcess>(
                std::vector<std::string>{"env", "PYTHONUNBUFFERED=1", "stdbuf", "-oL", "sh", "-c", "exec " + command},
                logDir / ("server-" + std::to_string(servers.size()) + ".log")));
            const bool http = command.find("http.server") != std::string::npos;
            EXPECT_TRUE(servers.back()->waitFor(http ? "Serving HTTP" : "Server listening", 60s)) << servers.back()->log();
            continue;
        }
        const auto r = run({"sh", "-c", hint}, 60s);
        EXPECT_EQ(r.status, 0) << r.out;
        const bool ping = hint.find(" ping ") != std::string::npos;
        const bool status = hint.find(" status") != std::string::npos;
        const bool ip = hint.find(" ip ") != std::string::npos;
        EXPECT_TRUE(!ping || r.out.find("3 received") != std::string::npos) << r.out;
        EXPECT_TRUE(!status || r.out.find("\"phase\" : \"started\"") != std::string::npos) << r.out;
        EXPECT_TRUE(!ip || r.out.find(kTunnelClient4) != std::string::npos) << r.out;
    }

    switch (c.end) {
    case End::ctrlC:
    case End::closedPipe:
        demo.signal(SIGINT);
        break;
    case End::sigterm:
        ::kill(demo.pid(), SIGTERM);
        break;
    case End::sighup:
        ::kill(demo.pid(), SIGHUP);
        break;
    }
    const auto status = demo.wait(90s);
    ASSERT_TRUE(status) << demo.log();
    EXPECT_EQ(*status, c.status) << demo.log();
    EXPECT_TRUE(c.end == End::closedPipe || demo.log().find(c.says) != std::string::npos) << demo.log();
    // The closed pipe ends it quietly: no "write error: Broken pipe" from the shell.
    EXPECT_TRUE(c.end != End::closedPipe || demo.log().find("Broken pipe") == std::string::npos) << demo.log();

    // Nothing is left: no process it or the hints started (in its namespaces, of its mount namespace,
    // of the agent's user), no namespace, no folder.
    for (auto& server : servers)
        EXPECT_TRUE(server->wait(20s)) << "a hint's server still runs";
    EXPECT_EQ(processesIn("net", clientNs), "");
    EXPECT_EQ(processesIn("mnt", demoMounts), "") << "its mounts live on";
    EXPECT_TRUE(namespaceOf(clientPid, "net").empty());
    EXPECT_EQ(run({"ip", "netns", "list"}).out.find("crvn-demo-" + std::to_string(demoPid)), std::string::npos);
    ASSERT_GT(agentUid, 0) << transcript;
    EXPECT_FALSE(anyProcessOf(static_cast<uid_t>(agentUid)));
    EXPECT_FALSE(std::filesystem::exists(labDir)) << labDir;
    EXPECT_TRUE(std::filesystem::exists(logDir / "tunnelext.log"));
}

INSTANTIATE_TEST_SUITE_P(
    E2E, DemoScript,
    ::testing::Values(KeepCase{"ctrl_c", End::ctrlC, 130, "demo: every step held"},
                      KeepCase{"sigterm", End::sigterm, 143, "demo: terminated (SIGTERM), cleaning up"},
                      KeepCase{"sighup", End::sighup, 129, "demo: hung up (SIGHUP), cleaning up"},
                      KeepCase{"closed_pipe", End::closedPipe, 141, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::e2e
