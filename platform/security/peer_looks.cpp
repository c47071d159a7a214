#include "platform/security/peer_looks.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "platform/dispatch/io_context.hpp"
#include "platform/dispatch/queue.hpp"
#include "platform/dispatch/semaphore.hpp"
#include "platform/dispatch/timer.hpp"
#include "platform/runtime/layout.hpp"

namespace platform::security {

namespace {

// A child whose parent is gone is killed by nobody: its own alarm ends it (a waiting look included, as
// the alarm's default action is fatal) this long after it began.
constexpr unsigned kChildLifetimeSeconds = 60;
// Ended looks kept for reuse or as unanswered, at most; the oldest goes first.
constexpr std::size_t kMaxEndedLooks = 64;

// Children that look and have not ended yet, and all that ever started, for tests.
std::atomic<std::size_t> looksUnderWay{0};
std::atomic<std::size_t> looksStarted{0};

struct Stalls {
    std::mutex mutex;
    std::vector<pid_t> pids;
};

Stalls& stalls()
{
    static auto* const s = new Stalls;
    return *s;
}

bool stallsForTests(pid_t pid)
{
    auto& s = stalls();
    std::lock_guard lock(s.mutex);
    return std::find(s.pids.begin(), s.pids.end(), pid) != s.pids.end();
}

std::shared_ptr<const ProcessLook> unlooked(ProcessLook::Outcome outcome)
{
    auto look = std::make_shared<ProcessLook>();
    look->outcome = outcome;
    look->at = dispatch::now();
    return look;
}

// What the child does: the look, into the page it shares with its parent, then its end. Only system
// calls and the look's own code, which allocate nothing: another thread of the parent may have held any
// lock when it forked.
[[noreturn]] void runChild(pid_t target, uid_t trustedUid, detail::LookPage& page, bool stall)
{
    struct sigaction fatal {};
    fatal.sa_handler = SIG_DFL;
    ::sigaction(SIGALRM, &fatal, nullptr);
    sigset_t onlyAlarm;
    ::sigfillset(&onlyAlarm);
    ::sigdelset(&onlyAlarm, SIGALRM);
    ::sigprocmask(SIG_SETMASK, &onlyAlarm, nullptr);
    ::alarm(kChildLifetimeSeconds);
    // Nothing of the parent's stays open in it (a peer's socket kept open here would outlive its
    // close), and its memory, the parent's copy, is nobody's to read or dump.
    ::prctl(PR_SET_DUMPABLE, 0);
    ::close_range(0, ~0u, 0);
    if (stall)
        for (;;)
            ::pause();
    detail::look(target, trustedUid, page);
    ::_exit(0);
}

// One look under way in a child process.
class LookChild : public std::enable_shared_from_this<LookChild> {
public:
    // Forks the look at `target`; null when no child could be started.
    static std::shared_ptr<LookChild> start(pid_t target, uid_t trustedUid)
    {
        void* const memory =
            ::mmap(nullptr, sizeof(detail::LookPage), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED)
            return nullptr;
        // Zeroed by the kernel: the result says nothing until the child marks it complete.
        auto* const page = static_cast<detail::LookPage*>(memory);
        const bool stall = stallsForTests(target);
        const auto at = dispatch::now();
        const pid_t pid = ::fork();
        if (pid == 0)
            runChild(target, trustedUid, *page, stall);
        if (pid < 0) {
            ::munmap(memory, sizeof(detail::LookPage));
            return nullptr;
        }
        const int descriptor = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (descriptor < 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            ::munmap(memory, sizeof(detail::LookPage));
            return nullptr;
        }
        return std::shared_ptr<LookChild>(new LookChild(pid, descriptor, page, at));
    }

    ~LookChild()
    {
        if (!watched_)
            ::close(descriptor_);
        ::munmap(page_, sizeof(detail::LookPage));
    }
    LookChild(const LookChild&) = delete;
    LookChild& operator=(const LookChild&) = delete;

