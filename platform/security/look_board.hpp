#pragma once
// The board of looks (peer_looks.hpp): every look waiting for its start, running, or ended and kept a
// while, and the bounds of each user's looks. Internal to the looks; every member under `mutex`.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/dispatch/clock.hpp"
#include "platform/dispatch/queue.hpp"
#include "platform/security/look_child.hpp"
#include "platform/security/process_look.hpp"
#include "platform/xpc/audit_token.hpp"

namespace platform::security::detail {

class PendingLook;

// A look at one process (pid and version): waiting for its start, running, then ended and kept a
// while. A fresh one is shared with nobody while it runs.
struct LookEntry {
    enum class State { Waiting, Running, Ended };

    pid_t pid = 0;
    std::uint32_t pidversion = 0;
    uid_t uid = 0;       // the peer's effective user, whose bounds it counts in
    bool fresh = false;  // an admitted peer's look again
    bool rated = false;  // it took a turn in its user's rate
    State state = State::Waiting;
    bool overdue = false;                               // running past its deadline
    std::shared_ptr<LookChild> child;                   // while it runs
    std::vector<std::shared_ptr<PendingLook>> waiting;  // until it ended
    std::shared_ptr<const ProcessLook> look;            // once ended

    bool names(const xpc::AuditToken& token) const { return pid == token.pid() && pidversion == token.pidversion(); }
};

class LookBoard {
public:
    std::mutex mutex;
    std::vector<std::shared_ptr<LookEntry>> entries;  // in the order they were asked for
    // Where looks start and their deadlines run: root's apart, never behind users'.
    const std::shared_ptr<dispatch::Queue> usersQueue = dispatch::Queue::createSerial("security.looks");
    const std::shared_ptr<dispatch::Queue> rootQueue = dispatch::Queue::createSerial("security.looks.root");

    const std::shared_ptr<dispatch::Queue>& queueFor(uid_t uid) const { return uid == 0 ? rootQueue : usersQueue; }
    // The answer of a look that no memory could be had for: made beforehand.
    const std::shared_ptr<const ProcessLook> unlookedForMemory = std::make_shared<const ProcessLook>();

    // Drops the ended looks past what they still answer for, then the oldest answered ones beyond
    // kMaxEndedAnswered and unanswered ones beyond kMaxUnanswered; and the rates that are full again.
    void pruneLocked(dispatch::Time now);
    // The look at `token`'s process that an asker may share: one waiting or running (not a fresh one
    // running) comes first, then the newest that ended.
    std::shared_ptr<LookEntry> findLocked(const xpc::AuditToken& token) const;
    // Whether a look of `uid` may start; else the bound it meets. A `rated` look meets the counts of
    // looks under way, takes a turn in its user's rate (and `wait` is how long it waits in line for it)
    // and is barred while a look of its user runs past its deadline; one that is not (an admitted peer's
    // look again, one at a time per peer) meets none.
    const char* boundLocked(uid_t uid, dispatch::Time now, dispatch::Duration& wait, bool rated);
    // A rated look of `uid` that waited in line did not start: its turn in the rate goes back.
    void refundLocked(uid_t uid);
    // Whether an ended look still answers at `now`.
    static bool stillAnswers(const ProcessLook& look, dispatch::Time now);

private:
    // A user's looks that may start: kLookBurstPerUser at most, kLooksPerSecondPerUser more each second.
    struct Rate {
        double tokens;
        dispatch::Time at;
    };
    static double refilled(const Rate& rate, dispatch::Time now);

    std::unordered_map<uid_t, Rate> rates_;
};

// The board (never destroyed: looks may still end while the process exits).
LookBoard& lookBoard();

}  // namespace platform::security::detail
