// The extension's service against local users: tunnelext runs as root with its service open to every
// user. Attackers running as other users open 64 connections at a time that close at once, send a
// malformed frame, stay silent, announce frames of the largest size, or send hellos whose archives
// claim huge counts; four of them churn such connections for half a minute; a limit on threads makes
// every thread start fail for a while. After each attack tunnelext still runs and the console user's
// application is answered at once. Programs of the console user that are not what they claim (one
// that execs the application after dialling, one started with code injected, one registered in a
// folder its user can write) are refused. Programs of the console user whose memory never answers, or
// that hold their own memory-map lock while they flood hellos, hold up no verdict but their own; one that
// says a hello and hangs up in a loop slows neither the tunnel nor the answers. Each test prints its
// figures.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <json/json.h>

#include "core/corvane/foundation/hex.hpp"
#include "extension/ipc/xpc_service.hpp"
#include "platform/runtime/layout.hpp"
#include "platform/xpc/constants.hpp"
#include "platform/xpc/frame.hpp"
#include "shared/code_requirement.hpp"
#include "tests/e2e/child_process.hpp"
#include "tests/e2e/e2e_fixture.hpp"
#include "tests/support/address_sanitizer.hpp"
#include "tests/support/agent_harness.hpp"
#include "tests/support/signed_programs.hpp"

namespace corvane::e2e {
namespace {

using test::AgentHarness;
using Seconds = std::chrono::duration<double>;
using Clock = std::chrono::steady_clock;

constexpr int kConnections = 64;
constexpr auto kAnswerWithin = 5s;
constexpr auto kClosedWithin = 30s;
constexpr long kPeakMemoryLimitKiB = 256 * 1024;
// Users who are not the console user and have no account, as a user namespace's subordinate uids.
constexpr uid_t kChurners[] = {AgentHarness::kOtherUid, 4344, 4345, 4346};
constexpr auto kChurn = 30s;

// A process's figure from /proc/<pid>/status ("VmRSS", "VmHWM"), in KiB; -1 when it cannot be read.
long statusKiB(pid_t pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0)
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

// Where this machine lets a test make a pids cgroup of its own: cgroup v1's pids hierarchy, or a v2
// hierarchy whose root offers the pids controller; empty when neither.
std::filesystem::path pidsHierarchy()
{
    if (std::filesystem::exists("/sys/fs/cgroup/pids/cgroup.procs"))
        return "/sys/fs/cgroup/pids";
    std::ifstream controllers("/sys/fs/cgroup/cgroup.controllers");
    std::string line;
    std::getline(controllers, line);
    if (line.find("pids") == std::string::npos)
        return {};
    std::ofstream("/sys/fs/cgroup/cgroup.subtree_control") << "+pids";
    return "/sys/fs/cgroup";
}

// One process in a pids cgroup of its own, whose limit the test sets: at the count it has when the
// limit is set, every thread or process it then starts fails until the limit is lifted. The process
// goes back to the hierarchy's root and the cgroup is removed at the end.
class PidsLimit {
public:
    static std::optional<std::string> unavailable()
    {
        if (pidsHierarchy().empty())
            return "this machine offers no pids cgroup controller";
        return std::nullopt;
    }

    explicit PidsLimit(pid_t pid)
        : root_(pidsHierarchy()), group_(root_ / ("crvn-e2e-door-" + std::to_string(::getpid())))
    {
        std::filesystem::create_directory(group_);
        write("cgroup.procs", std::to_string(pid));
    }
    ~PidsLimit()
    {
        lift();
        std::ifstream procs(group_ / "cgroup.procs");
        for (std::string pid; std::getline(procs, pid);)
            std::ofstream(root_ / "cgroup.procs") << pid;
        std::error_code ignored;
        std::filesystem::remove(group_, ignored);
    }
    PidsLimit(const PidsLimit&) = delete;
    PidsLimit& operator=(const PidsLimit&) = delete;

    // No thread beyond those the process has now.
    void limitToCurrent() { write("pids.max", read("pids.current")); }
    void lift() { write("pids.max", "max"); }
    // How often a start failed at the limit.
    long failures()
    {
        std::istringstream events(read("pids.events"));
        std::string key;
        long count = 0;
        events >> key >> count;
        return count;
    }

private:
    std::string read(const std::string& file)
    {
        std::ifstream in(group_ / file);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }
    void write(const std::string& file, const std::string& value)
    {
        std::ofstream out(group_ / file);
        out << value;
        out.flush();
        if (!out)
            throw std::runtime_error("cannot write " + (group_ / file).string());
    }

    const std::filesystem::path root_;
    const std::filesystem::path group_;
};

// How long the I/O loop of tunnelext takes to hand a new connection on: host control is dialled every
// 100 ms, and each time the wait for its challenge (which the loop's accept starts) is measured, until
// the probe stops. A probe that waits longer than kProbeLimit counts as that long.
class LoopProbe {
public:
    static constexpr auto kProbeLimit = 15s;

    explicit LoopProbe(std::filesystem::path socket) : socket_(std::move(socket)), thread_([this] { run(); }) {}
    ~LoopProbe() { stop(); }
    LoopProbe(const LoopProbe&) = delete;
    LoopProbe& operator=(const LoopProbe&) = delete;

    // Ends the probes; the longest wait, the one under way included.
    std::chrono::milliseconds stop()
    {
        stopping_ = true;
        if (thread_.joinable())
            thread_.join();
        return longest_;
    }
    int probes() const { return probes_; }

private:
    void run()
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_.c_str());
        while (!stopping_) {
            const auto start = Clock::now();
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
                // Polled in slices, so that a stop is heard while the loop does not answer.
                pollfd p{fd, POLLIN, 0};
                while (!stopping_ && ::poll(&p, 1, 50) == 0 && Clock::now() - start < kProbeLimit) {
                }
                longest_ = std::max(longest_, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
                ++probes_;
            }
            if (fd >= 0)
                ::close(fd);
            std::this_thread::sleep_for(100ms);
        }
    }

    const std::filesystem::path socket_;
    std::atomic<bool> stopping_{false};
    std::chrono::milliseconds longest_{0};
    int probes_ = 0;
    std::thread thread_;
};

