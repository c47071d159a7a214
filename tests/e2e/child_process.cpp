/*
 * Spawns programs and gives back their output and exit status, in two ways. A ChildProcess runs
 * beside its caller and writes to a log file, which log() and waitFor() read afresh; run() takes
 * one program to its end and reads its output from a pipe. Both start through spawn() and collect
 * the end through reap(), which polls so that a wait can have a deadline. A pid can be reaped
 * once, so status_ keeps the result and is looked at before a signal or a wait.
 */
#include "tests/e2e/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace corvane::e2e {

namespace {

using Clock = std::chrono::steady_clock;

// The pointers lead into `strings`, which must outlive the result unchanged. The null at the end
// is what exec takes as the end of the list.
std::vector<char*> cArgs(std::vector<std::string>& strings)
{
    std::vector<char*> out;
    for (auto& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Spawns argv with stdin from `in` (-1: /dev/null) and stdout and stderr to `out`.
pid_t spawn(std::vector<std::string> argv, int in, int out, const std::vector<std::string>& environment = {})
{
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (in >= 0)
        ::posix_spawn_file_actions_adddup2(&actions, in, 0);
    else
        ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, out, 1);
    ::posix_spawn_file_actions_adddup2(&actions, out, 2);
    // Each child leads a process group of its own, so a signal to the test never reaches it.
    // SIGPIPE is back at its default there (the test ignores it, see run()), as a program started
    // from a shell has it.
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    ::posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t defaults;
    ::sigemptyset(&defaults);
    ::sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    // The caller's entries come before the inherited ones, so where a name occurs twice, a getenv
    // that takes the first match finds the caller's.
    std::vector<std::string> env = environment;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    auto args = cArgs(argv);
    auto envp = cArgs(env);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    // posix_spawnp returns the error number itself, so errno is not consulted.
    if (rc != 0)
        throw std::runtime_error("cannot run " + argv[0] + ": " + std::strerror(rc));
    return pid;
}

// Gives the exit status, -1 for a death by signal or a failed waitpid, or nullopt if the child
// still runs at the deadline. The clock is read after waitpid, so a deadline of 0 ms still checks
// once.
std::optional<int> reap(pid_t pid, std::chrono::milliseconds deadline)
{
    const auto end = Clock::now() + deadline;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0 && errno != EINTR)
            return -1;
        if (Clock::now() >= end)
            return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

// Appends what `fd` has to `out`; false at its end.
bool readSome(int fd, std::string& out)
{
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) < 0 && errno == EINTR) {
    }
    if (n <= 0)
        return false;
    out.append(buffer, static_cast<std::size_t>(n));
    return true;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, std::filesystem::path log, bool input)
    : log_(std::move(log))
{
    const int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out < 0)
        throw std::runtime_error("cannot open " + log_.string());
    // Without `input` both ends stay -1, which spawn() turns into /dev/null.
    int pipe[2] = {-1, -1};
    if (input && ::pipe2(pipe, O_CLOEXEC) != 0) {
        ::close(out);
        throw std::runtime_error("pipe failed");
    }
    // The destructor does not run for a constructor that throws, so the descriptors are closed by
    // hand here.
    try {
        pid_ = spawn(argv, pipe[0], out);
    } catch (...) {
        ::close(out);
        for (int fd : pipe)
            if (fd >= 0)
                ::close(fd);
        throw;
    }
    ::close(out);
    if (input) {
        ::close(pipe[0]);
        input_ = pipe[1];
    }
}

ChildProcess::~ChildProcess()
{
    stop();
    if (input_ >= 0)
        ::close(input_);
}

void ChildProcess::stop()
{
    // running() reaps a child that has already ended, so no signal goes to a pid the system may
    // have reused.
    if (!running())
        return;
    ::kill(pid_, SIGTERM);
    if (!reap(pid_, 5s)) {
        ::kill(pid_, SIGKILL);
        reap(pid_, 10s);
    }
    // Set whatever the child returned, even 0 after SIGTERM: from here on it counts as ended.
    status_ = -1;
}

