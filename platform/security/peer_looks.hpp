#pragma once
// Looks at other processes (process_look.hpp), each by a looker of its own (looker_program.hpp,
// look_child.hpp) that is killed at its deadline, so that a process that makes its look wait keeps
// nobody else waiting: a listener asks for one per admission (xpc/listener.hpp), and an admitted
// peer's witness takes one again while it speaks (peer_witness.hpp).
//
// One look at a process (pid and version) at a time serves everyone who asks for it while it waits
// for its start or runs. Once it ended it answers again only where nothing could have changed that it
// judged: a process whose look went unanswered is answered so at once for kUnansweredMemory, and one
// whose program link could not be read is answered so for kLookReuse while it runs the same program.
// A look that read a process's mappings is not taken again for a later asker: they may have changed
// since, and nothing that this process may read of the peer could tell (the kernel's counts of them
// take the peer's memory map to read, process_image.hpp). A look waits in line until its spawn
// (root's looks in a line of their own, never behind users'); one that nobody waits for any more when
// its turn comes does not start, and says nothing of its process. A look that started is kept once
// its askers leave, and its answer serves the next asker. A look's deadline runs from its start. A look
// that fails for its looker's own reasons has the looker checked again (looker_program.hpp), and runs
// once more, by the same deadline, where another was taken and that deadline has not passed. One
// killed at its deadline while the file its looker ran differs from what the looker's check saw is
// such a failure: it says nothing of the process (NotLooked), which is not remembered as unanswered.
//
// Looks of a user (the peer's effective uid) are bounded: kLookBurstPerUser may start at once, then
// kLooksPerSecondPerUser a second; one beyond that waits in line for its turn in the rate (at most
// kLookLinePerUser of the rate's time), and one that would wait longer is not looked at. At most
// kMaxLooksPerUser of a user wait or run, and none of a new peer's starts while one of the user's
// looks runs past its deadline (a looker that its kill cannot end at once: a wait in the kernel that
// not even a fatal signal ends, such as one on a FUSE server of the user's that never answers); users'
// looks in all at most kMaxLooks. An admitted peer's look again meets none of these bounds: its
// witness asks for one at a time, so such looks are no more than the admitted peers, and a user whose
// programs fill its looks cannot keep its admitted peers from being looked at (they count among the
// user's looks under way all the same). An asker beyond a bound shares a look under way for its
// process or is answered NotLooked with the bound it met. root's looks meet no bound but the per-user
// count. An ended look's memory keeps at most kMaxEndedAnswered answered looks (the oldest goes first)
// and every unanswered one for its kUnansweredMemory: the bounds above let no more than kMaxUnanswered
// go unanswered within it. Callable on any thread.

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
// How long an ended look whose program link could not be read still answers for the same program.
inline constexpr std::chrono::milliseconds kLookReuse{250};
// How long a process whose look went unanswered is answered Unanswered without another look.
inline constexpr std::chrono::seconds kUnansweredMemory{30};
// Looks of one user (but root) that may start at once, then how many more a second, and how long of the
// rate's time a look may wait in line for its turn. A program that dials as fast as it can shares the
// look that waits in line for its process: it takes a turn of its user's rate at a time, not a look per
// dial, and its user's other programs take theirs beside it.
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

// Asks for a look at the process `token` names, whose program the asker saw as `image` (programOf);
// `done` runs once,
// on the platform's I/O loop. This process itself is looked at on this module's queue, without a looker.
std::shared_ptr<LookRequest> requestLook(const xpc::AuditToken& token, const ProcessImage& image, LookDone done);

// Whether the look at the process `token` names went unanswered within kUnansweredMemory.
bool wentUnanswered(const xpc::AuditToken& token);

// A look at the process `token` names, waited for; never on the I/O loop. A fresh one (where the
// process may have changed since the last) is never shared with another asker while it runs. `why`
// (when given) says why a look says nothing of the process, as for requestLook.
std::shared_ptr<const ProcessLook> lookAt(const xpc::AuditToken& token, bool fresh, std::string* why = nullptr);

}  // namespace platform::security