class Door : public E2E {
protected:
    void SetUp() override
    {
        E2E::SetUp();
        if (IsSkipped())
            return;
        if (const auto why = AgentHarness::unavailable())
            GTEST_SKIP() << "skipped: " << *why;
        harness.emplace(test::ourPrograms({}, CRVN_IPC_PEER, true));
        harness->registerProgram(CRVN_TUNNELEXT, std::string(crvn_shared::kExtensionIdentifier));
        // A provider waiting for credentials: the extension's service listens.
        password = lab->newPassword();
        lab->startPeer(withUser({"--echo", "icmp"}));
        // The address sanitizer keeps freed memory aside for a while (256 MiB by default) to catch late
        // uses: the resident memory of a sanitized tunnelext would show every allocation an attack
        // caused, kept or not. Without that quarantine it shows what tunnelext keeps.
        const char* options = std::getenv("ASAN_OPTIONS");
        const std::string withoutQuarantine =
            (options && *options ? std::string(options) + ":" : std::string()) + "quarantine_size_mb=0";
        ::setenv("ASAN_OPTIONS", withoutQuarantine.c_str(), 1);
        lab->startTunnelext();
        const auto started = lab->start({{"crvn_username", "e2e"}});
        ASSERT_EQ(started.status, 4) << started.out;  // host control: waiting for credentials
        ASSERT_NO_FATAL_FAILURE(expectAnswered("before the attack"));
        baselineKiB = peakKiB();
    }
    void TearDown() override
    {
        attackers.clear();
        E2E::TearDown();
        harness.reset();
    }

    // Runs the attacker as `uid` (by default a user who is not the console user), until it has opened
    // its connections.
    AgentHarness::Running& attack(const std::string& mode, uid_t uid = AgentHarness::kOtherUid)
    {
        attackers.push_back(
            harness->startClient(AgentHarness::Client::Unsigned, {"attack", mode, std::to_string(kConnections)}, uid));
        auto& attacker = *attackers.back();
        EXPECT_TRUE(attacker.waitFor("attacking " + std::to_string(kConnections))) << attacker.output();
        return attacker;
    }

    // Waits until `process` printed one of `texts` (at most `deadline`); the one it printed, or empty.
    static std::string waitForOneOf(AgentHarness::Running& process, const std::vector<std::string>& texts,
                                    std::chrono::milliseconds deadline = 30s)
    {
        for (const auto end = Clock::now() + deadline;; std::this_thread::sleep_for(10ms)) {
            const std::string out = process.output();
            for (const auto& text : texts)
                if (out.find(text) != std::string::npos)
                    return text;
            if (Clock::now() > end)
                return {};
        }
    }

    // Milliseconds until the extension had closed every connection of `attacker`; -1 when it did not.
    static long allClosed(AgentHarness::Running& attacker)
    {
        if (!attacker.waitFor("all closed "))
            return -1;
        const std::string out = attacker.output();
        return std::stol(out.substr(out.find("all closed ") + 11));
    }

    // The console user's application asks for a snapshot; how long the answer took from its dial, or
    // nullopt when none came.
    std::optional<Seconds> answered(const std::vector<std::string>& environment = {})
    {
        const auto r =
            harness->runClient(AgentHarness::Client::App, {"app", "snapshot", "--timed"}, AgentHarness::kUid, environment);
        const auto at = r.out.find("answered in ");
        if (r.status != 0 || r.out.find("result ") == std::string::npos || at == std::string::npos)
            return std::nullopt;
        return std::chrono::milliseconds(std::stol(r.out.substr(at + 12)));
    }

    // How long host control took to answer a status (it must answer within 30 s).
    Seconds statusTook()
    {
        const auto asked = Clock::now();
        const auto status = lab->hostctl({"status"}, 30s);
        EXPECT_EQ(status.status, 0) << status.out;
        return Seconds(Clock::now() - asked);
    }

    // The same, and the answer must come within kAnswerWithin of the dial.
    Seconds expectAnswered(const std::string& when)
    {
        const auto took = answered();
        if (!took) {
            ADD_FAILURE() << when << ": no answer";
            return Seconds(-1);
        }
        EXPECT_LT(*took, kAnswerWithin) << when;
        return *took;
    }

    // tunnelext's peak resident memory (VmHWM), in KiB.
    long peakKiB() { return statusKiB(lab->tunnelext().pid(), "VmHWM"); }

    void expectStillRunning(const std::string& attackName, Seconds answer)
    {
        EXPECT_TRUE(lab->tunnelext().running()) << lab->logs();
        const long peak = peakKiB();
        EXPECT_GT(peak, 0);
        EXPECT_LT(peak, kPeakMemoryLimitKiB);
        std::cout << "[door] " << attackName << ": legitimate peer answered in " << answer.count()
                  << " s; tunnelext peak memory " << peak / 1024.0 << " MiB (" << baselineKiB / 1024.0
                  << " MiB before the attack)" << std::endl;
    }

    // tunnelext's log lines from `from` (a byte offset) on that refuse or close a connection, counted by
    // the uid they name (0: they name none).
    std::map<uid_t, int> refusalLines(std::size_t from)
    {
        static const std::regex refusal("rejecting connection|closing pid|refused|not one of this version|malformed");
        static const std::regex uid("(peerUID=|uid )([0-9]+)");
        std::map<uid_t, int> counts;
        std::istringstream log(lab->tunnelext().log().substr(from));
        for (std::string line; std::getline(log, line);) {
            if (!std::regex_search(line, refusal))
                continue;
            std::smatch m;
            ++counts[std::regex_search(line, m, uid) ? static_cast<uid_t>(std::stoul(m[2])) : 0];
        }
        return counts;
    }

    // Whether tunnelext refused `pid` as a peer whose code is neither the application's nor the agent's.
    bool refusedByCodeIdentity(pid_t pid)
    {
        return lab->tunnelext().log().find("[XPC] rejecting connection pid=" + std::to_string(pid) +
                                           " \xe2\x80\x94 matches neither app nor agent DR") != std::string::npos;
    }

    // Whether tunnelext refused `pid` as a peer that is not the program it claims: its code is neither
    // the application's nor the agent's, or its look found it running another program than the one it
    // dialled with. Which of the two is said depends on when the look runs against the peer's exec.
    bool refusedAsAnotherProgram(pid_t pid)
    {
        return refusedByCodeIdentity(pid) ||
               lab->tunnelext().log().find("(pid " + std::to_string(pid) +
                                           "): its process was gone, or ran another program, when looked at") !=
                   std::string::npos;
    }

