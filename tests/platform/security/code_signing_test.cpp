// Requirements, and running code checked against them through the code-identity registry.

#include "platform/security/code_signing.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "../support/acting_as.hpp"
#include "../support/child_process.hpp"
#include "platform/runtime/layout.hpp"
#include "platform/security/peer_looks.hpp"
#include "platform/security/peer_witness.hpp"
#include "platform/testing/sandbox.hpp"
#include "../support/stalled_looks.hpp"
#include "security_test_support.hpp"
#include "tests/support/eventually.hpp"

namespace platform::security {
namespace {

using test::awaitExecDone;
using test::CF;
using test::tokenOf;
using corvane::test::eventually;

const std::string kTeam = "TEAMID0001";

std::string requirement(const std::string& team, const std::string& identifier)
{
    return "anchor apple generic and certificate leaf[subject.OU] = \"" + team + "\" and identifier \"" + identifier + "\"";
}

OSStatus compile(const std::string& text, CF& out)
{
    CF string(foundation::CFStringCreateWithCString(foundation::kCFAllocatorDefault, text.c_str(), foundation::kCFStringEncodingUTF8));
    return SecRequirementCreateWithString(string.as<foundation::CFStringRef>(), kSecCSDefaultFlags,
                                          reinterpret_cast<SecRequirementRef*>(out.out()));
}

TEST(Requirements, OnlyTheOneFormCompiles)
{
    const struct {
        std::string text;
        bool compiles;
    } cases[] = {
        {requirement(kTeam, "corvane.client.app"), true},
        {"  anchor apple generic and\n certificate leaf[subject.OU]   =   \"T\" and identifier \"x.y\"\t", true},
        {"anchor apple generic and certificate leaf[subject.OU] = T and identifier \"x\"", false},
        {"anchor apple generic and certificate leaf[subject.OU] = \"T\" or identifier \"x\"", false},
        {"anchor apple generic and identifier \"x\"", false},
        {"identifier \"x\"", false},
        {requirement(kTeam, "x") + " and anchor trusted", false},
        {requirement("", "x"), false},
        {requirement(kTeam, "x\\\"y"), false},
        {"anchor apple generic and certificate leaf[subject.OU] = \"T\" and identifier \"unterminated", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        CF compiled;
        EXPECT_EQ(compile(c.text, compiled), c.compiles ? errSecSuccess : errSecCSReqInvalid);
        EXPECT_EQ(compiled.get() != nullptr, c.compiles);
    }
}

// A running program whose identity the registry decides: /usr/bin/sleep, as its exe link names it.
class Registry : public ::testing::Test {
protected:
    Registry() : child_({program(), "60"}) { awaitExecDone(child_.pid()); }

    static std::string program() { return std::filesystem::canonical("/usr/bin/sleep").string(); }

    void writeRegistry(const std::string& text, mode_t mode = 0644)
    {
        const auto& path = sandbox_.layout().codeIdentityRegistry;
        std::filesystem::create_directories(path.parent_path());
        ::chmod(path.parent_path().c_str(), 0755);
        test::writeFile(path, text);
        ::chmod(path.c_str(), mode);
    }

    xpc::AuditToken childToken() const { return tokenOf(child_.pid()); }

    // The statuses of finding the code of `token` and of checking it against `requirementText`.
    std::pair<OSStatus, OSStatus> check(const xpc::AuditToken& token, const std::string& requirementText)
    {
        const auto bytes = token.bytes();
        CF data(foundation::CFDataCreate(foundation::kCFAllocatorDefault, bytes.data(), static_cast<foundation::CFIndex>(bytes.size())));
        const void* keys[] = {kSecGuestAttributeAudit};
        const void* values[] = {data.get()};
        CF attributes(foundation::CFDictionaryCreate(foundation::kCFAllocatorDefault, keys, values, 1,
                                                     &foundation::kCFTypeDictionaryKeyCallBacks,
                                                     &foundation::kCFTypeDictionaryValueCallBacks));
        CF code;
        const OSStatus found = SecCodeCopyGuestWithAttributes(nullptr, attributes.as<foundation::CFDictionaryRef>(),
                                                              kSecCSDefaultFlags, reinterpret_cast<SecCodeRef*>(code.out()));
        if (found != errSecSuccess)
            return {found, found};
        CF compiled;
        EXPECT_EQ(compile(requirementText, compiled), errSecSuccess);
        return {found, SecCodeCheckValidity(code.as<SecCodeRef>(), kSecCSDefaultFlags, compiled.as<SecRequirementRef>())};
    }

    testing::Sandbox sandbox_;
    test::ChildProcess child_;
};

TEST_F(Registry, DecidesWhichSignedProgramAProcessRuns)
{
    const std::string listed = "# installed programs\n/usr/sbin/other\t" + kTeam + "\tother\n" + program() + "\t" + kTeam +
                               "\tcorvane.client.app.tunnelext\n";
    const struct {
        const char* name;
        std::string registry;
        mode_t mode;
        std::string requirement;
        OSStatus expected;
    } cases[] = {
        {"the registered identity", listed, 0644, requirement(kTeam, "corvane.client.app.tunnelext"), errSecSuccess},
        {"another identifier", listed, 0644, requirement(kTeam, "corvane.client.app"), errSecCSReqFailed},
        {"another team", listed, 0644, requirement("TEAMID0002", "corvane.client.app.tunnelext"), errSecCSReqFailed},
        {"an unregistered program", "/usr/sbin/other\t" + kTeam + "\tother\n", 0644, requirement(kTeam, "other"), errSecCSUnsigned},
        {"a group-writable registry", listed, 0664, requirement(kTeam, "corvane.client.app.tunnelext"), errSecCSReqFailed},
        {"a registry others can write", listed, 0646, requirement(kTeam, "corvane.client.app.tunnelext"), errSecCSReqFailed},
        {"a malformed line", listed + "relative/path\tT\tid\n", 0644, requirement(kTeam, "corvane.client.app.tunnelext"),
         errSecCSReqFailed},
        {"a line without an identifier", listed + "/x\tT\n", 0644, requirement(kTeam, "corvane.client.app.tunnelext"),
         errSecCSReqFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeRegistry(c.registry, c.mode);
        EXPECT_EQ(check(childToken(), c.requirement), std::make_pair(errSecSuccess, c.expected));
    }

    // The registry's folder must be as safe as the registry.
    writeRegistry(listed);
    ::chmod(sandbox_.layout().codeIdentityRegistry.parent_path().c_str(), 0777);
    EXPECT_EQ(check(childToken(), requirement(kTeam, "corvane.client.app.tunnelext")).second, errSecCSReqFailed);
    writeRegistry(listed);
    std::filesystem::remove(sandbox_.layout().codeIdentityRegistry);
    EXPECT_EQ(check(childToken(), requirement(kTeam, "corvane.client.app.tunnelext")).second, errSecCSReqFailed);
    if (::geteuid() == 0) {
        writeRegistry(listed);
        ASSERT_EQ(::chown(sandbox_.layout().codeIdentityRegistry.c_str(), 65534, 65534), 0);
        EXPECT_EQ(check(childToken(), requirement(kTeam, "corvane.client.app.tunnelext")).second, errSecCSReqFailed)
            << "a registry that is not root's";
    }
}

TEST_F(Registry, AnInterpreterIsNeverIdentified)
{
    // Interpreters running a script each; the registry lists them beside a program that is no
    // interpreter, which still counts. (The shell's sleep outlives it: it lets go of the test's output,
    // which its reader would otherwise wait on.)
    const struct {
        std::vector<std::string> argv;
    } interpreters[] = {
        {{"/bin/sh", "-c", "exec >/dev/null 2>&1; sleep 60; :"}},
        {{"/usr/bin/perl", "-e", "sleep 60"}},
    };
    for (const auto& c : interpreters) {
        SCOPED_TRACE(c.argv[0]);
        test::ChildProcess interpreter(c.argv);
        awaitExecDone(interpreter.pid());
        char exe[PATH_MAX] = {};
        ASSERT_GT(::readlink(("/proc/" + std::to_string(interpreter.pid()) + "/exe").c_str(), exe, sizeof exe - 1), 0);
        writeRegistry(std::string(exe) + "\t" + kTeam + "\tcorvane.client.app\n" + program() + "\t" + kTeam + "\tid\n");
        EXPECT_EQ(check(tokenOf(interpreter.pid()), requirement(kTeam, "corvane.client.app")),
                  std::make_pair(errSecSuccess, errSecCSUnsigned));
        EXPECT_EQ(check(childToken(), requirement(kTeam, "id")), std::make_pair(errSecSuccess, errSecSuccess));
    }
}

// An ordinary user may not read a root process's program; a root service it reached in the system
// folder is known by the service's name instead, and nothing else is.
TEST_F(Registry, ARootServiceIsKnownByItsNameOnlyWhereItsProgramIsHidden)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the peer runs as root and the checker as another user";
    const std::string service = "corvane.test.rootservice";
    const std::string wanted = requirement(kTeam, "corvane.client.app.tunnelext");
    const std::string serviceLine = service + "\t" + kTeam + "\tcorvane.client.app.tunnelext\n";
    // The checker, acting as another user, must get through the sandbox's root to the registry.
    ::chmod(sandbox_.root().c_str(), 0755);
    const auto checkAs = [&](std::optional<uid_t> checker, const xpc::AuditToken& token, std::string_view dialled) {
        CF compiled;
        EXPECT_EQ(compile(wanted, compiled), errSecSuccess);
        std::optional<test::ActingAs> acting;
        if (checker)
            acting.emplace(*checker);
        return checkAuditToken(token, compiled.as<SecRequirementRef>(), dialled);
    };
    auto notRoot = childToken();
    notRoot.val[1] = 4242;  // as the kernel reports a listener of another user
    auto stale = childToken();
    stale.val[7] += 1;

    const struct {
        const char* name;
        std::string registry;
        mode_t mode;
        std::optional<uid_t> checker;
        xpc::AuditToken token;
        std::string dialled;
        OSStatus expected;
    } cases[] = {
        {"dialled in the system folder", serviceLine, 0644, test::kNobody, childToken(), service, errSecSuccess},
        {"another identity for the service", service + "\t" + kTeam + "\tother\n", 0644, test::kNobody, childToken(), service,
         errSecCSReqFailed},
        {"reached some other way", serviceLine, 0644, test::kNobody, childToken(), "", errSecCSUnsigned},
        {"an unregistered service", "other.service\t" + kTeam + "\tcorvane.client.app.tunnelext\n", 0644, test::kNobody,
         childToken(), service, errSecCSUnsigned},
        {"a listener that is not root", serviceLine, 0644, test::kNobody, notRoot, service, errSecCSUnsigned},
        {"a stale token", serviceLine, 0644, test::kNobody, stale, service, errSecCSNoSuchCode},
        {"a registry others can write", serviceLine, 0646, test::kNobody, childToken(), service, errSecCSReqFailed},
        {"a malformed service name", serviceLine + "bad name\tT\tid\n", 0644, test::kNobody, childToken(), service,
         errSecCSReqFailed},
        // A checker that can read the program judges the program alone.
        {"a readable program", serviceLine, 0644, std::nullopt, childToken(), service, errSecCSUnsigned},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeRegistry(c.registry, c.mode);
        EXPECT_EQ(checkAs(c.checker, c.token, c.dialled), c.expected);
    }

    writeRegistry(serviceLine);
    ASSERT_EQ(::chown(sandbox_.layout().codeIdentityRegistry.c_str(), 4242, 4242), 0);
    EXPECT_EQ(checkAs(test::kNobody, childToken(), service), errSecCSReqFailed) << "a registry that is not root's";
}

TEST_F(Registry, ATokenNamesOneProcessInstance)
{
    writeRegistry(program() + "\t" + kTeam + "\tid\n");
    auto forged = childToken();
    forged.val[7] += 1;
    EXPECT_EQ(check(forged, requirement(kTeam, "id")).first, errSecCSNoSuchCode) << "a forged pid version";

    const auto token = childToken();
    child_.kill();
    EXPECT_EQ(check(token, requirement(kTeam, "id")).first, errSecCSNoSuchCode) << "a process that is gone";
}

// A program line identifies a process only where the file it runs, and every folder above it, can be
// changed by root alone: whoever else may write there could put anything in the program's place.
TEST_F(Registry, AProgramLineCountsOnlyWhereRootAloneCanChangeTheProgram)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the folders must be root's";
    // Root's own folder, under root's /run: nothing above it may be written by others.
    std::string made = "/run/crvn-codesign-test-XXXXXX";
    ASSERT_NE(::mkdtemp(made.data()), nullptr);
    const std::filesystem::path top(made);
    ::chmod(top.c_str(), 0755);
    const auto folder = top / "bin";
    std::filesystem::create_directories(folder);
    const auto copy = folder / "sleep";
    std::filesystem::copy_file(program(), copy);
    ::chmod(copy.c_str(), 0755);
    {
        test::ChildProcess running({copy.string(), "60"});
        awaitExecDone(running.pid());
        writeRegistry(copy.string() + "\t" + kTeam + "\tid\n");
        const auto token = tokenOf(running.pid());
        const auto status = [&] { return check(token, requirement(kTeam, "id")).second; };
        EXPECT_EQ(status(), errSecSuccess) << "root's alone";

        const struct {
            const char* name;
            std::function<void()> change, undo;
        } cases[] = {
            {"a folder its group may write", [&] { ::chmod(folder.c_str(), 0775); },
             [&] { ::chmod(folder.c_str(), 0755); }},
            {"a folder others may write", [&] { ::chmod(top.c_str(), 0757); }, [&] { ::chmod(top.c_str(), 0755); }},
            {"a folder of another user", [&] { ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0); },
             [&] { ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0); }},
            {"a program others may write", [&] { ::chmod(copy.c_str(), 0757); }, [&] { ::chmod(copy.c_str(), 0755); }},
            {"a program of another user", [&] { ASSERT_EQ(::chown(copy.c_str(), 65534, 65534), 0); },
             [&] { ASSERT_EQ(::chown(copy.c_str(), 0, 0), 0); }},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            c.change();
            EXPECT_EQ(status(), errSecCSUnsigned);
            c.undo();
            EXPECT_EQ(status(), errSecSuccess);
        }
    }
    std::filesystem::remove_all(top);
}