    // Watches for the child's end on the I/O loop and kills it at `deadline`, from queue `queue`;
    // `ended` runs once on the I/O loop with what it found.
    void watch(const std::shared_ptr<dispatch::Queue>& queue, dispatch::Time deadline,
               std::function<void(ProcessLook)> ended)
    {
        ended_ = std::move(ended);
        underWay_ = true;
        ++looksUnderWay;
        ++looksStarted;
        deadline_ = dispatch::after(deadline, queue, [weak = weak_from_this()] {
            if (auto self = weak.lock())
                self->kill();
        });
        asio::post(dispatch::ioContext(), [self = shared_from_this()] {
            try {
                self->end_.emplace(dispatch::ioContext(), self->descriptor_);
                self->watched_ = true;
                self->awaitEnd();
            } catch (...) {
                // Without a watch its end cannot be seen: it is killed and waited for here.
                self->kill();
                self->reap(0);
            }
        });
    }

    // Ends the child's look at once (a no-op once it has ended).
    void kill()
    {
        std::lock_guard lock(mutex_);
        if (!reaped_)
            ::kill(pid_, SIGKILL);
    }

private:
    LookChild(pid_t pid, int descriptor, detail::LookPage* page, dispatch::Time at)
        : pid_(pid), descriptor_(descriptor), page_(page), at_(at)
    {
    }

    void awaitEnd()
    {
        end_->async_wait(asio::posix::stream_descriptor::wait_read, [self = shared_from_this()](std::error_code ec) {
            if (!ec) {
                self->reap(WNOHANG);
                return;
            }
            // Its end can no longer be watched: it is ended and waited for here.
            self->kill();
            self->reap(0);
        });
    }

    // On the I/O loop once its process descriptor says it ended (or, with `options` 0, waiting for it).
    void reap(int options)
    {
        int status = 0;
        pid_t reaped;
        do
            reaped = ::waitpid(pid_, &status, options);
        while (reaped < 0 && errno == EINTR);
        if (reaped == 0) {
            awaitEnd();
            return;
        }
        {
            std::lock_guard lock(mutex_);
            reaped_ = true;
        }
        if (std::exchange(underWay_, false))
            --looksUnderWay;
        if (deadline_)
            deadline_->cancel();
        ProcessLook look = reaped == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0
                               ? detail::finding(page_->result, at_)
                               : *unlooked(ProcessLook::Outcome::Unanswered);
        look.at = at_;
        if (end_) {
            std::error_code ignored;
            end_->close(ignored);
        }
        if (auto ended = std::exchange(ended_, nullptr))
            ended(std::move(look));
    }

    const pid_t pid_;
    const int descriptor_;
    detail::LookPage* const page_;
    const dispatch::Time at_;
    std::function<void(ProcessLook)> ended_;
    std::shared_ptr<dispatch::Cancelable> deadline_;
    std::optional<asio::posix::stream_descriptor> end_;  // the I/O loop's
    bool watched_ = false;
    bool underWay_ = false;
    std::mutex mutex_;
    bool reaped_ = false;
};

class PendingLook;

// The looks at one process (pid and start time) under way or ended lately.
struct LookEntry {
    pid_t pid;
    std::uint32_t pidversion;
    dispatch::Time asked;  // its deadline counts from here
    std::shared_ptr<LookChild> child;                 // once started, until it ended
    std::vector<std::shared_ptr<PendingLook>> waiting;  // until it ended
    std::shared_ptr<const ProcessLook> look;     // once ended
    bool abandoned = false;                       // nobody waited for it any more
};

class LookBoard {
public:
    std::mutex mutex;
    std::vector<std::shared_ptr<LookEntry>> entries;  // under way, then ended ones kept a while
    const std::shared_ptr<dispatch::Queue> queue = dispatch::Queue::createSerial("security.looks");

    // Drops the ended looks past what they still answer for, and the oldest beyond kMaxEndedLooks.
    void pruneLocked(dispatch::Time now)
    {
        std::erase_if(entries, [&](const auto& e) { return e->look && !stillAnswers(*e->look, now); });
        std::size_t ended = 0;
        for (auto it = entries.rbegin(); it != entries.rend(); ++it)
            if ((*it)->look && ++ended > kMaxEndedLooks)
                (*it)->abandoned = true;
        std::erase_if(entries, [](const auto& e) { return e->look && e->abandoned; });
    }