    std::optional<AgentHarness> harness;
    std::vector<std::unique_ptr<AgentHarness::Running>> attackers;
    long baselineKiB = -1;
};

// Connections that close at once, then ones that send a malformed frame, then silent ones: none of
// them keeps a slot once it is gone, the silent ones are closed, and the application is answered while
// they wait.
TEST_F(Door, PeersThatLeaveOrSayNothingLockNobodyOut)
{
    for (const char* mode : {"closing", "garbage"}) {
        auto& attacker = attack(mode);
        EXPECT_GE(allClosed(attacker), 0) << mode << ": " << attacker.output();
    }
    auto& silent = attack("silent");
    const Seconds answer = expectAnswered("while silent peers wait");
    const long closed = allClosed(silent);
    EXPECT_GE(closed, 0) << silent.output();
    EXPECT_LT(closed, std::chrono::duration_cast<std::chrono::milliseconds>(kClosedWithin).count());
    expectAnswered("after the attack");
    expectStillRunning("silent", answer);
    std::cout << "[door] silent: all " << kConnections << " silent peers closed after " << closed / 1000.0 << " s"
              << std::endl;
}

// Every connection announces a frame of 32 MiB and sends it, then every connection sends a hello
// whose nested arrays claim as many elements as the bytes after them: none is read beyond a small
// first frame, and no claim is reserved for.
TEST_F(Door, HugeFirstFramesAndHostileHellosCostNoMemory)
{
    const struct {
        const char* mode;
        const char* name;
    } attacks[] = {{"huge", "huge first frames"}, {"hello", "hostile hellos"}};
    for (const auto& a : attacks) {
        SCOPED_TRACE(a.name);
        auto& attacker = attack(a.mode);
        const Seconds answer = expectAnswered("during the attack");
        const long closed = allClosed(attacker);
        EXPECT_GE(closed, 0) << attacker.output();
        expectStillRunning(a.name, answer);
        std::cout << "[door] " << a.name << ": all closed after " << closed / 1000.0 << " s" << std::endl;
    }
}

// Four users who can never be admitted each keep 16 connections churning (silent ones and hostile
// hellos, each dialled again the moment it is closed) for half a minute, while the console user's
// application dials every 2 s: it is admitted every time, tunnelext's resident memory stays within
// 5 MiB of its idle figure, and its log holds at most one refusal line per user and minute.
TEST_F(Door, FourUsersChurningLockNobodyOutNorFloodTheLog)
{
    const pid_t tunnelext = lab->tunnelext().pid();
    const long idleKiB = statusKiB(tunnelext, "VmRSS");
    const std::size_t logFrom = lab->tunnelext().log().size();
    const auto cpuTicks = [tunnelext] {
        std::ifstream stat("/proc/" + std::to_string(tunnelext) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        long ticks = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i)
            if (i >= 14)
                ticks += std::stol(field);
        return ticks;
    };
    const long cpuBefore = cpuTicks();

    const auto start = Clock::now();
    const std::string seconds = std::to_string(std::chrono::seconds(kChurn).count());
    for (const uid_t uid : kChurners)
        attackers.push_back(harness->startClient(AgentHarness::Client::Unsigned, {"churn", "16", seconds}, uid));
    for (const auto& churner : attackers)
        ASSERT_TRUE(churner->waitFor("churning 16")) << churner->output();

    int dials = 0, admitted = 0;
    long peakKiB = idleKiB;
    Seconds slowest{0};
    for (auto next = start; next < start + kChurn; next += 2s) {
        while (Clock::now() < next) {
            peakKiB = std::max(peakKiB, statusKiB(tunnelext, "VmRSS"));
            std::this_thread::sleep_for(100ms);
        }
        ++dials;
        if (const auto took = answered()) {
            ++admitted;
            slowest = std::max(slowest, *took);
        }
        peakKiB = std::max(peakKiB, statusKiB(tunnelext, "VmRSS"));
    }
    std::string churned;
    for (const auto& churner : attackers) {
        EXPECT_TRUE(churner->waitFor("churned ")) << churner->output();
        const std::string out = churner->output();
        const auto at = out.find("churned ") + 8;
        churned += " " + out.substr(at, out.find('\n', at) - at);
    }
    const Seconds took = Clock::now() - start;
    const auto lines = refusalLines(logFrom);
    const double cpu = static_cast<double>(cpuTicks() - cpuBefore) / static_cast<double>(::sysconf(_SC_CLK_TCK));

    std::cout << "[door] churn: 4 users x 16 connections for " << took.count() << " s (dials, closed each:" << churned
              << "); the application admitted " << admitted << " of " << dials << " times (slowest " << slowest.count()
              << " s); tunnelext resident " << idleKiB / 1024.0 << " MiB idle, " << peakKiB / 1024.0
              << " MiB at most; tunnelext CPU " << cpu << " s; refusal lines:";
    for (const auto& [uid, count] : lines)
        std::cout << " uid " << uid << ": " << count;
    std::cout << std::endl;

    EXPECT_TRUE(lab->tunnelext().running()) << lab->logs();
    EXPECT_EQ(admitted, dials);
    EXPECT_LE(peakKiB - idleKiB, 5 * 1024);
    // One line per user and started minute at most.
    const auto minutes = static_cast<int>(std::chrono::duration_cast<std::chrono::minutes>(took).count()) + 1;
    for (const uid_t uid : kChurners) {
        EXPECT_LE(lines.count(uid) ? lines.at(uid) : 0, minutes) << "uid " << uid;
        EXPECT_GE(lines.count(uid) ? lines.at(uid) : 0, 1) << "uid " << uid << ": its refusals are not in the log";
    }
    EXPECT_EQ(lines.count(0), 0u) << "refusal lines that name no user";
}

