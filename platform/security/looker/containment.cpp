#include "platform/security/looker/containment.hpp"

// What holds a looker in, in the order it is taken (each step needs the powers the next gives up):
//
// - Capabilities: every one but the three its look uses is dropped from the bounding set and from the
//   permitted and effective sets, and none is inheritable or ambient, so that nothing can bring one
//   back. It keeps
//   - CAP_SYS_PTRACE: the program link, the list of mappings, the namespaces and the addresses in the
//     stat line of another user's process (or of a process that is not dumpable) are shown only to a
//     reader that may trace it;
//   - CAP_CHECKPOINT_RESTORE: a mapping's own link (/proc/PID/map_files), which leads to the very file
//     mapped whatever its path is now (a library replaced by an upgrade, a file deleted), may be
//     followed only with it;
//   - CAP_DAC_READ_SEARCH: the folder of those links is its process's user's alone (mode 0500), and
//     so may be a folder on the path of a file mapped from a user's own folders; without it, root as
//     anyone else may not search them.
//   Without any of them a look at another user's process sees less than it must and refuses it.
// - User: started by root, it becomes kLookerUid and kLookerGid with no supplementary group (keeping
//   those three across the change), so that it owns no file (root owns a 0444 file, and an owner may
//   chmod it and write it without any capability) and is not root to anything that trusts uid 0. A
//   looker started by another user keeps that user and holds no capability.
// - No new privileges, and it dies with its caller (set after the change of user, which clears it).
// - Files: the three files of the process that its look reads (its task's stat line, its status, its
//   list of mappings) are opened before it is filtered (process_look.hpp's beginLook), and the filter
//   lets it open none after. What CAP_DAC_READ_SEARCH would let it open (any file) and CAP_SYS_PTRACE
//   too (its caller's memory and environment, /proc/CALLER/mem and environ) is never opened. Of any
//   other file it learns what the kernel keeps (stat, statfs, readlink), which the look needs of every
//   file mapped. (The kernel's Landlock cannot stand in here: a process it confines may not trace, nor
//   read the program link or the mappings of, a process outside its domain, which is what a look is.)
// - Calls: a seccomp allow-list, built with libseccomp, kills the process at any other call: read,
//   stat, statfs, readlink, close, a process descriptor's number (pidfd_open, which can signal nothing
//   without pidfd_send_signal), the answer's write to standard output alone, memory that is never
//   executable, and exit. No open, ptrace, process_vm_readv/writev, socket, exec, fork, kill, chmod,
//   chown, link, rename or unlink, and no write but the answer's.
//
// What holds then: a flaw in the rest of the look that runs code of an attacker's choosing can read the
// three files of the process looked at (its own, for the attacker), learn what the kernel keeps of
// files, and write a wrong answer, which its caller judges as it judges any answer; it cannot open a
// file or read another process's memory, write anything, signal or trace a process, reach a socket or
// start a program. Before the filter it has parsed one line of the process's: its task's stat line
// (numbers the kernel writes and a command name of at most 15 bytes, skipped by its last parenthesis),
// which tells the exec the look is of, as the looker's own user with its three capabilities.

#include <grp.h>
#include <linux/capability.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <initializer_list>

#ifndef CAP_CHECKPOINT_RESTORE
#define CAP_CHECKPOINT_RESTORE 40
#endif

namespace platform::security::looker {

namespace {

constexpr int kKept[] = {CAP_SYS_PTRACE, CAP_CHECKPOINT_RESTORE, CAP_DAC_READ_SEARCH};

bool kept(int capability)
{
    for (const int k : kKept)
        if (k == capability)
            return true;
    return false;
}

// Gives up every capability but those kept and, started by root, root itself; forbids itself new
// privileges.
bool dropAll()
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
    const bool asRoot = ::geteuid() == 0;
    // The permitted set outlives the change of user (PR_SET_KEEPCAPS); the effective set is empty after
    // it until capset below.
    if (asRoot && (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || ::setgroups(0, nullptr) != 0 ||
                   ::setresgid(kLookerGid, kLookerGid, kLookerGid) != 0 ||
                   ::setresuid(kLookerUid, kLookerUid, kLookerUid) != 0))
        return false;
    __user_cap_data_struct keep[_LINUX_CAPABILITY_U32S_3]{};
    for (const int capability : kKept) {
        const auto index = CAP_TO_INDEX(capability);
        const auto mask = CAP_TO_MASK(capability);
        // Only what it held in effect: a looker started by a caller acting as another user sees what
        // that user may see, and no more.
        keep[index].permitted |= data[index].effective & mask;
        keep[index].effective |= data[index].effective & mask;
    }
    if (::syscall(SYS_capset, &header, keep) != 0 || ::prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) != 0 ||
        ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return false;
    if (!asRoot)
        return true;
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    return ::getresuid(&ruid, &euid, &suid) == 0 && ::getresgid(&rgid, &egid, &sgid) == 0 && ruid == kLookerUid &&
           euid == kLookerUid && suid == kLookerUid && rgid == kLookerGid && egid == kLookerGid &&
           sgid == kLookerGid && ::getgroups(0, nullptr) == 0;
}

// The calls a look makes once its files are open, and nothing else (see above).
bool loadFilter()
{
    const scmp_filter_ctx filter = ::seccomp_init(SCMP_ACT_KILL_PROCESS);
    if (filter == nullptr)
        return false;
    bool built = ::seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS) == 0;
    for (const int call : {SCMP_SYS(read), SCMP_SYS(pread64), SCMP_SYS(close), SCMP_SYS(readlink), SCMP_SYS(readlinkat),
                           SCMP_SYS(newfstatat), SCMP_SYS(fstat), SCMP_SYS(statx), SCMP_SYS(statfs),
                           SCMP_SYS(fstatfs), SCMP_SYS(pidfd_open), SCMP_SYS(brk), SCMP_SYS(munmap),
                           SCMP_SYS(exit), SCMP_SYS(exit_group)})
        built = built && ::seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0) == 0;
    // write's descriptor (its first argument) is standard output; mmap's and mprotect's protection (their
    // third) is never executable.
    const scmp_arg_cmp toAnswer{0, SCMP_CMP_EQ, STDOUT_FILENO, 0};
    const scmp_arg_cmp notExecutable{2, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0};
    built = built && ::seccomp_rule_add_array(filter, SCMP_ACT_ALLOW, SCMP_SYS(write), 1, &toAnswer) == 0 &&
            ::seccomp_rule_add_array(filter, SCMP_ACT_ALLOW, SCMP_SYS(mmap), 1, &notExecutable) == 0 &&
            ::seccomp_rule_add_array(filter, SCMP_ACT_ALLOW, SCMP_SYS(mprotect), 1, &notExecutable) == 0;
    const bool loaded = built && ::seccomp_load(filter) == 0;
    ::seccomp_release(filter);
    return loaded;
}

}  // namespace

Contained dropPrivileges(pid_t caller)
{
    if (!dropAll())
        return Contained::NotDropped;
    // Ends with its caller; one that was gone before this was set is followed now.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || ::getppid() != caller)
        return Contained::NotDropped;
    return Contained::Yes;
}

Contained filterCalls()
{
    return loadFilter() ? Contained::Yes : Contained::NotConfined;
}

}  // namespace platform::security::looker
