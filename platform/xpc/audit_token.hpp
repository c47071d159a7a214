#pragma once
// Who is at the other end of a local socket, as the platform's audit token says it: eight 32-bit
// words, filled from the kernel's peer credentials (SO_PEERCRED, SO_PEERPIDFD), never from anything the
// peer sends. The process's version stands in for the platform's pid version, so a token names one
// process instance: a later process that reuses the pid has another version.
//
// A process's version is the inode number of its process descriptor (pidfs, Linux 6.9 on), which the
// kernel draws from a counter of its own for every process it makes (its low 32 bits). It is read from
// a process descriptor alone, without the process's memory map that its stat line (and so its start
// time) takes to be read: a process that ends during such a read leaves its reader to tear that memory
// down. Where the kernel has no pidfs, no process has a version, and no token can be made.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>

namespace platform::xpc {

struct AuditToken {
    // auid, euid, egid, ruid, rgid, pid, asid, pidversion; in host byte order, as the platform keeps it.
    std::array<std::uint32_t, 8> val{};

    std::uint32_t auid() const { return val[0]; }
    uid_t euid() const { return val[1]; }
    gid_t egid() const { return val[2]; }
    uid_t ruid() const { return val[3]; }
    gid_t rgid() const { return val[4]; }
    pid_t pid() const { return static_cast<pid_t>(val[5]); }
    std::uint32_t asid() const { return val[6]; }
    std::uint32_t pidversion() const { return val[7]; }

    // The 32 bytes of the token, as the code-signing calls take it.
    static constexpr std::size_t kSize = 32;
    std::array<std::uint8_t, kSize> bytes() const;
    static AuditToken fromBytes(const std::uint8_t* bytes);

    friend bool operator==(const AuditToken&, const AuditToken&) = default;
};

// The token of the peer of the connected local socket `fd` (asid 0). Nullopt with errno set when the
// kernel has no credentials for it or the peer has already gone.
std::optional<AuditToken> peerAuditToken(int fd);

// What the kernel's stat line of process `pid`'s main task says of it (/proc/<pid>/task/<pid>/stat, the
// task's own file: the process's sums the times of all its threads, a walk over every thread at each
// read). The kernel writes it from what it keeps about the task, without waiting for the process; the
// read allocates nothing, so that a child forked from a threaded program may make it. It takes the
// process's memory map (see above): the looker's to read (security/process_image.hpp).
struct ProcessStat {
    std::uint64_t startTime = 0;   // clock ticks since boot
    std::uint64_t flags = 0;       // PF_* of the kernel's sched.h, set at exec and fork
    std::uint64_t virtualSize = 0; // bytes of its address space
    // Where its current exec's code and the top of its stack lie; 0 (or 1) where this process may not
    // see them (another user's process it may not trace).
    std::uint64_t codeAt = 0;
    std::uint64_t stackAt = 0;
};
// Nullopt when there is no such process.
std::optional<ProcessStat> processStat(pid_t pid);
// The same, read afresh from `fd`, that file opened before (by a reader that may open no file then).
std::optional<ProcessStat> processStatFrom(int fd);

// The version of process `pid` (see above); nullopt when there is no such process or the kernel gives
// processes none. Takes no memory map; allocates nothing.
std::optional<std::uint32_t> processVersion(pid_t pid);
// The version of the process that the process descriptor `pidfd` names.
std::optional<std::uint32_t> processVersionOf(int pidfd);
// Whether the process `token` names still runs: its pid's version is the token's pid version.
bool isRunning(const AuditToken& token);

}  // namespace platform::xpc