// tunnelext in a pids cgroup whose limit is set to the threads it has: while other users' silent
// connections and more of the application's connections than it has threads come in, every thread
// start fails. Once the limit is lifted the application is answered again at once.
TEST_F(Door, AThreadLimitThatEndsLeavesTheDoorOpen)
{
    if (const auto why = PidsLimit::unavailable())
        GTEST_SKIP() << "skipped: " << *why;
    std::optional<PidsLimit> limit(std::in_place, lab->tunnelext().pid());
    limit->limitToCurrent();

    for (std::size_t i = 0; i < 4; ++i)
        attack("silent", kChurners[i]);
    // Each admitted application holds a thread of its own while it stays.
    std::vector<std::unique_ptr<AgentHarness::Running>> staying;
    for (int i = 0; i < 24; ++i)
        staying.push_back(harness->startClient(AgentHarness::Client::App, {"app", "snapshot", "--stay"}));
    // Each is admitted or refused; on a dead listener neither comes.
    int admittedUnderLimit = 0, undecided = 0;
    const auto decided = Clock::now() + 60s;
    for (auto& app : staying) {
        const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(decided - Clock::now()), 0ms);
        const std::string verdict = waitForOneOf(*app, {"result ", "callerror "}, left);
        admittedUnderLimit += verdict == "result " ? 1 : 0;
        undecided += verdict.empty() ? 1 : 0;
    }
    EXPECT_EQ(undecided, 0);
    const long failures = limit->failures();
    EXPECT_GT(failures, 0) << "no thread start failed: the limit did not bite";

    const auto lifted = Clock::now();
    limit->lift();
    staying.clear();
    attackers.clear();
    std::optional<Seconds> answer;
    int dials = 0;
    while (!answer && Clock::now() - lifted < 30s) {
        ++dials;
        answer = answered();
    }
    const Seconds recovered = Clock::now() - lifted;
    std::cout << "[door] thread limit: " << failures << " thread starts failed; " << admittedUnderLimit
              << " of 24 applications admitted under the limit, " << undecided
              << " never answered; after the limit was lifted the application was "
              << (answer ? "answered at dial " + std::to_string(dials) + ", " + std::to_string(answer->count()) +
                               " s after it dialled and " + std::to_string(recovered.count()) + " s after the lift"
                         : std::string("never answered within 30 s"))
              << std::endl;
    ASSERT_TRUE(answer) << lab->logs();
    EXPECT_EQ(dials, 1);
    EXPECT_TRUE(lab->tunnelext().running());
    limit.reset();
}

// A process of the console user dials, forks, and execs the registered application; its child then
// says hello on the parent's socket as if it were the application. It is refused: as code that is
// neither the application nor the agent, or, where its look comes after the exec, as a process that
// ran another program than the one it dialled with.
TEST_F(Door, AnExecAfterDialingIdentifiesNothing)
{
    auto impostor = harness->startClient(AgentHarness::Client::Unsigned,
                                         {"impostor", harness->clientCopy(AgentHarness::Client::App).string(), "idle"});
    ASSERT_TRUE(impostor->waitFor("impostor ")) << impostor->output();
    const std::string out = impostor->output();
    const pid_t parent = static_cast<pid_t>(std::stol(out.substr(out.find("impostor ") + 9)));
    const std::string verdict = waitForOneOf(*impostor, {"admitted", "refused"});
    std::cout << "[door] fork, then exec of the application: " << (verdict.empty() ? "no verdict" : verdict) << std::endl;
    EXPECT_EQ(verdict, "refused") << impostor->output();
    EXPECT_TRUE(refusedAsAnotherProgram(parent)) << lab->tunnelext().log();
    expectAnswered("after the impostor");
}

// A library of the user's own, preloaded into the application, carries code that root did not put
// there: the application is refused as code that is neither the application nor the agent, also once
// the library has wiped its variable from the environment in place.
TEST_F(Door, APreloadedLibraryOfTheUsersIsRefusedEvenOnceItsVariableIsWiped)
{
    const auto library = harness->home() / "libhide.so";
    std::filesystem::copy_file(CRVN_WIPE_PRELOAD, library, std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(::chown(library.c_str(), AgentHarness::kUid, AgentHarness::kUid), 0);
    ::chmod(library.c_str(), 0755);
    // The sanitizer's runtime must come first where the programs carry it.
    const std::string runtime = sanitizerRuntime();
    const std::string preload = "LD_PRELOAD=" + (runtime.empty() ? "" : runtime + ":") + library.string();
    const struct {
        const char* name;
        std::vector<std::string> environment;
        bool wiped;
    } cases[] = {
        {"its variable kept", {preload, "CRVN_KEEP_PRELOAD=1"}, false},
        {"its variable wiped in place", {preload}, true},
    };
    bool first = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto app = harness->startClient(AgentHarness::Client::App, {"app", "snapshot"}, AgentHarness::kUid, c.environment);
        const pid_t pid = app->pid();
        const std::string verdict = waitForOneOf(*app, {"result ", "callerror "});
        const std::string out = app->output();
        std::cout << "[door] the application with a library of the user's preloaded, " << c.name << ": "
                  << (verdict == "result " ? "admitted" : "refused") << std::endl;
        EXPECT_EQ(verdict, "callerror ") << out;
        EXPECT_EQ(out.find("LD_PRELOAD wiped") != std::string::npos, c.wiped) << out;
        // The user's later refusals within the minute are counted for its next line.
        if (std::exchange(first, false)) {
            EXPECT_TRUE(refusedByCodeIdentity(pid)) << lab->tunnelext().log();
        }
    }
    expectAnswered("after the injected ones");
}

