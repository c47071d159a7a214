#include "platform/xpc/audit_token.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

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

namespace {

// Field `field` (counted from 1, as proc(5) does; at least 3) of the main task's stat file of `pid`.
std::optional<std::uint64_t> taskStatField(pid_t pid, int field)
{
    if (pid <= 0 || field < 3)
        return std::nullopt;
    // The task's own file, not the process's /proc/<pid>/stat: both give the same start time and flags,
    // but the process's file also sums the times and faults of all its threads, which costs the kernel
    // a walk over every thread at each read (the larger part of a connection's set-up in a busy
    // process).
    const std::string id = std::to_string(pid);
    const std::string path = "/proc/" + id + "/task/" + id + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    char buffer[1024];
    ssize_t n;
    do
        n = ::read(fd, buffer, sizeof buffer - 1);
    while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0)
        return std::nullopt;
    // "pid (comm) state ppid ...": the command may hold blanks and parentheses, so fields are counted
    // from the last ')'; the state is field 3.
    const std::string_view text(buffer, static_cast<std::size_t>(n));
    std::size_t at = text.rfind(')');
    if (at == std::string_view::npos)
        return std::nullopt;
    ++at;
    for (int index = 3;; ++index) {
        while (at < text.size() && text[at] == ' ')
            ++at;
        if (index == field) {
            std::uint64_t value = 0;
            std::size_t digits = 0;
            while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 20) {
                value = value * 10 + static_cast<std::uint64_t>(text[at++] - '0');
                ++digits;
            }
            return digits > 0 ? std::optional<std::uint64_t>(value) : std::nullopt;
        }
        if (at >= text.size())
            return std::nullopt;
        while (at < text.size() && text[at] != ' ')
            ++at;
    }
}

}  // namespace

std::optional<std::uint64_t> processStartTime(pid_t pid)
{
    return taskStatField(pid, 22);
}

std::optional<std::uint64_t> processFlags(pid_t pid)
{
    return taskStatField(pid, 9);
}

bool isRunning(const AuditToken& token)
{
    const auto start = processStartTime(token.pid());
    return start && static_cast<std::uint32_t>(*start) == token.pidversion();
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
    const auto start = processStartTime(cred.pid);
    if (!start) {
        errno = ESRCH;
        return std::nullopt;
    }
    AuditToken token;
    token.val = {cred.uid, cred.uid, cred.gid, cred.uid, cred.gid, static_cast<std::uint32_t>(cred.pid), 0,
                 static_cast<std::uint32_t>(*start)};
    return token;
}

}  // namespace platform::xpc
