#include "tools/hostctl/listener_probe.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/log/display_text.hpp"
#include "tools/hostctl/unix_listeners.hpp"

namespace hostctl {

namespace {

// The program that serves host control, as its process is named.
constexpr std::string_view kTunnelext = "tunnelext";
// A socket is held by one process, or by a few that share its descriptor: more are not named.
constexpr std::size_t kMostHolders = 4;

std::string readWhole(const std::string& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Process `pid` as /proc shows it: its command name and its state letter (the field after the
// command's closing parenthesis in /proc/PID/stat).
SocketHolder holderOf(pid_t pid)
{
    SocketHolder holder{pid, readWhole("/proc/" + std::to_string(pid) + "/comm"), 0};
    if (!holder.command.empty() && holder.command.back() == '\n')
        holder.command.pop_back();
    const std::string stat = readWhole("/proc/" + std::to_string(pid) + "/stat");
    if (const auto close = stat.rfind(')'); close != std::string::npos && close + 2 < stat.size())
        holder.state = stat[close + 2];
    return holder;
}

// The inode of the listening stream socket bound at `path` by that name (/proc/net/unix: "Num RefCount
// Protocol Flags Type St Inode Path", the listening flag 0x10000; a socket renamed into place is listed
// by the path it was bound at); 0 when there is none.
unsigned long listeningInodeByName(const std::filesystem::path& path)
{
    std::ifstream in("/proc/net/unix");
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string number, references, protocol, flags, type, state, bound;
        unsigned long inode = 0;
        if (!(fields >> number >> references >> protocol >> flags >> type >> state >> inode >> bound))
            continue;
        if (bound == path.string() && type == "0001" && (std::strtoul(flags.c_str(), nullptr, 16) & 0x10000) != 0)
            return inode;
    }
    return 0;
}

// The processes whose descriptors hold socket `inode`, at most kMostHolders.
std::vector<SocketHolder> holdersOf(unsigned long inode)
{
    std::vector<SocketHolder> holders;
    const std::string target = "socket:[" + std::to_string(inode) + "]";
    std::error_code ec;
    for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = process.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code fdError;
        for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", fdError)) {
            std::error_code linkError;
            if (std::filesystem::read_symlink(fd.path(), linkError).string() != target)
                continue;
            holders.push_back(holderOf(static_cast<pid_t>(std::stol(name))));
            break;
        }
        if (holders.size() == kMostHolders)
            break;
    }
    return holders;
}

// A holder whose name could not be read is not said to be another program.
bool isTunnelext(const SocketHolder& holder)
{
    return holder.command.empty() || holder.command == kTunnelext;
}

// "pid 123 (name)", the name as it may be shown.
std::string named(const SocketHolder& holder)
{
    return "pid " + std::to_string(holder.pid) +
           (holder.command.empty() ? std::string() : " (" + platform::log::displayText(holder.command, 64) + ")");
}

// What stops a stopped holder and what resumes it; empty for one that runs.
std::string stoppedText(const SocketHolder& holder)
{
    const std::string pid = std::to_string(holder.pid);
    if (holder.state == 'T')
        return "its process " + pid + " is stopped (state T in /proc/" + pid + "/stat; kill -CONT " + pid + " resumes it)";
    if (holder.state == 't')
        return "its process " + pid + " is stopped (state t in /proc/" + pid + "/stat: a tracer holds it)";
    return {};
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
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && credentials.pid > 0)
            probe.holders.push_back(holderOf(credentials.pid));
    } else if (errno == EAGAIN) {
        // A Unix listener turns a non-blocking connect away at once when its queue is full; who holds
        // it is then found by its descriptors.
        probe.state = ListenerProbe::State::queueFull;
        // The kernel's diagnostics find it by its file, whatever path it was bound at; without them, its
        // name in /proc/net/unix may.
        auto inode = listenerBoundAt(path);
        if (!inode)
            if (const auto named = listeningInodeByName(path))
                inode = named;
        if (inode)
            probe.holders = holdersOf(*inode);
    } else if (errno == ECONNREFUSED || errno == ENOENT) {
        probe.state = ListenerProbe::State::refused;
    }
    ::close(fd);
    return probe;
}

std::string noAnswerLine(const ListenerProbe& probe, const std::filesystem::path& path, double seconds)
{
    std::ostringstream took;
    took << seconds;
    const bool listens = probe.state == ListenerProbe::State::listening || probe.state == ListenerProbe::State::queueFull;
    const SocketHolder* tunnelext = nullptr;
    std::vector<std::string> others;
    for (const auto& holder : probe.holders) {
        if (!listens)
            break;
        if (isTunnelext(holder))
            tunnelext = tunnelext ? tunnelext : &holder;
        else
            others.push_back(named(holder));
    }
    // Another program that holds the socket is named, and tunnelext is not blamed for it.
    if (!tunnelext && !others.empty()) {
        std::string who = others.front();
        for (std::size_t i = 1; i < others.size(); ++i)
            who += (i + 1 == others.size() ? " and " : ", ") + others[i];
        const auto& first = probe.holders.front();
        const std::string stopped = stoppedText(first);
        return "host control did not answer in " + took.str() + " s: " + path.string() + " is held by " + who +
               ", not tunnelext" + (probe.state == ListenerProbe::State::queueFull ? ", and its listen queue is full" : "") +
               (stopped.empty() ? "" : "; " + stopped) + "; end " + (others.size() == 1 ? "that program" : "those programs") +
               ", then start tunnelext";
    }
    std::string line = "tunnelext did not answer in " + took.str() + " s";
    const std::string stopped = tunnelext ? stoppedText(*tunnelext) : std::string();
    if (probe.state == ListenerProbe::State::queueFull) {
        line += ": its listen queue is full (it accepts no connection on " + path.string() + ")";
        if (!stopped.empty())
            line += "; " + stopped;
        else if (tunnelext)
            line += "; if it stays so, end tunnelext (kill " + std::to_string(tunnelext->pid) + ") and start it again";
        return line;
    }
    if (!stopped.empty())
        line += ": " + stopped;
    return line;
}

}  // namespace hostctl