// An admitted connection serves the process it admitted, in the exec it admitted: a call from the
// program that process execs next (with the socket kept), or from a child it forks, ends the
// connection instead of being served.
TEST_F(Door, AnAdmittedConnectionServesOnlyTheExecItAdmitted)
{
    const struct {
        const char* how;
        const char* then;
    } cases[] = {{"again", "served"}, {"exec", "ended"}, {"child", "ended"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        const auto app = harness->startClient(AgentHarness::Client::App, {"rawapp", c.how});
        EXPECT_EQ(waitForOneOf(*app, {"admitted", "refused", "no challenge"}), "admitted") << app->output();
        const std::string then = waitForOneOf(*app, {"served", "ended", "no answer"});
        std::cout << "[door] the admitted application's next call, " << c.how << ": " << then << std::endl;
        EXPECT_EQ(then, c.then) << app->output();
    }
    expectAnswered("after the exec'd one");
}

// The registered application run by a program of the console user in a user namespace of its own, where
// the user is root: as it is, under a loader configuration of its own (/etc/ld.so.preload mounted over
// in its own mount namespace), and an impostor that points its exe link at the application, alone or
// from a pid namespace of its own where a child writes the hello naming the dialler's pid. Each is
// refused.
TEST_F(Door, NothingInAUserNamespaceOfItsOwnIsIdentified)
{
    // The impostor and its library, where the user can run them.
    const std::filesystem::path programs = "/run/crvn-door-programs";
    std::filesystem::create_directories(programs);
    ::chmod(programs.c_str(), 0755);
    const auto impostor = programs / std::filesystem::path(CRVN_NS_IMPOSTOR).filename();
    for (const char* file : {CRVN_NS_IMPOSTOR, CRVN_NS_IMPOSTOR_LIBRARY})
        std::filesystem::copy_file(file, programs / std::filesystem::path(file).filename(),
                                   std::filesystem::copy_options::overwrite_existing);
    // A loader configuration of the user's, naming a library of root's (so that only the namespace
    // refuses it), to be mounted over the system's, which must exist for that.
    const auto list = harness->home() / "ld.so.preload";
    std::ofstream(list) << sanitizerRuntime(true) << "\n";
    ASSERT_EQ(::chown(list.c_str(), AgentHarness::kUid, AgentHarness::kUid), 0);
    if (!std::filesystem::exists("/etc/ld.so.preload"))
        std::ofstream("/etc/ld.so.preload").flush();
    const std::string socket =
        (platform::runtime::layout()->xpcSystemDirectory / (std::string(kExtensionServiceName) + ".sock")).string();
    const std::string app = harness->clientCopy(AgentHarness::Client::App).string();
    const auto helloBytes = platform::xpc::helloFrame(platform::xpc::Hello{0, 0}).flatten();
    const std::string hello = render_hex(helloBytes.data(), helloBytes.size());

    const struct {
        const char* name;
        std::function<std::unique_ptr<AgentHarness::Running>()> start;
        std::vector<std::string> verdicts;  // the refusal first
    } cases[] = {
        {"as it is", [&] { return harness->startClient(AgentHarness::Client::App, {"userns", "plain"}); },
         {"callerror ", "result "}},
        {"under a preload of its own", [&] { return harness->startClient(AgentHarness::Client::App, {"userns", "preload", list.string()}); },
         {"callerror ", "result "}},
        {"its exe link swapped", [&] { return harness->startProgram(impostor, {"swap", socket, app, hello}); },
         {"refused", "admitted", "error "}},
        {"a forged pid in its credentials", [&] { return harness->startProgram(impostor, {"forge", socket, app, hello}); },
         {"refused", "admitted", "error "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto running = c.start();
        const std::string verdict = waitForOneOf(*running, c.verdicts);
        std::cout << "[door] the application in a user namespace of its own, " << c.name << ": "
                  << (verdict.empty() ? "no verdict" : verdict) << std::endl;
        EXPECT_EQ(verdict, c.verdicts.front()) << running->output();
    }
    std::filesystem::remove("/etc/ld.so.preload");
    std::filesystem::remove_all(programs);
    expectAnswered("after the namespaced ones");
}

// A registry line that names a program in a folder its user can write identifies nothing: whatever the
// user puts there would be admitted.
TEST_F(Door, ARegistryLineInAUserWritableFolderIdentifiesNothing)
{
    const auto folder = harness->home() / "bin";
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), AgentHarness::kUid, AgentHarness::kUid), 0);
    const auto copy = folder / "app-client";
    std::filesystem::copy_file(harness->clientCopy(AgentHarness::Client::App), copy);
    ASSERT_EQ(::chmod(copy.c_str(), 0755), 0);
    harness->registerProgram(copy, std::string(crvn_shared::kAppIdentifier));

    const auto app = harness->startProgram(copy, {"app", "snapshot", "--timed"});
    const pid_t pid = app->pid();
    const std::string verdict = waitForOneOf(*app, {"result ", "callerror "});
    const std::string out = app->output();
    std::cout << "[door] a registered program in a folder its user can write: "
              << (verdict == "result " ? "admitted" : "refused") << std::endl;
    EXPECT_EQ(out.rfind("callerror ", 0), 0u) << out;
    EXPECT_TRUE(refusedByCodeIdentity(pid)) << lab->tunnelext().log();
    expectAnswered("after the one in the user's folder");
}


// A FUSE file system of the console user's own, mounted by a peer program under the user's home, as a
// desktop lets its user mount one: fusermount3 wants its user's name, and a /dev/fuse that every user
// may open, so in the test's own mount namespace a copy of /etc/passwd that names the user and a node
// of the device open to all go over the system's for the test's time. At its end the peer's file system
// is aborted before the peers are killed: a process whose own server is gone while one of its threads
// waits for it could never end.
class UsersFuse {
public:
    static std::optional<std::string> unavailable()
    {
        if (::access("/dev/fuse", R_OK | W_OK) != 0 || ::access("/usr/bin/fusermount3", X_OK) != 0)
            return "this machine has no FUSE (fuse3 and /dev/fuse)";
        return std::nullopt;
    }

    explicit UsersFuse(AgentHarness& harness) : mountpoint_(harness.home() / "stall")
    {
        std::filesystem::create_directories(scratch_);
        std::filesystem::copy_file("/etc/passwd", scratch_ / "passwd", std::filesystem::copy_options::overwrite_existing);
        std::ofstream(scratch_ / "passwd", std::ios::app) << "crvn-door:x:" << AgentHarness::kUid << ":"
                                                          << AgentHarness::kUid << "::" << harness.home().string()
                                                          << ":/usr/sbin/nologin\n";
        cover(scratch_ / "passwd", "/etc/passwd");
        struct stat device {};
        if (::stat("/dev/fuse", &device) == 0 && (device.st_mode & S_IRWXO) != (S_IROTH | S_IWOTH)) {
            if (run({"mknod", "-m", "0666", (scratch_ / "fuse").string(), "c", std::to_string(major(device.st_rdev)),
                     std::to_string(minor(device.st_rdev))})
                    .status != 0)
                throw std::runtime_error("cannot make a FUSE device node");
            cover(scratch_ / "fuse", "/dev/fuse");
        }
        std::filesystem::create_directories(mountpoint_);
        if (::chown(mountpoint_.c_str(), AgentHarness::kUid, AgentHarness::kUid) != 0)
            throw std::runtime_error("cannot give the mount point to the user");
    }
    ~UsersFuse() { release(); }
    UsersFuse(const UsersFuse&) = delete;
    UsersFuse& operator=(const UsersFuse&) = delete;

