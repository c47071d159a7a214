#pragma once
// One look under way in a looker (looker_program.hpp), from its spawn to its end. Internal to the
// looks (peer_looks.hpp).
//
// The looker is started with posix_spawn: the spawn borrows this process's memory until the looker
// runs its own program, so it copies none of it (no page tables copied, nothing of this process made
// copy-on-write), and a look costs this process a spawn, a pipe and a process descriptor (some 0.2 ms
// of its CPU; the look itself takes about a millisecond). It runs from the descriptor its looker
// program keeps, with no descriptor of this process's but its pipe and nothing of its environment. It
// dies with the thread that spawned it (the looks' queues, whose threads live as long as the process).
//
// One reaper learns that a looker ended: the platform's I/O loop watches its process descriptor and
// collects it without waiting. A looker whose end cannot be watched (no memory for the watch, a pidfd
// that could not be had) is killed at once and its look fails; it is collected, without waiting, at
// the reaper's next turn (the next spawn or end). A looker is signalled only through its process
// descriptor, and each descriptor has one owner.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/clock.hpp"
#include "platform/dispatch/queue.hpp"
#include "platform/security/process_look.hpp"

namespace platform::security::detail {

class LookChild {
public:
    using Ended = std::function<void(ProcessLook, const char* why)>;

    virtual ~LookChild() = default;

    // Spawns the looker for a look at `target` (judging root's code against `trustedUid`); null when
    // none could be started, and then `why` says why.
    static std::shared_ptr<LookChild> spawn(pid_t target, uid_t trustedUid, std::string& why);

    // Watches for the looker's end and kills it at `deadline`, from `queue`; `overdue` runs there when
    // even its kill has not ended it kKillGrace later (a wait in the kernel that not even a fatal signal
    // ends). `ended` runs once, on the I/O loop (or the queue), with what the look found: its findings;
    // Unanswered where it was killed at its deadline; NotLooked, and why, where it failed otherwise.
    virtual void watch(const std::shared_ptr<dispatch::Queue>& queue, dispatch::Time deadline,
                       std::function<void()> overdue, Ended ended) = 0;
};

// How long a killed looker may take to be seen ending before it counts as running past its deadline.
inline constexpr std::chrono::seconds kKillGrace{1};

}  // namespace platform::security::detail
