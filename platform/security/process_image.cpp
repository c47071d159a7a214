#include "platform/security/process_image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>

#include "platform/xpc/audit_token.hpp"

namespace platform::security {

namespace {

// The kernel's task flag for a randomised address space (PF_RANDOMIZE in its sched.h), set at exec.
constexpr std::uint64_t kRandomizedLayout = 0x00400000;

}  // namespace

std::optional<ProcessImage> programOf(pid_t pid, std::uint32_t* version)
{
    if (pid <= 0)
        return std::nullopt;
    char path[32];
    detail::procPath(path, sizeof path, pid, "/exe");
    // Where the link leads as the kernel knows it: a file system asked for fresh attributes (one of
    // the process's own that never answers) would make this wait.
    struct statx st {};
    ProcessImage image;
    if (::statx(AT_FDCWD, path, AT_STATX_DONT_SYNC, STATX_INO, &st) != 0) {
        if (errno != EACCES && errno != EPERM)
            return std::nullopt;
        image.hidden = true;
    } else {
        image.device = makedev(st.stx_dev_major, st.stx_dev_minor);
        image.inode = st.stx_ino;
    }
    // Read after the link: the image is the version's process's only if that process still holds the
    // pid now.
    const auto now = xpc::processVersion(pid);
    if (!now)
        return std::nullopt;
    if (version)
        *version = *now;
    return image;
}

std::optional<ProcessImage> imageOf(pid_t pid, std::uint32_t* version, int statFd)
{
    std::uint32_t before = 0, after = 0;
    auto image = programOf(pid, &before);
    if (!image)
        return std::nullopt;
    const auto stat = statFd >= 0 ? xpc::processStatFrom(statFd) : xpc::processStat(pid);
    // The stat line is the version's process's only if that process still holds the pid after it.
    if (!stat || !programOf(pid, &after) || after != before)
        return std::nullopt;
    if (!image->hidden) {
        image->codeAt = stat->codeAt;
        image->stackAt = stat->stackAt;
        image->randomized = (stat->flags & kRandomizedLayout) != 0;
    }
    if (version)
        *version = before;
    return image;
}

namespace detail {

bool procPath(char* out, std::size_t size, pid_t pid, const char* rest, pid_t task)
{
    std::size_t at = 0;
    const auto append = [&](const char* text) {
        const std::size_t length = std::strlen(text);
        if (at + length >= size)
            return false;
        std::memcpy(out + at, text, length + 1);
        at += length;
        return true;
    };
    const auto appendDecimal = [&](pid_t number) {
        char digits[21];
        std::size_t count = sizeof digits - 1;
        digits[count] = '\0';
        auto value = static_cast<std::uint64_t>(number < 0 ? 0 : number);
        do
            digits[--count] = static_cast<char>('0' + value % 10);
        while ((value /= 10) != 0);
        return append(digits + count);
    };
    return append("/proc/") && appendDecimal(pid) && (task <= 0 || (append("/task/") && appendDecimal(task))) &&
           append(rest);
}

}  // namespace detail

}  // namespace platform::security
