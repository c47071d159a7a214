#pragma once
// Looks at other processes (process_look.hpp), each in a child process of its own that is killed at
// its deadline, so that a process that makes its look wait keeps nobody else waiting: a listener asks
// for one per admission (xpc/listener.hpp), code identity waits for one of a service this process
// dialled (code_identity.hpp), and an admitted peer's witness takes one when its mappings may have
// changed (peer_witness.hpp).
//
// A child is forked from a serial queue of this module's (the fork copies nothing of the peer and
// waits for nobody), does the look's system calls and nothing else, and ends; the platform's I/O loop
// watches its end through a process descriptor. One look at a process at a time serves everyone who
// asks for it; one that ended within kLookReuse answers again for the same exec while the process's
// stamp (process_look.hpp) is as that look saw it, so that a peer dialling as fast as it can costs a
// look per interval, not per dial; and a process whose look went
// unanswered is answered so at once for kUnansweredMemory. A look that nobody waits for any more is
// killed. What a look costs while it runs: a child process, its process descriptor and a page of
// memory shared with it; a child that its kill cannot end (a wait in the kernel that not even a fatal
// signal ends) keeps them until it ends, and ends itself once its alarm comes if this process is gone.
// Callable on any thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "platform/security/process_look.hpp"
#include "platform/xpc/audit_token.hpp"

namespace platform::security {

// How long a look may take from when it was asked for (by the platform clock); a process that keeps it
// waiting longer is answered Unanswered. A look that nothing holds up takes milliseconds.
inline constexpr std::chrono::seconds kLookDeadline{2};
// How long an ended look still answers for the same exec of the same process.
inline constexpr std::chrono::milliseconds kLookReuse{250};
// How long a process whose look went unanswered is answered Unanswered without another look.
inline constexpr std::chrono::seconds kUnansweredMemory{30};

class LookRequest {
public:
    virtual ~LookRequest() = default;
    // The asker no longer waits: its block will not run (unless it runs already).
    virtual void cancel() = 0;
};

using LookDone = std::function<void(std::shared_ptr<const ProcessLook>)>;

// Asks for a look at the process `token` names, whose exec the asker saw as `image`; `done` runs once,
// on the platform's I/O loop, with the look (never null). This process itself is looked at on this
// module's queue, without a child.
std::shared_ptr<LookRequest> requestLook(const xpc::AuditToken& token, const ProcessImage& image, LookDone done);

// Whether the look at the process `token` names went unanswered within kUnansweredMemory.
bool wentUnanswered(const xpc::AuditToken& token);

// A look at the process `token` names, waited for; never on the I/O loop. A fresh one (where the
// process may have changed since the last) is never shared with another asker.
std::shared_ptr<const ProcessLook> lookAt(const xpc::AuditToken& token, bool fresh);

namespace detail {

// Tests: how many children look now, and how many ever started.
std::size_t looksUnderWayForTests();
std::size_t looksStartedForTests();
// Tests: from now on the children that look at the processes `pids` wait for their kill instead of
// looking, as one held in the kernel would (an empty list ends that).
void stallLooksForTests(std::vector<pid_t> pids);

}  // namespace detail

}  // namespace platform::security
