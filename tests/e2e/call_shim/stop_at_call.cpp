// A library preloaded into a program that speaks XPC (crvn-hostctl): before the first call the program
// sends (a frame of kind Call: a 4-byte length, then its kind), it stops the process whose pid
// CRVN_STOP_AT_CALL holds (SIGSTOP), waits until every thread of it has stopped (at most 10 s), says so
// on standard error with its own pid, and only then lets the call go. A service that has admitted the
// connection then holds the call whole in its socket without reading it, until it is resumed.
// Test-only; built without the sanitizers, so that it loads into any build.

#include <dirent.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned char kCallKind = 2;

// The fifth byte of what `message` carries, where it carries that many.
bool isCall(const msghdr* message)
{
    std::size_t at = 0;
    for (std::size_t i = 0; message && i < message->msg_iovlen; ++i) {
        const iovec& part = message->msg_iov[i];
        if (at + part.iov_len > 4)
            return static_cast<const unsigned char*>(part.iov_base)[4 - at] == kCallKind;
        at += part.iov_len;
    }
    return false;
}

// Whether every thread of `pid` is stopped, as its stat lines say.
bool allStopped(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
    DIR* tasks = ::opendir(path);
    if (!tasks)
        return false;
    bool all = true;
    while (const dirent* task = ::readdir(tasks)) {
        if (task->d_name[0] == '.')
            continue;
        char stat[sizeof path + sizeof task->d_name + sizeof "//stat"];
        std::snprintf(stat, sizeof stat, "%s/%s/stat", path, task->d_name);
        char line[512] = {};
        if (FILE* file = std::fopen(stat, "r")) {
            const std::size_t n = std::fread(line, 1, sizeof line - 1, file);
            std::fclose(file);
            line[n] = '\0';
        }
        // The state follows the name, which ends at the last parenthesis.
        const char* end = std::strrchr(line, ')');
        if (!end || (end[2] != 'T' && end[2] != 't'))
            all = false;
    }
    ::closedir(tasks);
    return all;
}

void stopTheService()
{
    const char* named = std::getenv("CRVN_STOP_AT_CALL");
    const pid_t pid = named ? static_cast<pid_t>(std::atoi(named)) : 0;
    if (pid <= 0 || ::kill(pid, SIGSTOP) != 0)
        return;
    for (int tries = 0; tries < 10000 && !allStopped(pid); ++tries) {
        const timespec pause{0, 1000000};
        ::nanosleep(&pause, nullptr);
    }
    std::fprintf(stderr, "crvn-stop-at-call: stopped pid %d before the call of pid %d\n",
                 static_cast<int>(pid), static_cast<int>(::getpid()));
}

}  // namespace

extern "C" ssize_t sendmsg(int fd, const msghdr* message, int flags)
{
    using Sendmsg = ssize_t (*)(int, const msghdr*, int);
    static const auto real = reinterpret_cast<Sendmsg>(::dlsym(RTLD_NEXT, "sendmsg"));
    static std::atomic<bool> stopped{false};
    int domain = 0;
    socklen_t length = sizeof domain;
    if (!stopped.load() && isCall(message) &&
        ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == AF_UNIX &&
        !stopped.exchange(true))
        stopTheService();
    return real(fd, message, flags);
}