    std::shared_ptr<LookEntry> findLocked(const xpc::AuditToken& token)
    {
        for (const auto& e : entries)
            if (e->pid == token.pid() && e->pidversion == token.pidversion())
                return e;
        return nullptr;
    }

    static bool stillAnswers(const ProcessLook& look, dispatch::Time now)
    {
        return look.outcome == ProcessLook::Outcome::Unanswered ? now - look.at < kUnansweredMemory
                                                               : now - look.at < kLookReuse;
    }
};

LookBoard& lookBoard()
{
    // Never destroyed: looks may still end while the process exits.
    static auto* const b = new LookBoard;
    return *b;
}

class PendingLook : public LookRequest, public std::enable_shared_from_this<PendingLook> {
public:
    explicit PendingLook(LookDone done) : done_(std::move(done)) {}

    void cancel() override;

    // Runs the asker's block with `look` on the I/O loop, unless it was cancelled.
    void answer(std::shared_ptr<const ProcessLook> look)
    {
        asio::post(dispatch::ioContext(), [self = shared_from_this(), look = std::move(look)] {
            LookDone done;
            {
                std::lock_guard lock(self->mutex_);
                done = std::exchange(self->done_, nullptr);
            }
            if (done)
                done(look);
        });
    }

    std::weak_ptr<LookEntry> entry;  // under the board's lock

private:
    std::mutex mutex_;
    LookDone done_;
};

// The look of `entry` ended with `look` (on the I/O loop, or on the board's queue when none started).
void lookEnded(const std::shared_ptr<LookEntry>& entry, std::shared_ptr<const ProcessLook> look)
{
    auto& b = lookBoard();
    std::vector<std::shared_ptr<PendingLook>> waiting;
    {
        std::lock_guard lock(b.mutex);
        entry->child.reset();
        waiting = std::exchange(entry->waiting, {});
        // Only a look that ended by itself, or at its deadline, says something of its process.
        const bool kept = !entry->abandoned && look->outcome != ProcessLook::Outcome::NotLooked;
        if (kept)
            entry->look = look;
        else
            std::erase(b.entries, entry);
    }
    for (const auto& request : waiting)
        request->answer(look);
}

// Starts the look of `entry`, on the board's queue.
void startLook(const std::shared_ptr<LookEntry>& entry, uid_t trustedUid)
{
    auto& b = lookBoard();
    auto child = LookChild::start(entry->pid, trustedUid);
    if (!child) {
        lookEnded(entry, unlooked(ProcessLook::Outcome::NotLooked));
        return;
    }
    {
        std::lock_guard lock(b.mutex);
        entry->child = child;
        if (entry->abandoned)
            child->kill();
    }
    child->watch(b.queue, dispatch::time(entry->asked, kLookDeadline),
                 [entry](ProcessLook look) { lookEnded(entry, std::make_shared<const ProcessLook>(std::move(look))); });
}

void PendingLook::cancel()
{
    {
        std::lock_guard lock(mutex_);
        done_ = nullptr;
    }
    auto& b = lookBoard();
    std::lock_guard lock(b.mutex);
    auto e = entry.lock();
    if (!e || e->look)
        return;
    std::erase(e->waiting, shared_from_this());
    if (!e->waiting.empty())
        return;
    // Nobody waits for it: it goes, and what it would have found says nothing of its process.
    e->abandoned = true;
    std::erase(b.entries, e);
    if (e->child)
        e->child->kill();
}

}  // namespace

std::shared_ptr<LookRequest> requestLook(const xpc::AuditToken& token, const ProcessImage& image, LookDone done)
{
    auto& b = lookBoard();
    auto request = std::make_shared<PendingLook>(std::move(done));
    const uid_t trustedUid = runtime::layout()->trustedUid;
    if (token.pid() == ::getpid()) {
        // This process cannot hold its own look up.
        b.queue->async([request, pid = token.pid(), trustedUid] {
            request->answer(std::make_shared<const ProcessLook>(lookHere(pid, trustedUid)));
        });
        return request;
    }
    // An ended look answers again only where the process's mappings and tracer are still as it saw them.
    const auto stamp = mappingStampOf(token.pid());
    std::shared_ptr<LookEntry> entry;
    {
        std::lock_guard lock(b.mutex);
        const auto now = dispatch::now();
        b.pruneLocked(now);
        if (auto found = b.findLocked(token)) {
            if (!found->look) {
                // Under way: it answers this asker too.
                found->waiting.push_back(request);
                request->entry = found;
                return request;
            }
            const auto& look = *found->look;
            const bool same = look.image == image &&
                              (look.outcome == ProcessLook::Outcome::Hidden ||
                               (look.outcome == ProcessLook::Outcome::Read && stamp && *stamp == look.stamp));
            if (look.outcome == ProcessLook::Outcome::Unanswered || same) {
                request->answer(found->look);
                return request;
            }
            // Another exec than the one that look saw, or one that may have changed since.
            std::erase(b.entries, found);
        }
        entry = std::make_shared<LookEntry>();
        entry->pid = token.pid();
        entry->pidversion = token.pidversion();
        entry->asked = now;
        entry->waiting.push_back(request);
        request->entry = entry;
        b.entries.push_back(entry);
    }
    b.queue->async([entry, trustedUid] { startLook(entry, trustedUid); });
    return request;
}

bool wentUnanswered(const xpc::AuditToken& token)
{
    auto& b = lookBoard();
    std::lock_guard lock(b.mutex);
    b.pruneLocked(dispatch::now());
    const auto found = b.findLocked(token);
    return found && found->look && found->look->outcome == ProcessLook::Outcome::Unanswered;
}

std::shared_ptr<const ProcessLook> lookAt(const xpc::AuditToken& token, bool fresh)
{
    const uid_t trustedUid = runtime::layout()->trustedUid;
    if (token.pid() == ::getpid())
        return std::make_shared<const ProcessLook>(lookHere(token.pid(), trustedUid));
    struct Wait {
        dispatch::Semaphore ended;
        std::mutex mutex;
        std::shared_ptr<const ProcessLook> look;
    };
    auto wait = std::make_shared<Wait>();
    const auto answer = [wait](std::shared_ptr<const ProcessLook> look) {
        {
            std::lock_guard lock(wait->mutex);
            wait->look = std::move(look);
        }
        wait->ended.signal();
    };
    std::shared_ptr<LookRequest> request;
    if (fresh) {
        const auto deadline = dispatch::time(kLookDeadline);
        lookBoard().queue->async([pid = token.pid(), trustedUid, answer, deadline] {
            auto child = LookChild::start(pid, trustedUid);
            if (!child) {
                answer(unlooked(ProcessLook::Outcome::NotLooked));
                return;
            }
            child->watch(lookBoard().queue, deadline,
                         [answer](ProcessLook look) { answer(std::make_shared<const ProcessLook>(std::move(look))); });
        });
    } else {
        const auto image = imageOf(token.pid());
        if (!image)
            return unlooked(ProcessLook::Outcome::Gone);
        request = requestLook(token, *image, answer);
    }
    // The look ends by its deadline, killed if need be; a child that even its kill cannot end is not
    // waited for much longer.
    const bool answered = wait->ended.wait(dispatch::time(kLookDeadline + std::chrono::seconds(1)));
    if (!answered) {
        if (request)
            request->cancel();
        return unlooked(ProcessLook::Outcome::Unanswered);
    }
    std::lock_guard lock(wait->mutex);
    return wait->look;
}

namespace detail {

std::size_t looksUnderWayForTests()
{
    return looksUnderWay.load();
}

std::size_t looksStartedForTests()
{
    return looksStarted.load();
}

void stallLooksForTests(std::vector<pid_t> pids)
{
    auto& s = stalls();
    std::lock_guard lock(s.mutex);
    s.pids = std::move(pids);
}

}  // namespace detail

}  // namespace platform::security
