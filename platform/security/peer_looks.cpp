#include "platform/security/peer_looks.hpp"

#include <unistd.h>

#include <asio/post.hpp>

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/dispatch/io_context.hpp"
#include "platform/dispatch/queue.hpp"
#include "platform/dispatch/semaphore.hpp"
#include "platform/dispatch/timer.hpp"
#include "platform/runtime/layout.hpp"
#include "platform/security/look_board.hpp"
#include "platform/security/look_child.hpp"

namespace platform::security {

namespace detail {

// One asker's wait for a look: answered once, on the I/O loop, unless it left first.
class PendingLook : public LookRequest, public std::enable_shared_from_this<PendingLook> {
public:
    explicit PendingLook(LookDone done) : done_(std::move(done)) {}

    void cancel() override;

    // Runs the asker's block with `look` on the I/O loop, unless it was cancelled.
    void answer(std::shared_ptr<const ProcessLook> look, const char* why)
    {
        asio::post(dispatch::ioContext(), [self = shared_from_this(), look = std::move(look), why] {
            LookDone done;
            {
                std::lock_guard lock(self->mutex_);
                done = std::exchange(self->done_, nullptr);
            }
            if (done)
                done(look, why);
        });
    }

    std::weak_ptr<LookEntry> entry;  // under the board's lock

private:
    std::mutex mutex_;
    LookDone done_;
};

}  // namespace detail

namespace {

using detail::LookBoard;
using detail::LookEntry;
using detail::lookBoard;
using detail::PendingLook;

constexpr const char* kDidNotAnswerLately = "a look at its process did not answer lately";
constexpr const char* kNoMemory = "no memory for its look";

// `why` kept for the process's life, as an asker's log line takes it: the reasons a look could not start
// are few (none names the peer), and each is kept once; past kMaxReasons, a general one stands in.
const char* lasting(const std::string& why)
{
    constexpr std::size_t kMaxReasons = 64;
    static std::mutex mutex;
    static auto* const reasons = new std::vector<std::unique_ptr<const std::string>>;  // never destroyed
    std::lock_guard lock(mutex);
    for (const auto& r : *reasons)
        if (*r == why)
            return r->c_str();
    if (reasons->size() >= kMaxReasons)
        return "no look at its process could be started";
    reasons->push_back(std::make_unique<const std::string>(why));
    return reasons->back()->c_str();
}

std::shared_ptr<const ProcessLook> unlooked(ProcessLook::Outcome outcome)
{
    auto look = std::make_shared<ProcessLook>();
    look->outcome = outcome;
    look->at = dispatch::now();
    return look;
}

// The look of `entry` ended with `look` (on the I/O loop, or on its queue).
void lookEnded(const std::shared_ptr<LookEntry>& entry, std::shared_ptr<const ProcessLook> look, const char* why)
{
    auto& b = lookBoard();
    std::vector<std::shared_ptr<PendingLook>> waiting;
    {
        std::lock_guard lock(b.mutex);
        entry->state = LookEntry::State::Ended;
        entry->overdue = false;
        entry->child.reset();
        waiting = std::exchange(entry->waiting, {});
        // A look that ended by itself, or at its deadline, says something of its process: it is the
        // process's latest.
        if (look->outcome != ProcessLook::Outcome::NotLooked &&
            std::find(b.entries.begin(), b.entries.end(), entry) != b.entries.end()) {
            entry->look = look;
            std::erase_if(b.entries, [&](const auto& e) {
                return e != entry && e->pid == entry->pid && e->pidversion == entry->pidversion &&
                       e->state == LookEntry::State::Ended;
            });
        } else {
            std::erase(b.entries, entry);
        }
    }
    for (const auto& request : waiting) {
        try {
            request->answer(look, why);
        } catch (...) {
            // No memory to hand the answer on: the asker's own deadline ends its wait.
        }
    }
}

// Runs the look of `entry` (already marked running) with the looker kept now, its deadline at
// `deadline`. A look that fails for the looker's own reason has the looker checked again
// (looker_program.hpp), and runs once more where another is kept since and its deadline has not
// passed (one killed at it has none left: the next look runs the other).
void runLook(const std::shared_ptr<LookEntry>& entry, uid_t trustedUid, dispatch::Time deadline, bool again)
{
    auto& b = lookBoard();
    auto spawned = detail::LookChild::spawn(entry->pid, trustedUid);
    if (!spawned.child) {
        if (spawned.lookerFailed && !again && lookerProgram()->lookFailed(*spawned.looker, spawned.why))
            return runLook(entry, trustedUid, deadline, true);
        lookEnded(entry, unlooked(ProcessLook::Outcome::NotLooked), lasting(spawned.why));
        return;
    }
    {
        std::lock_guard lock(b.mutex);
        entry->child = spawned.child;
    }
    const auto& queue = b.queueFor(entry->uid);
    spawned.child->watch(
        queue, deadline,
        [entry] {
            std::lock_guard lock(lookBoard().mutex);
            entry->overdue = entry->state == LookEntry::State::Running;
        },
        [entry, trustedUid, deadline, again, looker = spawned.looker, stamp = spawned.stamp, queue](
            ProcessLook look, std::string why, bool lookerFailed) {
            try {
                auto ended = std::make_shared<const ProcessLook>(std::move(look));
                // A looker whose file changed since its check answered as it is now: no longer in doubt.
                // Queued ahead of any look its answer lets start.
                if (why.empty() && !(stamp == looker->checked))
                    queue->async([looker, stamp] { lookerProgram()->lookAnswered(*looker, stamp); });
                if (!lookerFailed || again) {
                    lookEnded(entry, std::move(ended), why.empty() ? nullptr : lasting(why));
                    return;
                }
                // Checked again on the looks' queue, not on the I/O loop: it opens files.
                queue->async([entry, trustedUid, deadline, looker, ended = std::move(ended), why = std::move(why)] {
                    try {
                        if (lookerProgram()->lookFailed(*looker, why) && dispatch::now() < deadline)
                            runLook(entry, trustedUid, deadline, true);
                        else
                            lookEnded(entry, ended, lasting(why));
                    } catch (...) {
                        lookEnded(entry, lookBoard().unlookedForMemory, kNoMemory);
                    }
                });
            } catch (...) {
                lookEnded(entry, lookBoard().unlookedForMemory, kNoMemory);
            }
        });
}

// Starts the look of `entry` in its turn, on its queue, unless nobody waits for it any more.
void startLook(const std::shared_ptr<LookEntry>& entry, uid_t trustedUid)
{
    auto& b = lookBoard();
    {
        std::lock_guard lock(b.mutex);
        if (entry->waiting.empty())
            return;  // its askers left while it waited in line: it was taken off the board, and refunded
        entry->state = LookEntry::State::Running;
    }
    // The deadline runs from before the spawn: the look's start, whatever the spawn takes.
    const auto deadline = dispatch::time(kLookDeadline);
    try {
        runLook(entry, trustedUid, deadline, false);
    } catch (...) {
        // No memory to start it or watch it: it ends at once, rather than count as running for good (a
        // looker started and not watched is killed as its last holder lets go of it).
        lookEnded(entry, b.unlookedForMemory, kNoMemory);
    }
}


// Asks for a look (see requestLook); `image` is the exec the asker saw, to which an ended look may answer
// again, or null for a fresh look.
std::shared_ptr<LookRequest> ask(const xpc::AuditToken& token, const ProcessImage* image, LookDone done)
{
    auto& b = lookBoard();
    auto request = std::make_shared<PendingLook>(std::move(done));
    const uid_t trustedUid = runtime::layout()->trustedUid;
    if (token.pid() == ::getpid()) {
        // This process cannot hold its own look up.
        b.rootQueue->async([request, pid = token.pid(), trustedUid] {
            request->answer(std::make_shared<const ProcessLook>(lookHere(pid, trustedUid)), nullptr);
        });
        return request;
    }
    std::shared_ptr<LookEntry> entry;
    const char* bound = nullptr;
    dispatch::Duration wait{};
    {
        std::lock_guard lock(b.mutex);
        const auto now = dispatch::now();
        b.pruneLocked(now);
        if (auto found = image ? b.findLocked(token) : nullptr) {
            if (found->state != LookEntry::State::Ended) {
                // Waiting or running: it answers this asker too.
                found->waiting.push_back(request);
                request->entry = found;
                return request;
            }
            const auto& look = *found->look;
            using Outcome = ProcessLook::Outcome;
            // A program link that could not be read stays so while the process runs that program. What a
            // look read of a process's mappings may have changed since, and nothing this process may read
            // could tell: a peer whose look ended is looked at again.
            const bool same = look.image.sameProgram(*image) &&
                              (look.outcome == Outcome::Hidden || look.outcome == Outcome::Unreadable);
            if (look.outcome == Outcome::Unanswered || same) {
                request->answer(found->look, look.outcome == Outcome::Unanswered ? kDidNotAnswerLately : nullptr);
                return request;
            }
        }
        bound = b.boundLocked(token.euid(), now, wait, /*rated=*/image != nullptr);
        if (!bound) {
            entry = std::make_shared<LookEntry>();
            entry->pid = token.pid();
            entry->pidversion = token.pidversion();
            entry->uid = token.euid();
            entry->fresh = image == nullptr;
            entry->rated = image != nullptr;
            entry->waiting.push_back(request);
            request->entry = entry;
            b.entries.push_back(entry);
        }
    }
    if (bound) {
        request->answer(unlooked(ProcessLook::Outcome::NotLooked), bound);
        return request;
    }
    auto start = [entry, trustedUid] { startLook(entry, trustedUid); };
    if (wait > dispatch::Duration::zero())
        dispatch::after(wait, b.queueFor(entry->uid), std::move(start));
    else
        b.queueFor(entry->uid)->async(std::move(start));
    return request;
}

}  // namespace

void detail::PendingLook::cancel()
{
    {
        std::lock_guard lock(mutex_);
        done_ = nullptr;
    }
    auto& b = lookBoard();
    std::lock_guard lock(b.mutex);
    auto e = entry.lock();
    if (!e || e->state == LookEntry::State::Ended)
        return;
    std::erase(e->waiting, shared_from_this());
    // One that runs is kept: its answer serves the next asker. One that waits in line never starts, and
    // its turn in the rate goes back at once: a peer that hangs up as soon as it said its hello costs
    // its user's other programs nothing.
    if (e->state == LookEntry::State::Waiting && e->waiting.empty()) {
        std::erase(b.entries, e);
        if (e->rated)
            b.refundLocked(e->uid);
        e->rated = false;
    }
}

std::shared_ptr<LookRequest> requestLook(const xpc::AuditToken& token, const ProcessImage& image, LookDone done)
{
    return ask(token, &image, std::move(done));
}

bool wentUnanswered(const xpc::AuditToken& token)
{
    auto& b = lookBoard();
    std::lock_guard lock(b.mutex);
    b.pruneLocked(dispatch::now());
    for (const auto& e : b.entries)
        if (e->names(token) && e->state == LookEntry::State::Ended &&
            e->look->outcome == ProcessLook::Outcome::Unanswered)
            return true;
    return false;
}

std::shared_ptr<const ProcessLook> lookAt(const xpc::AuditToken& token, bool fresh, std::string* why)
{
    // This process cannot hold its own look up: it is looked at here and now, with nothing to wait for.
    if (token.pid() == ::getpid())
        return std::make_shared<const ProcessLook>(lookHere(token.pid(), runtime::layout()->trustedUid));
    std::optional<ProcessImage> image;
    if (!fresh && !(image = programOf(token.pid())))
        return unlooked(ProcessLook::Outcome::Gone);
    struct Wait {
        dispatch::Semaphore ended;
        std::mutex mutex;
        std::shared_ptr<const ProcessLook> look;
        const char* why = nullptr;
    };
    auto wait = std::make_shared<Wait>();
    auto request = ask(token, image ? &*image : nullptr, [wait](std::shared_ptr<const ProcessLook> look, const char* why) {
        {
            std::lock_guard lock(wait->mutex);
            wait->look = std::move(look);
            wait->why = why;
        }
        wait->ended.signal();
    });
    // The look ends by its deadline, killed if need be; a looker that even its kill cannot end is not
    // waited for much longer.
    if (!wait->ended.wait(dispatch::time(kLookDeadline + std::chrono::seconds(1)))) {
        request->cancel();
        if (why)
            *why = "a look at its process did not answer within its deadline";
        return unlooked(ProcessLook::Outcome::Unanswered);
    }
    std::lock_guard lock(wait->mutex);
    if (why && wait->why)
        *why = wait->why;
    return wait->look;
}

}  // namespace platform::security
