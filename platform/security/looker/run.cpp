#include "platform/security/looker/run.hpp"

#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include "platform/security/looker/containment.hpp"
#include "platform/security/process_look.hpp"

namespace platform::security::looker {

namespace {

// A look ends by its deadline, killed if need be, and the looker with its caller; this ends it should
// both fail.
constexpr unsigned kLifetimeSeconds = 60;
// Its name among processes (at most 15 bytes).
constexpr const char* kLookerProcessName = "crvn-looker";

template <typename T>
bool parse(const char* text, T& value)
{
    const std::string_view digits(text);
    const auto [at, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return ec == std::errc() && at == digits.data() + digits.size() && !digits.empty();
}

detail::LookPage page;

}  // namespace

int run(int argc, char** argv, void (*contained)(pid_t target, pid_t caller))
{
    // Run from a descriptor, the kernel names it by that descriptor's number ("3"): a list of processes
    // shows it by its own name instead.
    ::prctl(PR_SET_NAME, kLookerProcessName, 0, 0, 0);
    ::alarm(kLifetimeSeconds);
    pid_t pid = 0, parent = 0;
    uid_t trustedUid = 0;
    if (argc != 4 || !parse(argv[1], pid) || !parse(argv[2], trustedUid) || !parse(argv[3], parent) || pid <= 0 ||
        parent <= 0)
        return 2;
    if (const auto dropped = dropPrivileges(parent); dropped != Contained::Yes)
        return static_cast<int>(dropped);
    detail::beginLook(pid, page);
    if (const auto filtered = filterCalls(); filtered != Contained::Yes)
        return static_cast<int>(filtered);
    if (contained)
        contained(pid, parent);
    detail::endLook(pid, trustedUid, page);
    const auto* bytes = reinterpret_cast<const char*>(&page.result);
    std::size_t left = sizeof page.result;
    while (left > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 1;
        bytes += n;
        left -= static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace platform::security::looker

// The look's code comes with the platform's look here (process_look.cpp), which times itself by the
// platform's installed clock; the looker never calls it and links no clock: this stands in for it.
platform::dispatch::Time platform::dispatch::now()
{
    return std::chrono::steady_clock::now();
}
