// crvn-looker: one look at one process (process_look.hpp) for the programs that admit peers
// (peer_looks.hpp), which start it with posix_spawn for each look and kill it at the look's deadline.
// Being a program of its own, it copies nothing of theirs: starting it costs the caller no copy of its
// memory or page tables, and a look that the looked-at process holds up in the kernel holds up only
// this program.
//
//     crvn-looker PID TRUSTED_UID
//
// writes the look's findings (process_look.hpp's RawLook, as this build lays it out) on its standard
// output, which is a pipe its caller reads once it has ended, and exits 0; 2 for wrong arguments, 1
// when the findings could not be written. A looker whose caller is gone is ended by its own alarm.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "platform/security/process_look.hpp"

namespace {

// A look ends by its deadline, killed if need be; one whose caller died ends by this.
constexpr unsigned kLifetimeSeconds = 60;

template <typename T>
bool parse(const char* text, T& value)
{
    const std::string_view digits(text);
    const auto [at, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return ec == std::errc() && at == digits.data() + digits.size() && !digits.empty();
}

platform::security::detail::LookPage page;

}  // namespace

// The look's code comes with the platform's look here (process_look.cpp), which times itself by the
// platform's installed clock; the looker never calls it and links no clock: this stands in for it.
platform::dispatch::Time platform::dispatch::now()
{
    return std::chrono::steady_clock::now();
}

int main(int argc, char** argv)
{
    ::alarm(kLifetimeSeconds);
    pid_t pid = 0;
    uid_t trustedUid = 0;
    if (argc != 3 || !parse(argv[1], pid) || !parse(argv[2], trustedUid) || pid <= 0)
        return 2;
    platform::security::detail::look(pid, trustedUid, page);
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