// A process that runs code root alone could not have changed (a preloaded library of another user's), runs in namespaces of its own, runs without a randomised address space, or is traced by
// another process, is not identified. Loader variables alone decide nothing: what is mapped does.
TEST_F(Registry, AProcessRunningOtherCodeInNamespacesOfItsOwnUnrandomisedOrTracedIsNotIdentified)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the foreign library must belong to another user";
    writeRegistry(program() + "\t" + kTeam + "\tid\n");
    // A library that loads into anything without harm: the C library, and a copy of it that belongs to
    // another user (loaded in its place, as its name is the same).
    std::string libc;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; libc.empty() && std::getline(maps, line);)
        if (const auto at = line.find('/'); at != std::string::npos && line.find("/libc.so", at) != std::string::npos)
            libc = line.substr(at);
    const auto foreign = test::foreignCopy("libc.so", sandbox_.root(), "libc.so.6");
    ASSERT_FALSE(foreign.empty());

    const struct {
        std::vector<std::string> prefix;  // what starts the program
        std::string variable;
        OSStatus expected;
    } cases[] = {
        {{}, "LD_PRELOAD=", errSecSuccess},
        {{}, "LD_PRELOAD=" + libc, errSecSuccess},  // root's own code
        {{}, "LD_LIBRARY_PATH=/nonexistent", errSecSuccess},  // nothing loaded from there
        {{}, "LD_PRELOAD=" + foreign.string(), errSecCSUnsigned},
        {{"/usr/bin/unshare", "--user", "--map-root-user"}, "", errSecCSUnsigned},
        {{"/usr/bin/setarch", "x86_64", "--addr-no-randomize"}, "", errSecCSUnsigned},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable + (c.prefix.empty() ? "" : " under " + c.prefix[0]));
        std::vector<std::string> argv = c.prefix;
        argv.insert(argv.end(), {program(), "60"});
        test::ChildProcess started(argv, c.variable.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.variable});
        // Until its exec of the program is done and the loader has mapped the C library (the preloaded
        // one comes before it), a look finds the starter, or not yet what it loads.
        const std::string proc = "/proc/" + std::to_string(started.pid());
        std::error_code ignored;
        for (int i = 0; i < 10000 && (std::filesystem::read_symlink(proc + "/exe", ignored) != program() ||
                                      test::readFile(proc + "/maps").find("libc.so") == std::string::npos);
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(check(tokenOf(started.pid()), requirement(kTeam, "id")).second, c.expected);
    }

    ASSERT_EQ(check(childToken(), requirement(kTeam, "id")).second, errSecSuccess);
    ASSERT_EQ(::ptrace(PTRACE_SEIZE, child_.pid(), nullptr, nullptr), 0) << std::strerror(errno);
    EXPECT_EQ(check(childToken(), requirement(kTeam, "id")).second, errSecCSUnsigned) << "a traced process";
    child_.kill();
}