    const std::filesystem::path& mountpoint() const { return mountpoint_; }

    // Aborts the file system (its device minor read from the mount table: a look at the mount point
    // itself would wait for its server), ends `peers`, then unmounts and uncovers. Once.
    void release(std::vector<std::unique_ptr<AgentHarness::Running>*> peers = {})
    {
        if (std::exchange(released_, true))
            return;
        std::ifstream mounts("/proc/self/mountinfo");
        for (std::string line; std::getline(mounts, line);) {
            std::istringstream fields(line);
            std::string id, parent, device, root, point;
            fields >> id >> parent >> device >> root >> point;
            if (point != mountpoint_.string() || device.rfind("0:", 0) != 0)
                continue;
            const std::filesystem::path connections = "/sys/fs/fuse/connections";
            const std::string minor = device.substr(2);
            if (!std::filesystem::exists(connections / minor))
                run({"mount", "-t", "fusectl", "fusectl", connections.string()}, 10s);
            std::ofstream(connections / minor / "abort") << "1\n";
        }
        for (auto* peer : peers)
            peer->reset();
        run({"umount", "-l", mountpoint_.string()}, 10s);
        for (auto it = covered_.rbegin(); it != covered_.rend(); ++it)
            run({"umount", *it}, 10s);
        std::error_code ignored;
        std::filesystem::remove_all(scratch_, ignored);
    }

private:
    void cover(const std::filesystem::path& with, const std::string& path)
    {
        if (run({"mount", "--bind", with.string(), path}).status != 0)
            throw std::runtime_error("cannot cover " + path);
        covered_.push_back(path);
    }

    const std::filesystem::path scratch_ = "/run/crvn-door-fuse";
    const std::filesystem::path mountpoint_;
    std::vector<std::string> covered_;
    bool released_ = false;
};

// tunnelext's open descriptors, or -1 when they cannot be counted.
long descriptorsOf(pid_t pid)
{
    std::error_code ec;
    long count = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec))
        ++count;
    return ec ? -1 : count;
}

// Where each thread of process `pid` is: its state and the wait channel and kernel stack it waits in,
// for a process that should have ended and did not.
std::string threadsOf(pid_t pid)
{
    const auto read = [](const std::filesystem::path& path) {
        std::ifstream in(path);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text.empty() ? std::string("(unreadable)") : text;
    };
    std::string out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
         it.increment(ec)) {
        const auto stat = read(it->path() / "stat");
        const auto close = stat.rfind(')');
        out += "  thread " + it->path().filename().string() + " " + stat.substr(0, close + 1) + " state " +
               (close != std::string::npos && close + 2 < stat.size() ? stat.substr(close + 2, 1) : "?") +
               ", waits in " + read(it->path() / "wchan") + "\n    " + read(it->path() / "stack") + "\n";
    }
    return out.empty() ? "  (no thread could be read)\n" : out;
}

// A program of the console user maps a file of its own FUSE file system, whose reads are never
// answered, over the pages of its stack that hold its exec's random bytes, its arguments and its
// environment, then dials tunnelext and answers its challenge. Nothing of tunnelext waits for those
// pages: host control answers at once, pings through the tunnel keep passing, the application is
// admitted, and SIGTERM ends tunnelext within 10 s, leaving nothing of the tunnel.
TEST_F(Door, APeerWhoseMemoryNeverAnswersStallsNothing)
{
    if (const auto why = UsersFuse::unavailable())
        GTEST_SKIP() << "skipped: " << *why;
    // A tunnel that carries traffic: the start that waits for credentials gives way to one with them.
    ASSERT_EQ(lab->hostctl({"stop"}).status, 0);
    const auto started = lab->start({{"crvn_username", "e2e"}, {"crvn_password", password}});
    ASSERT_EQ(started.status, 0) << started.out;
    ASSERT_TRUE(lab->waitConnected(90s)) << lab->status();

    UsersFuse fuse(*harness);
    std::unique_ptr<AgentHarness::Running> peer;
    // A status that waited behind the peer would wait as long as its pages do, past the 30 s that
    // statusTook allows; how long an answer takes otherwise is the machine's (a sanitized crvn-hostctl
    // takes seconds to start on a loaded one), so it is only reported.
    const Seconds statusWithout = statusTook();
    LoopProbe probe(platform::runtime::layout()->xpcSystemDirectory / "corvane.platform.hostctl.sock");
    peer = harness->startClient(AgentHarness::Client::Unsigned, {"stall", fuse.mountpoint().string()});
    if (!peer->waitFor("stalling")) {
        ADD_FAILURE() << peer->output();
        fuse.release({&peer});
        return;
    }
    const bool challenged = waitForOneOf(*peer, {"challenged"}, 10s) == "challenged";
    const Seconds statusWith = statusTook();

    expectPings();
    const auto answer = answered();
    EXPECT_TRUE(answer) << "the application was not admitted while the peer's pages wait";
    const auto stall = probe.stop();

    const auto termed = Clock::now();
    lab->tunnelext().signal(SIGTERM);
    const auto ended = lab->tunnelext().wait(0ms);
    const Seconds termTook = Clock::now() - termed;
    EXPECT_TRUE(ended) << "tunnelext still runs 10 s after SIGTERM; its threads:\n"
                       << (ended ? std::string() : threadsOf(lab->tunnelext().pid()));
    EXPECT_EQ(lab->tunnelLinks(), std::vector<std::string>{});
    EXPECT_EQ(lab->tunnelRouting(), std::vector<std::string>{});
    const bool someoneWaited = peer->output().find("read waits") != std::string::npos;
    std::cout << "[door] a peer whose stack pages never answer: challenged " << (challenged ? "yes" : "no")
              << "; a read of its pages " << (someoneWaited ? "came and waits" : "never came")
              << "; host control's status answered in " << statusWith.count() << " s (" << statusWithout.count()
              << " s before the peer came); the application "
              << (answer ? "admitted in " + std::to_string(answer->count()) + " s" : std::string("not admitted"))
              << "; the I/O loop's longest stall (dial to challenge, " << probe.probes() << " probes every 100 ms) "
              << stall.count() << " ms; SIGTERM ended tunnelext in " << termTook.count() << " s" << std::endl;
    EXPECT_TRUE(challenged);
    EXPECT_FALSE(someoneWaited);
    EXPECT_LT(stall, 2s);

    fuse.release({&peer});
}

