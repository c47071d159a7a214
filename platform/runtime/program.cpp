/*
 * Starts child programs in two ways. runProgram and both readProgramOutput overloads go through
 * run(), which spawns the child on pipes, lets exchange() feed and collect them in one poll loop,
 * and reaps the child only afterwards. spawnProgram returns at once and leaves the reaping to a
 * detached thread. In both, a returned error means that no child is running, while a child's own
 * failure shows only in its exit status.
 */
#include "platform/runtime/program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/dispatch/thread_lifetime.hpp"

extern char** environ;

namespace platform::runtime {

namespace {

constexpr std::size_t kStderrLimit = 64 * 1024;
constexpr std::size_t kStdoutLimit = 16 * 1024 * 1024;

// Owns both ends of a pipe. An end of -1 is closed, and closeEnd restores that value, so an end
// closed early is not closed a second time by the destructor, when its number may already belong
// to another file.
struct Pipe {
    int read = -1;
    int write = -1;
    ~Pipe()
    {
        closeEnd(read);
        closeEnd(write);
    }
    static void closeEnd(int& fd)
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    bool open()
    {
        int fds[2];
        // Close-on-exec keeps the original descriptors out of the child, which gets only the
        // copies dup2 makes. If it inherited the write end of its own stdin, it would never see
        // the end of its input.
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return false;
        read = fds[0];
        write = fds[1];
        return true;
    }
};

// The pointers borrow the strings of `argv`, which must outlive the spawn call. The closing null
// is how the child finds the end of its arguments.
std::vector<char*> cArgs(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    return args;
}

int waitFor(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    // A child that calls exit(3) gives 3; one killed by a signal gives -1, the same as a failed
    // wait.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Appends what `fd` has to `collected` (at most `limit` bytes in all); closes it at its end.
void drain(int& fd, std::string& collected, std::size_t limit)
{
    char buffer[4096];
    const ssize_t r = ::read(fd, buffer, sizeof buffer);
    if (r > 0) {
        // The inner min keeps the unsigned subtraction from wrapping. With a limit of 65536 and
        // 65000 bytes collected, a read of 4096 leaves room for 536 and the rest is dropped.
        // Reading goes on past the limit, because a child facing a full pipe would block and never
        // exit.
        const auto room = limit - std::min(limit, collected.size());
        collected.append(buffer, std::min(room, static_cast<std::size_t>(r)));
    } else if (r == 0 || errno != EINTR) {
        // An interrupted read leaves the descriptor open for the next round of poll; any other
        // failure is treated like the end of the output.
        Pipe::closeEnd(fd);
    }
}

// Writes `input` to `in` and collects `err` (and `out` when it is open) until all are done.
void exchange(Pipe& in, Pipe& err, Pipe& out, std::string_view input, ProgramResult& result)
{
    std::size_t written = 0;
    // With nothing to send, closing at once gives the child an immediate end of input. Otherwise
    // the write end must not block: input larger than the pipe would stall us here while the child
    // stalls on output that nobody is reading.
    if (input.empty())
        Pipe::closeEnd(in.write);
    else
        ::fcntl(in.write, F_SETFL, ::fcntl(in.write, F_GETFL) | O_NONBLOCK);
    // Only the output ends keep the loop going, so input still unwritten when both have ended is
    // dropped.
    while (err.read >= 0 || out.read >= 0) {
        // A closed end has fd -1, which poll skips.
        pollfd fds[3] = {{err.read, POLLIN, 0}, {out.read, POLLIN, 0}, {in.write, POLLOUT, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // POLLERR means the child closed its stdin. The write is tried all the same, fails with
        // EPIPE, and that closes our end below.
        if (in.write >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t w = ::write(in.write, input.data() + written, input.size() - written);
            if (w > 0)
                written += static_cast<std::size_t>(w);
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size())
                Pipe::closeEnd(in.write);
        }
        if (err.read >= 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP)))
            drain(err.read, result.standardError, kStderrLimit);
        if (out.read >= 0 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP)))
            drain(out.read, result.standardOutput, kStdoutLimit);
    }
    // The caller waits for the child next, and a child still reading stdin would not exit until
    // this end is closed.
    Pipe::closeEnd(in.write);
}