std::string ChildProcess::log() const
{
    std::ifstream in(log_);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Text that was in the log before the call counts too. The log is searched before the clock is
// read, so a deadline of 0 s makes one check.
bool ChildProcess::waitFor(const std::string& text, std::chrono::milliseconds deadline) const
{
    const auto end = Clock::now() + deadline;
    for (;;) {
        if (log().find(text) != std::string::npos)
            return true;
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
}

void ChildProcess::type(const std::string& line)
{
    const std::string text = line + "\n";
    // A line longer than the pipe holds may be taken in parts.
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = input_ < 0 ? -1 : ::write(input_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error("cannot type to the child");
        done += static_cast<std::size_t>(n);
    }
}

void ChildProcess::signal(int signal)
{
    if (!running())
        return;
    ::kill(pid_, signal);
    // One that has not ended by then is still running, and is stopped when it goes.
    if (signal == SIGKILL || signal == SIGTERM)
        status_ = reap(pid_, 10s);
}

bool ChildProcess::running()
{
    if (status_ || pid_ < 0)
        return false;
    if (const auto s = reap(pid_, 0ms)) {
        status_ = *s;
        return false;
    }
    return true;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds deadline)
{
    // After a timeout status_ is still empty and a later call waits again; once set, it is
    // returned at once.
    if (!status_ && pid_ >= 0)
        status_ = reap(pid_, deadline);
    return status_;
}

RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds deadline, const std::string& input,
              const std::vector<std::string>& environment)
{
    // The parent must close its copies of in[0] and out[1] after the spawn: with out[1] still open
    // here, reading the output would never reach its end.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]), ::close(in[1]);
        throw std::runtime_error("pipe failed");
    }
    pid_t pid;
    try {
        pid = spawn(argv, in[0], out[1], environment);
    } catch (...) {
        for (int fd : {in[0], in[1], out[0], out[1]})
            ::close(fd);
        throw;
    }
    ::close(in[0]);
    ::close(out[1]);
    // The inputs are a few commands or a password: they fit the pipe, so writing them all before
    // reading cannot block. A child that ends without reading must not end the test with SIGPIPE.
    static const bool pipeSignalIgnored = (::signal(SIGPIPE, SIG_IGN), true);
    (void)pipeSignalIgnored;
    // Input over the limit, say 20000 bytes, is not written at all: the child is killed and the
    // status becomes -1. One that had already ended without reading is not reaped yet, so the kill
    // changes nothing and its own status is reported.
    if (input.size() > 16384 || (!input.empty() && ::write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())))
        ::kill(pid, SIGKILL);
    ::close(in[1]);
    RunResult result;
    const auto end = Clock::now() + deadline;
    bool killed = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0 && !killed) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        pollfd p{out[0], POLLIN, 0};
        // With 400 ms left poll waits 400 ms, with 30 s left only 1000. An interrupted poll leaves
        // revents at 0 and goes round again.
        if (::poll(&p, 1, killed ? 1000 : static_cast<int>(std::min<long long>(left, 1000))) < 0 && errno != EINTR)
            break;
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) {
            if (killed)
                break;  // a grandchild may hold the pipe open: stop reading
            continue;
        }
        if (!readSome(out[0], result.out))
            break;
    }
    ::close(out[0]);
    // The output can end before the process does, hence a further 10 s for the exit. A child
    // killed at the deadline gives -1 whatever reap() would say, and is reaped below so that no
    // zombie stays.
    result.status = killed ? -1 : reap(pid, 10s).value_or(-1);
    if (killed)
        reap(pid, 10s);
    return result;
}

std::string sanitizerRuntime(bool orLibc)
{
    std::string libc;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        // The path starts at the first slash of a mapping's line; mappings without one, such as
        // the heap, are passed over.
        const auto at = line.find('/');
        if (at == std::string::npos)
            continue;
        const std::string path = line.substr(at);
        if (path.find("libasan") != std::string::npos)
            return path;
        // The first C library is only remembered, as the sanitizer's runtime may come on a later
        // line and wins even with `orLibc`.
        if (libc.empty() && path.find("/libc.so") != std::string::npos)
            libc = path;
    }
    return orLibc ? libc : std::string();
}

}  // namespace corvane::e2e
