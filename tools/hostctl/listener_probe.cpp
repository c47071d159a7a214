#include "tools/hostctl/listener_probe.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace hostctl {

namespace {

// The state letter of process `pid` (/proc/PID/stat, the field after the command's closing
// parenthesis), 0 when it cannot be read.
char processStateOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size())
        return 0;
    return stat[close + 2];
}

}  // namespace

ListenerProbe probeListener(const std::filesystem::path& path)
{
    ListenerProbe probe;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        probe.state = errno == ENOENT ? ListenerProbe::State::noSocket : ListenerProbe::State::unknown;
        return probe;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.string().size() >= sizeof address.sun_path)
        return probe;
    std::memcpy(address.sun_path, path.c_str(), path.string().size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return probe;
    int rc;
    do
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        probe.state = ListenerProbe::State::listening;
        ucred credentials{};
        socklen_t size = sizeof credentials;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && credentials.pid > 0) {
            probe.pid = credentials.pid;
            probe.processState = processStateOf(credentials.pid);
        }
    } else if (errno == EAGAIN) {
        // A Unix listener turns a non-blocking connect away at once when its queue is full.
        probe.state = ListenerProbe::State::queueFull;
    } else if (errno == ECONNREFUSED || errno == ENOENT) {
        probe.state = ListenerProbe::State::refused;
    }
    ::close(fd);
    return probe;
}

std::string whyNoAnswer(const ListenerProbe& probe, const std::filesystem::path& path)
{
    switch (probe.state) {
    case ListenerProbe::State::queueFull:
        return "its listen queue is full (it accepts no connection on " + path.string() + ")";
    case ListenerProbe::State::listening:
        if (probe.processState == 'T' || probe.processState == 't') {
            const std::string pid = std::to_string(probe.pid);
            return "its process " + pid + " is stopped (state " + probe.processState + " in /proc/" + pid + "/stat" +
                   (probe.processState == 'T' ? "; kill -CONT " + pid + " resumes it)" : ": a tracer holds it)");
        }
        return {};
    case ListenerProbe::State::noSocket:
    case ListenerProbe::State::refused:
    case ListenerProbe::State::unknown:
        return {};
    }
    return {};
}

}  // namespace hostctl