std::optional<foundation::Error> run(const std::string& path, const std::vector<std::string>& argv,
                                     std::string_view input, ProgramResult& result, bool captureOutput)
{
    // Clears what an earlier run left, so a program that fails to start leaves exitStatus at -1
    // and both texts empty.
    result = {};
    Pipe in, err, out;
    if (!in.open() || !err.open() || (captureOutput && !out.open()))
        return foundation::Error::posix(errno);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in.read, 0);
    if (captureOutput)
        ::posix_spawn_file_actions_adddup2(&actions, out.write, 1);
    else
        ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, err.write, 2);
    auto args = cArgs(argv);
    char locale[] = "LC_ALL=C";
    // This is the child's whole environment: PATH, HOME and the rest of ours are not passed on.
    char* env[] = {locale, nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, args.data(), env);
    ::posix_spawn_file_actions_destroy(&actions);
    // The child has its own copies by now. Keeping our write ends open would hold off the end of
    // its output, and exchange() would never return.
    Pipe::closeEnd(in.read);
    Pipe::closeEnd(err.write);
    Pipe::closeEnd(out.write);
    if (rc != 0) {
        // posix_spawn returns its error number, so errno is not consulted here.
        auto error = foundation::Error::posix(rc);
        error.description = "cannot run " + path + ": " + error.description;
        return error;
    }
    // A child that exits without reading its input must not kill us with SIGPIPE.
    sigset_t pipeSignal, previous;
    ::sigemptyset(&pipeSignal);
    ::sigaddset(&pipeSignal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    exchange(in, err, out, input, result);
    // Take back a SIGPIPE this thread may have raised before unblocking.
    timespec zero{};
    while (::sigtimedwait(&pipeSignal, nullptr, &zero) > 0) {
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // Waiting comes after the pipes are drained; the other way round, a child with more output
    // than a pipe holds would block for ever, and so would we.
    result.exitStatus = waitFor(pid);
    return std::nullopt;
}

}  // namespace

std::optional<foundation::Error> runProgram(const std::string& path, const std::vector<std::string>& argv,
                                            std::string_view input, ProgramResult& result)
{
    return run(path, argv, input, result, false);
}

std::optional<foundation::Error> readProgramOutput(const std::string& path, const std::vector<std::string>& argv,
                                                   ProgramResult& result)
{
    return run(path, argv, {}, result, true);
}

std::optional<foundation::Error> readProgramOutput(const std::string& path, const std::vector<std::string>& argv,
                                                   std::string_view input, ProgramResult& result)
{
    return run(path, argv, input, result, true);
}

// Stderr has no file action, so the child writes to the same one as this process. The caller must
// not reap `pid` itself: the waiter's waitpid would then fail and `exited` would get -1.
std::optional<foundation::Error> spawnProgram(const std::string& path, const std::vector<std::string>& argv,
                                              pid_t& pid, std::function<void(int exitStatus)> exited)
{
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // A program started for the user runs in its own session, not in ours.
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    auto args = cArgs(argv);
    const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        auto error = foundation::Error::posix(rc);
        error.description = "cannot run " + path + ": " + error.description;
        return error;
    }
    // The waiter ends when the child does; it may still be waiting while this process exits
    // (platform/dispatch/thread_lifetime.hpp).
    std::thread([child = pid, exited = std::move(exited)] {
        const dispatch::ThreadCryptoStateRelease release;
        const int status = waitFor(child);
        if (exited)
            exited(status);
    }).detach();
    return std::nullopt;
}

bool isExecutable(const std::string& path)
{
    // access judges by the real user id, not the effective one, and follows symbolic links.
    return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace platform::runtime
