#pragma once
// Looks at other processes (process_look.hpp), each by a program of its own that is killed at its
// deadline, so that a process that makes its look wait keeps nobody else waiting: a listener asks for
// one per admission (xpc/listener.hpp), and an admitted peer's witness takes one when its mappings may
// have changed (peer_witness.hpp).
//
// The looker (looker/main.cpp, the program crvn-looker) is started with posix_spawn for each look:
// the spawn borrows this process's memory until the looker runs its own program, so it copies none of
// it (no page tables copied, nothing of this process made copy-on-write), and a look costs this process
// a spawn, a pipe and a process descriptor (some 0.2 ms of its CPU; the look itself takes about a
// millisecond). It is found beside this process's own program file, where it is installed with it, else
// where the build made it (CRVN_LOOKER_PATH); it must be writable by its owner alone, and belong to root,
// to this process's user or to the owner of this process's program. The platform's I/O loop watches a
// looker's end through its process descriptor, never waits for it, and signals it only through that
// descriptor.
//
// One look at a process (pid and start time) at a time serves everyone who asks for it; one that ended
// within kLookReuse answers again for the same exec while the process's stamp (process_look.hpp) is as
// that look saw it, so that a peer dialling as fast as it can costs a look per interval, not per dial;
// a process whose look went unanswered is answered so at once for kUnansweredMemory. A look waits in
// line until its spawn (root's looks in a line of their own, never behind users'); one that nobody
// waits for any more when its turn comes does not start, and says nothing of its process. A look that
// started is kept once its askers leave, and its answer serves the next asker. A look's deadline runs
// from its start.
//
// Looks of a user (the peer's effective uid) are bounded: kLookBurstPerUser may start at once, then
// kLooksPerSecondPerUser a second; one beyond that waits in line for its turn in the rate (at most
// kLookLinePerUser of the rate's time), and one that would wait longer is not looked at. At most
// kMaxLooksPerUser of a user wait or run, and none starts while one of the user's looks runs past its
// deadline (a looker that its kill cannot end at once: a wait in the kernel that not even a fatal signal
// ends); users' looks in all at most kMaxLooks. An asker beyond a bound shares a look under way for its
// process or is answered NotLooked with the bound it met. root's looks meet no bound but the per-user
// count. An ended look's memory keeps at most kMaxEndedAnswered answered looks (the oldest goes first)
// and every unanswered one for its kUnansweredMemory: the bounds above let no more than kMaxUnanswered go
// unanswered within it. Callable on any thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/security/process_look.hpp"
#include "platform/xpc/audit_token.hpp"

namespace platform::security {

// How long a look may take from its start (by the platform clock); a process that keeps it waiting longer
// is answered Unanswered. A look that nothing holds up takes milliseconds.
inline constexpr std::chrono::seconds kLookDeadline{2};
// How long an ended look still answers for the same exec of the same process.
inline constexpr std::chrono::milliseconds kLookReuse{250};
// How long a process whose look went unanswered is answered Unanswered without another look.
inline constexpr std::chrono::seconds kUnansweredMemory{30};
// Looks of one user (but root) that may start at once, then how many more a second, and how long of the
// rate's time a look may wait in line for its turn. A program looked at once per kLookReuse at most
// takes 4 a second: the rate leaves room for a few such beside the user's application.
inline constexpr std::size_t kLookBurstPerUser = 16;
inline constexpr std::size_t kLooksPerSecondPerUser = 16;
inline constexpr std::chrono::milliseconds kLookLinePerUser{500};
// Looks of one user waiting for their start or running, at most; and of all users but root.
inline constexpr std::size_t kMaxLooksPerUser = 32;
inline constexpr std::size_t kMaxLooks = 128;
// Ended looks kept for reuse, at most; unanswered ones kept for their memory, at most: as many as the
// bounds above let end unanswered within kUnansweredMemory.
inline constexpr std::size_t kMaxEndedAnswered = 64;
inline constexpr std::size_t kMaxUnanswered = kMaxLooks * (kUnansweredMemory / kLookDeadline + 1);

class LookRequest {
public:
    virtual ~LookRequest() = default;
    // The asker no longer waits: its block will not run (unless it runs already).
    virtual void cancel() = 0;
};

// The look (never null) and, where it says nothing of the process (not answered), why, for a log line.
using LookDone = std::function<void(std::shared_ptr<const ProcessLook>, const char* why)>;

// Asks for a look at the process `token` names, whose exec the asker saw as `image`; `done` runs once,
// on the platform's I/O loop. This process itself is looked at on this module's queue, without a looker.
std::shared_ptr<LookRequest> requestLook(const xpc::AuditToken& token, const ProcessImage& image, LookDone done);

// Whether the look at the process `token` names went unanswered within kUnansweredMemory.
bool wentUnanswered(const xpc::AuditToken& token);

// A look at the process `token` names, waited for; never on the I/O loop. A fresh one (where the
// process may have changed since the last) is never shared with another asker while it runs.
std::shared_ptr<const ProcessLook> lookAt(const xpc::AuditToken& token, bool fresh);

namespace detail {

// Tests: how many lookers run now, and how many ever started.
std::size_t looksUnderWayForTests();
std::size_t looksStartedForTests();
// Tests: from now on looks run `program` instead of the looker (with the looker's arguments); empty
// goes back to the looker.
void useLookerForTests(std::string program);

}  // namespace detail

}  // namespace platform::security
