#include "platform/xpc/audit_token.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/security/process_image.hpp"

namespace platform::xpc {

std::array<std::uint8_t, AuditToken::kSize> AuditToken::bytes() const
{
    std::array<std::uint8_t, kSize> out{};
    std::memcpy(out.data(), val.data(), kSize);
    return out;
}

AuditToken AuditToken::fromBytes(const std::uint8_t* bytes)
{
    AuditToken token;
    std::memcpy(token.val.data(), bytes, kSize);
    return token;
}

std::optional<ProcessStat> processStat(pid_t pid)
{
    if (pid <= 0)
        return std::nullopt;
    // The task's own line, not the process's: that one sums every thread's, as many as it likes.
    char path[64];
    security::detail::procPath(path, sizeof path, pid, "/stat", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    auto stat = processStatFrom(fd);
    ::close(fd);
    return stat;
}

std::optional<ProcessStat> processStatFrom(int fd)
{
    // The line is a few hundred bytes: its command is at most 16 characters and every other field a
    // number. Read from its start, the kernel writes it anew.
    char buffer[1024];
    ssize_t n;
    do
        n = ::pread(fd, buffer, sizeof buffer - 1, 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0)
        return std::nullopt;
    // "pid (comm) state ppid ...": the command may hold blanks and parentheses, so fields are counted
    // from the last ')'; the state is field 3 (fields counted from 1, as proc(5) does).
    const std::string_view text(buffer, static_cast<std::size_t>(n));
    std::size_t pos = text.rfind(')');
    if (pos == std::string_view::npos)
        return std::nullopt;
    ++pos;
    ProcessStat stat;
    bool started = false;
    for (int field = 3; field <= 28; ++field) {
        while (pos < text.size() && text[pos] == ' ')
            ++pos;
        if (pos >= text.size())
            return std::nullopt;
        std::uint64_t value = 0;
        std::size_t digits = 0;
        const std::size_t from = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 20) {
            value = value * 10 + static_cast<std::uint64_t>(text[pos++] - '0');
            ++digits;
        }
        while (pos < text.size() && text[pos] != ' ')
            ++pos;
        const bool number = digits > 0 && pos == from + digits;
        switch (field) {
        case 9:
            stat.flags = value;
            break;
        case 22:
            if (!number)
                return std::nullopt;
            stat.startTime = value;
            started = true;
            break;
        case 23:
            stat.virtualSize = value;
            break;
        case 26:
            stat.codeAt = value;
            break;
        case 28:
            stat.stackAt = value;
            break;
        default:
            break;
        }
    }
    if (!started)
        return std::nullopt;
    return stat;
}

namespace {

// The kernel's SO_PEERPIDFD (Linux 6.5), and the magic of the file system of process descriptors whose
// inodes number processes (pidfs, Linux 6.9); older headers name neither.
constexpr int kPeerPidfd = 77;
constexpr long kPidfsMagic = 0x50494446;

}  // namespace

std::optional<std::uint32_t> processVersionOf(int pidfd)
{
    struct statfs fs {};
    struct stat st {};
    if (pidfd < 0 || ::fstatfs(pidfd, &fs) != 0 || fs.f_type != kPidfsMagic || ::fstat(pidfd, &st) != 0)
        return std::nullopt;
    return static_cast<std::uint32_t>(st.st_ino);
}

std::optional<std::uint32_t> processVersion(pid_t pid)
{
    if (pid <= 0)
        return std::nullopt;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0)
        return std::nullopt;
    const auto version = processVersionOf(pidfd);
    ::close(pidfd);
    return version;
}

bool isRunning(const AuditToken& token)
{
    const auto version = processVersion(token.pid());
    return version && *version == token.pidversion();
}

std::optional<AuditToken> peerAuditToken(int fd)
{
    struct ucred cred {};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0)
        return std::nullopt;
    if (length != sizeof cred || cred.pid <= 0) {
        errno = ENOTCONN;
        return std::nullopt;
    }
    // The peer's own process descriptor names the process that connected, even once its pid is reused;
    // a kernel without one is asked by the pid, which names that process while it has not been reaped.
    std::optional<std::uint32_t> version;
    int pidfd = -1;
    length = sizeof pidfd;
    if (::getsockopt(fd, SOL_SOCKET, kPeerPidfd, &pidfd, &length) == 0) {
        if (length == sizeof pidfd && pidfd >= 0) {
            version = processVersionOf(pidfd);
            ::close(pidfd);
        }
    } else if (errno == ENOPROTOOPT) {
        version = processVersion(cred.pid);
    }
    if (!version) {
        errno = ESRCH;
        return std::nullopt;
    }
    AuditToken token;
    token.val = {cred.uid, cred.uid, cred.gid, cred.uid, cred.gid, static_cast<std::uint32_t>(cred.pid), 0, *version};
    return token;
}

}  // namespace platform::xpc
