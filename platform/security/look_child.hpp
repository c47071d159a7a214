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

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/clock.hpp"
#include "platform/dispatch/queue.hpp"
#include "platform/security/looker_program.hpp"
#include "platform/security/process_look.hpp"

namespace platform::security::detail {

class LookChild {
public:
    // `lookerFailed`: the look failed for the looker's own reason (it ended without an answer, its
    // answer is no look of this version, or it was killed at its deadline while the file it ran
    // differed from what the check saw), not for the process looked at nor this one's.
    using Ended = std::function<void(ProcessLook, std::string why, bool lookerFailed)>;

    // A spawn: the look under way, or why none could be started.
    struct Spawn {
        std::shared_ptr<LookChild> child;
        std::shared_ptr<const HeldLooker> looker;  // the looker it ran, or could not start
        FileStamp stamp;                           // what that looker's file was as it was run
        std::string why;
        bool lookerFailed = false;  // no child: the looker's file could not be run
    };

    virtual ~LookChild() = default;

    // Spawns the looker this process keeps for a look at `target` (judging root's code against
    // `trustedUid`).
    static Spawn spawn(pid_t target, uid_t trustedUid);

    // Watches for the looker's end and kills it at `deadline`, from `queue`; `overdue` runs there when
    // even its kill has not ended it kKillGrace later (a wait in the kernel that not even a fatal signal
    // ends). `ended` runs once, on the I/O loop (or the queue), with what the look found: its findings;
    // Unanswered where it was killed at its deadline (NotLooked, the looker's failure, where the file
    // it ran had changed since it was checked); NotLooked, and why, where it failed otherwise.
    // Never throws: a watch that cannot be set up kills the looker and ends the look.
    virtual void watch(const std::shared_ptr<dispatch::Queue>& queue, dispatch::Time deadline,
                       std::function<void()> overdue, Ended ended) = 0;
};

// How long a killed looker may take to be seen ending before it counts as running past its deadline.
inline constexpr std::chrono::seconds kKillGrace{1};

// A looker started from the descriptor `looker` for a look at `target`: its pid and the read end
// (non-blocking) of the pipe its answer comes on; pid -1 where none could be started, and then `why`.
struct StartedLooker {
    pid_t pid = -1;
    xpc::detail::UniqueFd answer;
    std::string why;
    bool lookerFailed = false;  // the looker's file could not be run (not: no process, no pipe)
};
StartedLooker startLooker(int looker, pid_t target, uid_t trustedUid);

// Why the looker that ended as `info` says gave no look; its answer, when it exited 0, read from
// `answer` into `raw`. Empty where `raw` holds a whole look of this version.
std::string lookerProblem(const siginfo_t& info, int answer, RawLook& raw);

}  // namespace platform::security::detail