// A shell of this process's that waits for a line on its standard input, then runs `then`; what it
// reads comes from `input`.
struct WaitingShell {
    explicit WaitingShell(const std::string& then)
    {
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        const std::string script = "read line; " + then;
        const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
        const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        if (rc != 0)
            throw std::runtime_error("cannot run the shell");
        input = in[1];
        awaitExecDone(pid);
    }
    ~WaitingShell()
    {
        ::close(input);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    // Lets it go on, and waits until its exec is done.
    void proceed()
    {
        const auto before = imageOf(pid);
        ASSERT_EQ(::write(input, "go\n", 3), 3);
        for (int i = 0; i < 10000 && imageOf(pid) == before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_NE(imageOf(pid), before);
        awaitExecDone(pid);
    }

    pid_t pid = -1;
    int input = -1;
};

// What a connection saw of its peer stands for the token while it lives: a process that then execs a
// program (even its own again), or whose hello another process wrote, is no running code at all.
TEST_F(Registry, AWitnessedPeerIsIdentifiedOnlyAsItWasWhenItSpoke)
{
    writeRegistry(program() + "\t" + kTeam + "\tid\n");
    const auto status = [&](const xpc::AuditToken& token) { return check(token, requirement(kTeam, "id")); };
    const auto found = std::make_pair(errSecSuccess, errSecSuccess);
    const auto noSuchCode = std::make_pair(errSecCSNoSuchCode, errSecCSNoSuchCode);

    // Its hello came from another process.
    {
        auto witness = PeerWitness::take(childToken());
        ASSERT_TRUE(witness);
        witness->judged(lookAt(childToken(), false));
        EXPECT_EQ(status(childToken()), found);
        witness->heardAnotherProcess();
        EXPECT_EQ(status(childToken()), noSuchCode);
    }
    EXPECT_EQ(status(childToken()), found) << "the witness is gone with its connection";

    // It dialled running one program, then execs the registered one.
    {
        WaitingShell shell("exec " + program() + " 60");
        const auto token = tokenOf(shell.pid);
        auto witness = PeerWitness::take(token);
        ASSERT_TRUE(witness);
        witness->judged(lookAt(token, false));
        shell.proceed();
        EXPECT_EQ(status(token), noSuchCode);
        witness.reset();
        EXPECT_EQ(status(token), found) << "judged as it runs now once nothing saw it run another program";
    }

    // It execs its own program again, as a fresh start in another environment would: only where the
    // kernel put each exec tells one from the other, which the witness's next look sees.
    {
        WaitingShell shell("exec /bin/sh -c 'read again'");
        const auto admitted = imageOf(shell.pid);
        if (!admitted->namesOneExec())
            GTEST_SKIP() << "this machine does not randomise address spaces";
        const auto token = tokenOf(shell.pid);
        auto witness = PeerWitness::take(token);
        ASSERT_TRUE(witness);
        witness->judged(lookAt(token, false));
        EXPECT_EQ(status(token).first, errSecSuccess);
        shell.proceed();
        ASSERT_TRUE(eventually([&] { return imageOf(shell.pid) != admitted; }));
        sandbox_.clock().advance(kLookAgainEvery);
        EXPECT_EQ(witness->check(), PeerWitness::Check::AnotherExec);
        EXPECT_EQ(status(token), noSuchCode);
    }
}

// A copy of sleep in folders nested deeper than the kernel names a path (PATH_MAX), as any user can
// make them, run from there: its program link cannot be read as a path, though it runs.
struct DeepSleeper {
    explicit DeepSleeper(const std::filesystem::path& top)
    {
        folders.push_back(::open(top.c_str(), O_DIRECTORY | O_CLOEXEC));
        for (std::size_t length = top.string().size(); length <= PATH_MAX; length += kFolder.size() + 1) {
            if (::mkdirat(folders.back(), kFolder.c_str(), 0755) != 0)
                throw std::runtime_error("cannot make a folder");
            folders.push_back(::openat(folders.back(), kFolder.c_str(), O_DIRECTORY | O_CLOEXEC));
        }
        const int from = ::open("/usr/bin/sleep", O_RDONLY | O_CLOEXEC);
        const int to = ::openat(folders.back(), "sleep", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
        struct stat st {};
        bool copied = from >= 0 && to >= 0 && ::fstat(from, &st) == 0;
        for (off_t left = st.st_size; copied && left > 0;) {
            const auto n = ::copy_file_range(from, nullptr, to, nullptr, static_cast<std::size_t>(left), 0);
            copied = n > 0;
            left -= n;
        }
        ::close(from);
        ::close(to);
        if (!copied)
            throw std::runtime_error("cannot copy the program");
        const char* argv[] = {"sleep", "60", nullptr};
        pid = ::fork();
        if (pid == 0) {
            ::execveat(folders.back(), "sleep", const_cast<char* const*>(argv), environ, 0);
            ::_exit(127);
        }
        if (pid < 0)
            throw std::runtime_error("cannot start the program");
        awaitExecDone(pid);
    }
    ~DeepSleeper()
    {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ::unlinkat(folders.back(), "sleep", 0);
        for (std::size_t i = folders.size() - 1; i > 0; --i) {
            ::close(folders[i]);
            ::unlinkat(folders[i - 1], kFolder.c_str(), AT_REMOVEDIR);
        }
        ::close(folders.front());
    }

    const std::string kFolder = std::string(200, 'f');
    std::vector<int> folders;
    pid_t pid = -1;
};

// A peer at one of this process's doors is judged by the look its admission took, and by nothing else:
// its verdict starts no look of its own, which its process could make last while every other verdict
// of its listener waits. An admission look that found it gone, could not read its program, did not
// answer or did not run refuses it, as does none at all.
TEST_F(Registry, AnAdmittedPeerIsJudgedByItsAdmissionLookAlone)
{
    writeRegistry(program() + "\t" + kTeam + "\tid\n");
    DeepSleeper deep(sandbox_.root());
    using Outcome = ProcessLook::Outcome;
    const struct {
        const char* name;
        pid_t pid;
        // What its admission look found: a real look where `real` (which must find this), else one made
        // up; none at all for nullopt.
        std::optional<Outcome> admission;
        bool real;
        const char* identifier;
        OSStatus expected;
    } cases[] = {
        {"its registered program", child_.pid(), Outcome::Read, true, "id", errSecSuccess},
        {"not the program required", child_.pid(), Outcome::Read, true, "other", errSecCSReqFailed},
        {"a program link that cannot be read", deep.pid, Outcome::Unreadable, true, "id", errSecCSUnsigned},
        {"gone, or in another exec", child_.pid(), Outcome::Gone, false, "id", errSecCSNoSuchCode},
        {"no answer", child_.pid(), Outcome::Unanswered, false, "id", errSecCSUnsigned},
        {"a look that did not run", child_.pid(), Outcome::NotLooked, false, "id", errSecCSUnsigned},
        {"no admission look yet", child_.pid(), std::nullopt, false, "id", errSecCSUnsigned},
    };
    test::StalledLooks lookers(sandbox_.root());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No earlier look answers for this one.
        sandbox_.clock().advance(kLookReuse);
        const auto token = tokenOf(c.pid);
        auto witness = PeerWitness::take(token);
        ASSERT_TRUE(witness);
        if (c.real) {
            const auto look = lookAt(token, false);
            ASSERT_EQ(look->outcome, c.admission);
            if (look->outcome == Outcome::Unreadable) {
                EXPECT_EQ(look->errorName(), "ENAMETOOLONG");
            }
            witness->judged(look);
        } else if (c.admission) {
            auto look = std::make_shared<ProcessLook>();
            look->outcome = *c.admission;
            look->at = dispatch::now();
            witness->judged(look);
        }
        const std::size_t looks = lookers.startedCount();
        CF compiled;
        ASSERT_EQ(compile(requirement(kTeam, c.identifier), compiled), errSecSuccess);
        EXPECT_EQ(checkAuditToken(token, compiled.as<SecRequirementRef>(), {}), c.expected);
        EXPECT_EQ(lookers.startedCount(), looks) << "the verdict looked at the process itself";
    }
}

TEST_F(Registry, GuestAttributesMustBeOneAuditToken)
{
    CF code;
    CF shortToken(foundation::CFDataCreate(foundation::kCFAllocatorDefault, reinterpret_cast<const std::uint8_t*>("1234"), 4));
    const void* keys[] = {kSecGuestAttributeAudit, CRVN_CFSTR("pid")};
    const void* values[] = {shortToken.get(), shortToken.get()};
    const auto attributes = [&](foundation::CFIndex count) {
        return CF(foundation::CFDictionaryCreate(foundation::kCFAllocatorDefault, keys, values, count,
                                                 &foundation::kCFTypeDictionaryKeyCallBacks,
                                                 &foundation::kCFTypeDictionaryValueCallBacks));
    };
    EXPECT_EQ(SecCodeCopyGuestWithAttributes(nullptr, attributes(1).as<foundation::CFDictionaryRef>(), kSecCSDefaultFlags,
                                             reinterpret_cast<SecCodeRef*>(code.out())),
              errSecCSInvalidAttributeValues);
    EXPECT_EQ(SecCodeCopyGuestWithAttributes(nullptr, attributes(2).as<foundation::CFDictionaryRef>(), kSecCSDefaultFlags,
                                             reinterpret_cast<SecCodeRef*>(code.out())),
              errSecCSUnsupportedGuestAttributes);
    EXPECT_FALSE(code.get());
}

}  // namespace
}  // namespace platform::security