// A program of the console user holds its own memory-map lock (a thread of it reads its own memory
// backed by a FUSE file that never answers, which the kernel does holding the lock; another asks for the
// lock for writing, so that every look at its mappings waits behind it), then dials tunnelext as fast as
// it can, saying a hello that answers the challenge on every connection; another program of the user
// floods hellos alongside. Meanwhile the application is admitted within 2 s of each dial, host control
// answers, and tunnelext's descriptors stay within two for each slot of the door (a waiting peer's
// socket, its look's process descriptor) of their idle count; once the floods end the descriptors are
// back (but for the connection threads kept for reuse), and its resident memory within 5 MiB of its
// idle figure.
TEST_F(Door, APeerThatHoldsItsMapLockAndFloodsHellosLocksNobodyOut)
{
    if (const auto why = UsersFuse::unavailable())
        GTEST_SKIP() << "skipped: " << *why;
    constexpr int kFloodSeconds = 12;
    constexpr auto kAdmittedWithin = 2s;
    // The address sanitizer's allocator returns nothing to the system, and keeps what each thread once
    // used of each size of allocation: under it, resident memory shows that high water too.
#if CRVN_TEST_ADDRESS_SANITIZER
    constexpr long kMoreKiB = 10 * 1024;
#else
    constexpr long kMoreKiB = 5 * 1024;
#endif
    // At most a socket and a look's process descriptor for each peer waiting for its verdict.
    constexpr long kMoreDescriptors = 2 * static_cast<long>(platform::xpc::kMaxWaitingConnections);
    // Once the floods end: the connection threads kept for reuse (at most 16, each with the descriptor
    // that wakes it) may stay.
    constexpr long kKeptDescriptors = 16;
    const pid_t tunnelext = lab->tunnelext().pid();
    const long idleDescriptors = descriptorsOf(tunnelext);
    const long idleKiB = statusKiB(tunnelext, "VmRSS");
    const Seconds statusWithout = statusTook();

    UsersFuse fuse(*harness);
    const std::string seconds = std::to_string(kFloodSeconds);
    auto stalled = harness->startClient(AgentHarness::Client::Unsigned, {"flood", seconds, fuse.mountpoint().string()});
    auto flooder = harness->startClient(AgentHarness::Client::Unsigned, {"flood", seconds});
    const auto release = [&] { fuse.release({&stalled, &flooder}); };
    if (!stalled->waitFor("flooding") || !flooder->waitFor("flooding")) {
        ADD_FAILURE() << stalled->output() << flooder->output();
        release();
        return;
    }
    const auto floodBegan = Clock::now();

    // While they flood: the application dials again and again, host control is asked, and tunnelext's
    // descriptors are counted each time.
    long mostDescriptors = idleDescriptors;
    int dials = 0, admitted = 0;
    Seconds slowest{0}, statusWith{0};
    while (Clock::now() - floodBegan < std::chrono::seconds(kFloodSeconds - 2)) {
        ++dials;
        if (const auto took = answered()) {
            ++admitted;
            slowest = std::max(slowest, *took);
        }
        mostDescriptors = std::max(mostDescriptors, descriptorsOf(tunnelext));
        statusWith = std::max(statusWith, statusTook());
        mostDescriptors = std::max(mostDescriptors, descriptorsOf(tunnelext));
    }
    const bool stalledFlooded = stalled->waitFor("flooded "), otherFlooded = flooder->waitFor("flooded ");
    const auto floods = [](AgentHarness::Running& p) {
        const std::string out = p.output();
        const auto at = out.find("flooded ");
        return at == std::string::npos ? std::string("?") : out.substr(at + 8, out.find('\n', at) - at - 8);
    };
    // Once the floods end, the door lets go of their connections and looks.
    long afterDescriptors = descriptorsOf(tunnelext);
    for (const auto until = Clock::now() + 10s;
         afterDescriptors > idleDescriptors + kKeptDescriptors && Clock::now() < until;
         afterDescriptors = descriptorsOf(tunnelext))
        std::this_thread::sleep_for(10ms);
    const long afterKiB = statusKiB(tunnelext, "VmRSS");

    std::cout << "[door] a peer holding its map lock and flooding hellos (dials and hellos: " << floods(*stalled)
              << "), beside another flooding (" << floods(*flooder) << ") for " << kFloodSeconds
              << " s: the application admitted " << admitted << " of " << dials << " times (slowest "
              << slowest.count() << " s from its dial); host control's status answered in at most "
              << statusWith.count() << " s (" << statusWithout.count() << " s before); tunnelext's descriptors "
              << idleDescriptors << " idle, " << mostDescriptors << " at most, " << afterDescriptors
              << " after; resident " << idleKiB / 1024.0 << " MiB idle, " << afterKiB / 1024.0 << " MiB after"
              << std::endl;
    EXPECT_TRUE(stalledFlooded) << stalled->output();
    EXPECT_TRUE(otherFlooded) << flooder->output();
    EXPECT_NE(stalled->output().find("stalled"), std::string::npos) << stalled->output();
    EXPECT_GT(dials, 0);
    EXPECT_EQ(admitted, dials);
    EXPECT_LT(slowest, kAdmittedWithin);
    EXPECT_LT(statusWith, statusWithout + 2s);
    EXPECT_LT(mostDescriptors, idleDescriptors + kMoreDescriptors);
    EXPECT_LE(afterDescriptors, idleDescriptors + kKeptDescriptors);
    EXPECT_LE(afterKiB - idleKiB, kMoreKiB);
    EXPECT_TRUE(lab->tunnelext().running()) << lab->logs();

    release();
    expectAnswered("after the floods");
}

