// crvn-looker: one look at one process (process_look.hpp) for the programs that admit peers
// (peer_looks.hpp), which start it with posix_spawn for each look and kill it at the look's deadline.
// Being a program of its own, it copies nothing of theirs: starting it costs the caller no copy of its
// memory or page tables, and a look that the looked-at process holds up in the kernel (or whose end
// leaves the looker to tear down that process's memory) holds up only this program.
//
//     crvn-looker PID TRUSTED_UID PARENT_PID
//
// writes the look's findings (process_look.hpp's RawLook: a record of fixed form, with a magic and
// its version) on its standard output, which is a pipe its caller reads once it has ended, and exits
// 0; 2 for wrong arguments, 3 when it could not give up what it does not need or its caller (PARENT_PID)
// was gone before it could follow it, 1 when the findings could not be written.
//
// Before it reads anything of the process it drops every capability but the three its look uses (so
// that a flaw in what parses the process's text or stats the paths it chose cannot be turned into
// root's other powers), forbids itself new privileges, and dies with its caller: it keeps
// - CAP_SYS_PTRACE: the program link, the list of mappings, the namespaces and the addresses in the
//   stat line of another user's process (or of a process that is not dumpable) are shown only to a
//   reader that may trace it;
// - CAP_CHECKPOINT_RESTORE: a mapping's own link (/proc/PID/map_files), which leads to the very file
//   mapped whatever its path is now (a library replaced by an upgrade, a file deleted), may be
//   followed only with it;
// - CAP_DAC_READ_SEARCH: the folder of those links is its process's user's alone (mode 0500), and so
//   may be a folder on the path of a file mapped from a user's own folders; without it, root as anyone
//   else may not search them.
// Without any of them a look at another user's process sees less than it must and refuses it (tried:
// without the first, its program link is hidden; without the second, a program replaced by an
// upgrade's rename since it started counts as code root alone could not have changed; without the
// last, so does every program in a folder only its user may search).

#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "platform/security/process_look.hpp"

#ifndef CAP_CHECKPOINT_RESTORE
#define CAP_CHECKPOINT_RESTORE 40
#endif

namespace {

// A look ends by its deadline, killed if need be, and the looker with its caller; this ends it should
// both fail.
constexpr unsigned kLifetimeSeconds = 60;

constexpr int kKept[] = {CAP_SYS_PTRACE, CAP_CHECKPOINT_RESTORE, CAP_DAC_READ_SEARCH};

template <typename T>
bool parse(const char* text, T& value)
{
    const std::string_view digits(text);
    const auto [at, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return ec == std::errc() && at == digits.data() + digits.size() && !digits.empty();
}

bool kept(int capability)
{
    for (const int k : kKept)
        if (k == capability)
            return true;
    return false;
}

// Gives up every capability but those kept (in the bounding set too, so that nothing can bring them
// back), and forbids itself new privileges. A looker run by a user without capabilities keeps none.
bool dropPrivileges()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    // Without CAP_SETPCAP in effect (a caller acting as another user) the bounding set cannot shrink;
    // such a looker keeps nothing in effect to bring anything back with, and no exec may grant it more.
    const bool mayBound = (data[CAP_TO_INDEX(CAP_SETPCAP)].effective & CAP_TO_MASK(CAP_SETPCAP)) != 0;
    for (int capability = 0; mayBound && ::prctl(PR_CAPBSET_READ, capability, 0, 0, 0) >= 0; ++capability)
        if (!kept(capability) && ::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0)
            return false;
    __user_cap_data_struct keep[_LINUX_CAPABILITY_U32S_3]{};
    for (const int capability : kKept) {
        const auto index = CAP_TO_INDEX(capability);
        const auto mask = CAP_TO_MASK(capability);
        // Only what it holds in effect: a looker started by a caller acting as another user sees what
        // that user may see, and no more.
        keep[index].permitted |= data[index].effective & mask;
        keep[index].effective |= data[index].effective & mask;
    }
    if (::syscall(SYS_capset, &header, keep) != 0)
        return false;
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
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
    pid_t pid = 0, parent = 0;
    uid_t trustedUid = 0;
    if (argc != 4 || !parse(argv[1], pid) || !parse(argv[2], trustedUid) || !parse(argv[3], parent) || pid <= 0 ||
        parent <= 0)
        return 2;
    // Ends with its caller; one that was gone before this was set is followed now.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || ::getppid() != parent || !dropPrivileges())
        return 3;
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
