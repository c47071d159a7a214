/*
 * Runs real programs as unprivileged users on fresh tmpfs mounts and hands their output and exit
 * status back to a test. The constructor lays out folders, program copies, the registry and the
 * console user, and what is started later relies on that layout. Programs start through one
 * fork-and-exec helper that takes its descriptors from the caller: the agent writes to a log file,
 * while clients write stdout to a pipe that the harness reads. Each child must be reaped once and
 * its stored pid then cleared, because the destructors signal any pid still held. Waiting is done
 * by polling against a deadline, so a hung program ends in a failure and not in a stuck test.
 */
#include "tests/support/agent_harness.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace corvane::test {

namespace {

// How long a program of the test (the agent, a client) may take to start, answer or end: a bound that
// only catches a hang, beyond the clients' own (240 s), since a loaded machine may take long.
constexpr auto kDeadline = std::chrono::seconds(270);
// Lies inside the /run/corvane mount, so each harness begins with empty logs and they vanish when
// it unmounts.
const std::filesystem::path kLogFolder = "/run/corvane/test-logs";

// Adds the text of errno to the message, so it fits only calls that report their failure there.
void check(bool ok, const std::string& what)
{
    if (!ok)
        throw std::runtime_error(what + ": " + std::strerror(errno));
}

void writeFile(const std::filesystem::path& path, const std::string& text, mode_t mode)
{
    // The mode a new file gets here depends on the umask; the chmod below makes it exact.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    check(::chmod(path.c_str(), mode) == 0, "chmod " + path.string());
}

// The test's environment with HOME replaced, for a program run as the user.
std::vector<std::string> userEnvironment(const std::filesystem::path& home)
{
    std::vector<std::string> env;
    // The five characters compared include the equals sign, so HOME=/root is dropped while a name
    // that merely begins with HOME stays.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "HOME=", 5) != 0)
            env.emplace_back(*e);
    // For uid 4242 this adds HOME=/run/user/4242/home, the only HOME entry left in the list.
    env.push_back("HOME=" + home.string());
    return env;
}

// Forks a child that drops to `uid` and runs `argv`, its stdin, stdout and stderr on the given
// descriptors (stdin -1: /dev/null), with `extra` added to its environment. It starts in its home
// folder, or in "/" for a user who has none (a bare uid).
pid_t spawnAsUser(uid_t uid, const std::filesystem::path& home, const std::vector<std::string>& argv, int out, int err,
                  int in = -1, const std::vector<std::string>& extra = {})
{
    std::vector<std::string> env = userEnvironment(home);
    env.insert(env.end(), extra.begin(), extra.end());
    // Both arrays hold pointers into the strings of argv and env, so neither may change once the
    // pointers are taken. They are built before the fork because the child may not allocate
    // memory. The closing null pointers mark the ends for execve.
    std::vector<char*> args, envp;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    check(pid >= 0, "fork");
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        const int input = in >= 0 ? in : ::open("/dev/null", O_RDONLY);
        // The order matters: groups and gid go first because after setuid the process no longer
        // has the right to change them, and chdir comes last so that it is tried with the user's
        // own rights. The uid serves as the gid too. dup2 leaves its copies open across exec,
        // while the O_CLOEXEC originals close there. Status 126 means this setup failed, 127 that
        // the program could not be executed.
        if (input < 0 || ::dup2(input, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
            ::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0 ||
            (::chdir(home.c_str()) != 0 && ::chdir("/") != 0))
            ::_exit(126);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

// Waits for `pid` until the deadline; its exit status, or -1 (and the child killed) when it did not exit.
int reap(pid_t pid, std::chrono::steady_clock::time_point deadline)
{
    int status = 0;
    for (;;) {
        // With WNOHANG the call returns 0 while the child still runs, which falls through to the
        // deadline check and the short sleep.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // A pid that is no child of this process, or was reaped before, gives -1 at once instead
        // of polling until the deadline.
        if (done < 0 && errno != EINTR)
            return -1;
        // Looked at only after waitpid, so a child that has already ended yields its real status
        // even when the deadline is past. After SIGKILL the blocking wait collects the child, so
        // no zombie stays behind.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace

// The script's variable must hold the same text as this process's own namespace link. The variable
// being set is not enough, since it could be inherited by a process in another namespace, where
// the mounts would cover the real folders.
std::optional<std::string> AgentHarness::unavailable()
{
    if (::geteuid() != 0)
        return "needs root (mounts and a second user)";
    const char* made = std::getenv("CRVN_TEST_MNTNS");
    char self[64] = {};
    // readlink writes no terminating zero, so the comparison below uses the returned length.
    const ssize_t n = ::readlink("/proc/self/ns/mnt", self, sizeof self - 1);
    if (!made || n <= 0 || std::string(self, static_cast<std::size_t>(n)) != made)
        return "not in a mount namespace of its own (run the tests through ctest)";
    return std::nullopt;
}

AgentHarness::AgentHarness(Programs programs) : programs_(std::move(programs))
{
    // The mount points must exist already. A folder is noted only once its mount succeeded, so the
    // destructor unmounts nothing else.
    for (const char* folder : {"/run/corvane", "/etc/corvane", "/run/user"}) {
        check(::mount("crvn-test", folder, "tmpfs", 0, "mode=0755") == 0, std::string("mount ") + folder);
        mounts_.emplace_back(folder);
    }
    std::filesystem::create_directories(kLogFolder);
    // Root's notification folder, as the extension leaves it once it has registered at boot.
    std::filesystem::create_directories("/run/corvane/notify");

    // Each user's runtime folder, as logind makes it, and a home folder of the user's own.
    for (const uid_t uid : {kUid, kOtherUid})
        for (const auto& folder : {userRuntimeDirectory(uid), home(uid)}) {
            // Root creates the folders, so each must be handed to its user; with mode 0700 the two
            // users cannot enter each other's. The home lies inside the runtime folder.
            std::filesystem::create_directories(folder);
            check(::chown(folder.c_str(), uid, uid) == 0 && ::chmod(folder.c_str(), 0700) == 0, "own " + folder.string());
        }

    // Copies of the client, and of the agent, under the root-owned folder (a registered program counts
    // only where root alone can change it, which the build folder need not be); the registry names two
    // of the client's copies.
    std::filesystem::create_directories("/etc/corvane/bin");
    for (const auto who : {Client::App, Client::Extension, Client::Unsigned, Client::Agent}) {
        // The four copies have the same contents and differ only in path, so the path is what
        // gives each its own identity in the registry.
        std::filesystem::copy_file(programs_.client, clientCopy(who), std::filesystem::copy_options::overwrite_existing);
        check(::chmod(clientCopy(who).c_str(), 0755) == 0, "chmod client");
    }
    // Without an agent program no copy is made, and a later start has to name its own program.
    if (!programs_.agent.empty()) {
        std::filesystem::copy_file(programs_.agent, agentCopy(), std::filesystem::copy_options::overwrite_existing);
        check(::chmod(agentCopy().c_str(), 0755) == 0, "chmod agent");
    }
    // Installed beside the programs that look at their peers, as the build puts it beside the agent.
    const auto looker = std::filesystem::path("/etc/corvane/bin/crvn-looker");
    std::filesystem::copy_file((programs_.agent.empty() ? programs_.client : programs_.agent).parent_path() / "crvn-looker",
                               looker, std::filesystem::copy_options::overwrite_existing);
    check(::chmod(looker.c_str(), 0755) == 0, "chmod looker");
    // Kept apart from programs_ because registerClient changes them later. Both must be set before
    // the first writeRegistry, which reads them.
    appIdentifier_ = programs_.appIdentifier;
    extensionIdentifier_ = programs_.extensionIdentifier;
    writeRegistry();
    setConsoleUser(kUid);
}

void AgentHarness::writeRegistry()
{
    // The whole file is rebuilt from the members on each call, one line per entry: path or service
    // name, tab, team, tab, identifier. All entries share the one team. The unsigned copy is left
    // out, and so is the agent copy when its identifier is empty.
    std::string registry = clientCopy(Client::App).string() + "\t" + programs_.team + "\t" + appIdentifier_ + "\n" +
                           clientCopy(Client::Extension).string() + "\t" + programs_.team + "\t" +
                           extensionIdentifier_ + "\n" +
                           (programs_.agentIdentifier.empty() ? std::string()
                                                              : clientCopy(Client::Agent).string() + "\t" +
                                                                    programs_.team + "\t" + programs_.agentIdentifier +
                                                                    "\n");
    for (const auto& [program, identifier] : registeredPrograms_)
        registry += program.string() + "\t" + programs_.team + "\t" + identifier + "\n";
    for (const auto& [service, identifier] : registeredServices_)
        registry += service + "\t" + programs_.team + "\t" + identifier + "\n";
    // Written beside and renamed into place, so that a reader never sees half a registry.
    writeFile("/etc/corvane/codesign.registry.new", registry, 0644);
    // Both names lie in the same mount, which rename needs to replace the old file in one step.
    // The mode was set under the temporary name, so it is right from the first moment.
    std::filesystem::rename("/etc/corvane/codesign.registry.new", "/etc/corvane/codesign.registry");
}

void AgentHarness::registerClient(Client who, const std::string& identifier)
{
    // Replaces the stored identifier, so the copy keeps its single line in the registry and does
    // not gain a second.
    if (who == Client::App)
        appIdentifier_ = identifier;
    else if (who == Client::Extension)
        extensionIdentifier_ = identifier;
    writeRegistry();
}

void AgentHarness::registerProgram(const std::filesystem::path& program, const std::string& identifier)
{
    // Paths are compared as written, without resolving links. Registering one program first as "a"
    // and then as "b" leaves only the line with "b".
    std::erase_if(registeredPrograms_, [&](const auto& entry) { return entry.first == program; });
    registeredPrograms_.emplace_back(program, identifier);
    writeRegistry();
}

void AgentHarness::registerService(const std::string& service, const std::string& identifier)
{
    // Keyed by service name, which takes the place of the path in the first column; a second call
    // for the same name replaces the first.
    std::erase_if(registeredServices_, [&](const auto& entry) { return entry.first == service; });
    registeredServices_.emplace_back(service, identifier);
    writeRegistry();
}

AgentHarness::~AgentHarness()
{
    // The agent goes before the mounts, since it runs from them and writes its log there.
    if (agent_ > 0)
        stopAgent(SIGKILL);
    // Undone in the reverse order of mounting. MNT_DETACH takes a mount out of the tree even while
    // a process still has files open in it.
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it)
        ::umount2(it->c_str(), MNT_DETACH);
}

std::filesystem::path AgentHarness::userRuntimeDirectory(uid_t uid) const
{
    return "/run/user/" + std::to_string(uid);
}

std::filesystem::path AgentHarness::home(uid_t uid) const
{
    return userRuntimeDirectory(uid) / "home";
}

void AgentHarness::setConsoleUser(std::optional<uid_t> uid) const
{
    // Written whole and renamed, so that a reader never sees half of it.
    const std::filesystem::path staged = "/run/corvane/.console-user";
    // Uid 4242 becomes the line "4242 tester". For nobody the file is emptied, not removed, so it
    // exists in both cases.
    writeFile(staged, uid ? std::to_string(*uid) + " tester\n" : std::string(), 0644);
    std::filesystem::rename(staged, "/run/corvane/console-user");
}

std::filesystem::path AgentHarness::agentCopy() const
{
    return "/etc/corvane/bin/companiond";
}

std::filesystem::path AgentHarness::clientCopy(Client who) const
{
    switch (who) {
    case Client::App:
        return "/etc/corvane/bin/app-client";
    case Client::Extension:
        return "/etc/corvane/bin/extension-client";
    case Client::Agent:
        return "/etc/corvane/bin/agent-client";
    case Client::Unsigned:
        break;
    }
    return "/etc/corvane/bin/unsigned-client";
}

void AgentHarness::startAgent(const std::string& serviceName, const std::vector<std::string>& environment,
                              const std::filesystem::path& program)
{
    // For a service named "demo" this is /run/user/4242/corvane/xpc/demo.sock; the name must match
    // what the agent really opens, or the wait below runs into its deadline.
    const auto socket = userRuntimeDirectory() / "corvane/xpc" / (serviceName + ".sock");
    // A socket left by an agent that was killed would look like the new agent's before it listens.
    std::filesystem::remove(socket);
    launchAgent(environment, program);
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!std::filesystem::exists(socket)) {
        int status = 0;
        // Notices an agent that dies early, so the test fails at once with the agent's log and
        // does not sit out the deadline.
        if (::waitpid(agent_, &status, WNOHANG) == agent_) {
            // waitpid has just reaped it, so the pid may be reused; clearing it keeps the
            // destructor from signalling a stranger.
            agent_ = -1;
            throw std::runtime_error("the agent ended at start: " + agentStderr());
        }
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the agent's service did not appear: " + agentStderr());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void AgentHarness::launchAgent(const std::vector<std::string>& environment, const std::filesystem::path& program)
{
    // Opened by root before the child drops its rights, so the user needs no write access to the
    // folder. O_APPEND keeps what earlier agents of this harness wrote.
    const int err = ::open((kLogFolder / "agent.stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    check(err >= 0, "open the agent's log");
    // Replaces the stored pid, so an earlier agent has to be stopped first. Stdout and stderr both
    // go to the log.
    agent_ = spawnAsUser(kUid, home(), {(program.empty() ? agentCopy() : program).string()}, err, err, -1, environment);
    ::close(err);
}

bool AgentHarness::waitForAgentLog(const std::string& text) const
{
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    // Reads the whole log afresh each round. Text written by an earlier agent of the same harness
    // matches too, so wait for something that only the current one can have written.
    while (agentStderr().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

int AgentHarness::stopAgent(int signal)
{
    // Besides giving -1 when nothing runs, this keeps kill from being called with -1, which would
    // signal every process it may reach.
    if (agent_ <= 0)
        return -1;
    ::kill(agent_, signal);
    // An agent ended by the signal itself also gives -1; only one that exits by itself has a
    // status to return.
    const int status = reap(agent_, std::chrono::steady_clock::now() + kDeadline);
    agent_ = -1;
    return status;
}

std::string AgentHarness::agentStderr() const
{
    std::ifstream in(kLogFolder / "agent.stderr", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::unique_ptr<AgentHarness::Running> AgentHarness::startClient(Client who, const std::vector<std::string>& arguments,
                                                                uid_t uid,
                                                                const std::vector<std::string>& environment) const
{
    return startProgram(clientCopy(who), arguments, uid, environment);
}

std::unique_ptr<AgentHarness::Running> AgentHarness::startProgram(const std::filesystem::path& program,
                                                                 const std::vector<std::string>& arguments, uid_t uid,
                                                                 const std::vector<std::string>& environment) const
{
    int out[2];
    // Close-on-exec keeps programs started later from inheriting these ends. A stray copy of the
    // write end would hold back the end of the output after the client is gone.
    check(::pipe2(out, O_CLOEXEC) == 0, "pipe");
    const int err = ::open((kLogFolder / "client.stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    pid_t pid = -1;
    try {
        // If the log cannot be opened, stderr joins stdout in the pipe, so the messages still
        // reach the test.
        pid = spawnAsUser(uid, home(uid), argv, out[1], err >= 0 ? err : out[1], -1, environment);
    } catch (...) {
        ::close(out[0]);
        ::close(out[1]);
        if (err >= 0)
            ::close(err);
        throw;
    }
    ::close(out[1]);
    if (err >= 0)
        ::close(err);
    // The parent's write end is closed by now, so the reader sees the end of the output once the
    // client's side closes. Running takes over both the pid and the read end.
    return std::make_unique<Running>(pid, out[0]);
}

AgentHarness::Result AgentHarness::runClient(Client who, const std::vector<std::string>& arguments, uid_t uid,
                                             const std::vector<std::string>& environment) const
{
    return runProgram(clientCopy(who), arguments, uid, environment);
}

AgentHarness::Result AgentHarness::runProgram(const std::filesystem::path& program,
                                              const std::vector<std::string>& arguments, uid_t uid,
                                              const std::vector<std::string>& environment) const
{
    const auto client = startProgram(program, arguments, uid, environment);
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    // Drains the pipe before waiting for the exit: a client that prints more than the pipe holds
    // would block in write and never end. Reading and reaping share one deadline.
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !client->read(left))
            break;
    }
    Result result;
    result.out = client->output();
    result.status = reap(client->pid_, deadline);
    // Already reaped, so the destructor of Running must find nothing to kill.
    client->pid_ = -1;
    return result;
}

std::unique_ptr<AgentHarness::Peer> AgentHarness::startInteractive(Client who, const std::vector<std::string>& arguments) const
{
    int in[2], out[2];
    check(::pipe2(in, O_CLOEXEC) == 0, "pipe");
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        check(false, "pipe");
    }
    const int err = ::open((kLogFolder / "client.stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    std::vector<std::string> argv{clientCopy(who).string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    pid_t pid = -1;
    try {
        // Unlike startProgram, this gives the child a pipe as stdin, so the test can answer it
        // while it runs.
        pid = spawnAsUser(kUid, home(), argv, out[1], err >= 0 ? err : out[1], in[0]);
    } catch (...) {
        for (const int fd : {in[0], in[1], out[0], out[1], err})
            if (fd >= 0)
                ::close(fd);
        throw;
    }
    ::close(in[0]);
    ::close(out[1]);
    if (err >= 0)
        ::close(err);
    // Peer owns the two ends that stay with the test, the write end of the client's stdin and the
    // read end of its stdout.
    return std::make_unique<Peer>(pid, in[1], out[0]);
}

// SIGKILL cannot be caught or ignored, so the wait without a deadline does return.
AgentHarness::Peer::~Peer()
{
    ::close(in_);
    ::close(out_);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

void AgentHarness::Peer::send(const std::string& line)
{
    const std::string text = line + "\n";
    // A partial write counts as a failure too, since the client would otherwise be left with half
    // a line.
    check(::write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size()), "write to the client");
}

std::optional<std::string> AgentHarness::Peer::nextLine(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Looks in the buffer before polling, because one read may bring several lines. After
        // "ab\ncd" the call returns "ab" and keeps "cd" until its newline arrives.
        if (const auto end = buffer_.find('\n'); end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{out_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0)
            return std::nullopt;
        char chunk[4096];
        const ssize_t n = ::read(out_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        // At the end of the output an unfinished last line stays in the buffer and is not
        // returned.
        if (n <= 0)
            return std::nullopt;
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

AgentHarness::Running::~Running()
{
    // Does nothing when the process was reaped before, as after runProgram or an explicit kill.
    kill(SIGKILL);
    ::close(out_);
}

bool AgentHarness::Running::read(std::chrono::milliseconds timeout)
{
    pollfd p{out_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    // The result means "keep reading", not "something was read": an interrupted call or a timeout
    // gives true as well. Callers that loop must therefore watch the time themselves.
    if (ready < 0)
        return errno == EINTR;
    if (ready == 0)
        return true;
    char buffer[65536];
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n < 0)
        return errno == EINTR;
    if (n == 0)
        return false;
    text_.append(buffer, static_cast<std::size_t>(n));
    return true;
}

bool AgentHarness::Running::waitFor(const std::string& text)
{
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    // Searches all output since the start, so text that has already been seen matches again at
    // once.
    while (text_.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The last search covers an output that ended, or a deadline that passed, after the text
        // had arrived.
        if (left.count() <= 0 || !read(left))
            return text_.find(text) != std::string::npos;
    }
    return true;
}

std::string AgentHarness::Running::output()
{
    for (;;) {
        pollfd p{out_, POLLIN, 0};
        // Polls first because read gives true on a timeout as well; without this check the loop
        // would never end while the client is alive but silent.
        if (::poll(&p, 1, 0) <= 0 || !read(std::chrono::milliseconds(0)))
            break;
    }
    return text_;
}

void AgentHarness::Running::kill(int signal)
{
    // A cleared pid is -1, and kill with -1 would signal every process it may reach.
    if (pid_ <= 0)
        return;
    ::kill(pid_, signal);
    // Waits for the end whatever the signal was; a process that ignores it is killed at the
    // deadline. The exit status is dropped.
    reap(pid_, std::chrono::steady_clock::now() + kDeadline);
    pid_ = -1;
}

}  // namespace corvane::test