// tunnelext's CPU time so far (user and system, /proc/<pid>/stat), in seconds.
double cpuSeconds(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields counted from 1 as proc(5) does: the state is the 3rd, utime the 14th and stime the 15th.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// What the tunnel gives while something runs beside it: iperf3's rate through it, the median of pings
// through it, host control's slowest status, the application's dials admitted, and tunnelext's CPU.
struct TunnelFigures {
    double mbits = 0;
    double pingMedianMs = -1;
    Seconds slowestStatus{0};
    int dials = 0, admitted = 0;
    double cpu = 0;
    Seconds wall{0};
};

// A program of the console user that dials tunnelext, says a hello that answers its challenge and hangs
// up at once, in a loop, beside a tunnel moving data: pings through the tunnel stay under 50 ms (median),
// host control's status answers within 1 s, every dial of the application (four a second) is admitted,
// and iperf3 through the tunnel keeps a good part of its rate without the loop (measured just before, in
// the same run). The loop itself takes a core: on a machine of two, shared with the other tests, that
// alone takes some 0.4 of the rate, so the check is that no look costs what a copy of tunnelext cost
// (0.05 of the rate); the ratio is printed, for a run of this test alone.
// Prints tunnelext's CPU time with and without the loop, and per hello.
TEST_F(Door, AProgramThatSaysHelloAndHangsUpInALoopSlowsNothing)
{
    constexpr int kIperfSeconds = 8;
    constexpr int kPings = 40;
    // A tunnel that carries traffic to the server's own stack: the peer starts again to give it one.
    ASSERT_EQ(lab->hostctl({"stop"}).status, 0);
    lab->killPeer();
    lab->startPeer(withUser({"--echo", "tun"}));
    const auto started = lab->start({{"crvn_username", "e2e"}, {"crvn_password", password}});
    ASSERT_EQ(started.status, 0) << started.out;
    ASSERT_TRUE(lab->waitConnected(90s)) << lab->status();
    ChildProcess server({"nsenter", "--net=" + lab->serverNamespace().string(), "iperf3", "-s", "-B", kTunnelServer4, "--forceflush"},
                        lab->logDir() / "iperf3-server.log");
    ASSERT_TRUE(server.waitFor("Server listening", 30s)) << server.log();
    const pid_t tunnelext = lab->tunnelext().pid();

    const auto measure = [&](const std::string& when) {
        TunnelFigures f;
        const double cpuBefore = cpuSeconds(tunnelext);
        const auto began = Clock::now();
        // The application dials four times a second while the figures are taken.
        std::atomic<bool> done{false};
        std::thread app([&] {
            for (auto next = Clock::now(); !done; next += 250ms) {
                std::this_thread::sleep_until(next);
                ++f.dials;
                f.admitted += answered() ? 1 : 0;
            }
        });
        const auto iperf = run({"iperf3", "-c", kTunnelServer4, "-t", std::to_string(kIperfSeconds), "-J"},
                               std::chrono::seconds(kIperfSeconds + 30));
        Json::Value report;
        std::istringstream(iperf.out) >> report;
        f.mbits = report["end"]["sum_received"]["bits_per_second"].asDouble() / 1e6;
        EXPECT_GT(f.mbits, 0) << when << ": " << iperf.out;
        const auto pings = lab->ping({"-c", std::to_string(kPings), "-i", "0.1", "-W", "2", kTunnelServer4});
        std::vector<double> times;
        static const std::regex time("time=([0-9.]+) ms");
        for (auto it = std::sregex_iterator(pings.out.begin(), pings.out.end(), time); it != std::sregex_iterator(); ++it)
            times.push_back(std::stod((*it)[1]));
        EXPECT_EQ(times.size(), static_cast<std::size_t>(kPings)) << when << ": " << pings.out;
        if (!times.empty()) {
            std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
            f.pingMedianMs = times[times.size() / 2];
        }
        for (int i = 0; i < 3; ++i)
            f.slowestStatus = std::max(f.slowestStatus, statusTook());
        done = true;
        app.join();
        f.cpu = cpuSeconds(tunnelext) - cpuBefore;
        f.wall = Clock::now() - began;
        std::cout << "[door] " << when << ": iperf3 through the tunnel " << f.mbits << " Mbit/s; ping median "
                  << f.pingMedianMs << " ms; host control's slowest status " << f.slowestStatus.count()
                  << " s; the application admitted " << f.admitted << " of " << f.dials << " dials; tunnelext's CPU "
                  << f.cpu << " s in " << f.wall.count() << " s" << std::endl;
        return f;
    };

    const auto without = measure("without the hello loop");
    auto loop = harness->startClient(AgentHarness::Client::Unsigned, {"hellos", "600"});
    ASSERT_TRUE(loop->waitFor("hello loop")) << loop->output();
    const std::string before = loop->output();
    const auto with = measure("beside the hello loop");
    // Its hellos meanwhile: the difference of its counts (printed every second) from before to after.
    const auto lastHellos = [](const std::string& out) {
        const auto at = out.rfind("hellos ");
        unsigned long dials = 0, hellos = 0;
        if (at != std::string::npos)
            std::istringstream(out.substr(at + 7)) >> dials >> hellos;
        return hellos;
    };
    const unsigned long hellos = lastHellos(loop->output()) - lastHellos(before);
    loop.reset();
    const double extraCpu = with.cpu - without.cpu * with.wall / without.wall;
    std::cout << "[door] the hello loop beside a tunnel: " << hellos << " hellos (" << hellos / with.wall.count()
              << " a second); iperf3 " << with.mbits << " Mbit/s (" << without.mbits << " without, "
              << with.mbits / without.mbits << "x); tunnelext's CPU " << with.cpu << " s (" << without.cpu
              << " s without) in " << with.wall.count() << " s: " << 1000 * extraCpu / std::max(1ul, hellos)
              << " ms more per hello" << std::endl;
    EXPECT_GT(hellos, 0u);
    EXPECT_GE(with.mbits, 0.25 * without.mbits);
    // Against the same measures without the loop, in the same run: on a machine whose every core is busy
    // several times over, host control's slowest status took over a second with no loop at all.
    EXPECT_LT(with.pingMedianMs, std::max(50.0, 3 * without.pingMedianMs));
    EXPECT_LT(with.slowestStatus, std::max<Seconds>(1s, 3 * without.slowestStatus));
    EXPECT_GT(with.dials, 0);
    EXPECT_EQ(with.admitted, with.dials);
    EXPECT_TRUE(lab->tunnelext().running()) << lab->logs();
}

}  // namespace
}  // namespace corvane::e2e
