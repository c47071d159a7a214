#include "platform/security/peer_looks.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/dispatch/io_context.hpp"
#include "platform/dispatch/queue.hpp"
#include "platform/dispatch/semaphore.hpp"
#include "platform/dispatch/timer.hpp"
#include "platform/runtime/layout.hpp"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace platform::security {

namespace {

// How often a looker's end is asked for where the I/O loop cannot watch it (no memory for its watch).
constexpr auto kPollEvery = std::chrono::milliseconds(50);
// How long a killed looker may take to be seen ending before it counts as running past its deadline.
constexpr auto kKillGrace = std::chrono::seconds(1);

constexpr const char* kDidNotAnswer = "a look at its process did not answer within its deadline";
constexpr const char* kDidNotAnswerLately = "a look at its process did not answer lately";

// Lookers running now, and all that ever started, for tests.
std::atomic<std::size_t> looksUnderWay{0};
std::atomic<std::size_t> looksStarted{0};
// Tests' stand-in for the looker (never freed: a look may still be starting it); null: the looker.
std::atomic<const char*> testLooker{nullptr};

// A program this process may run as its looker, opened (a link in its place is refused): a file that
// nobody but its owner may change, and whose owner is root, this process's user or the owner of this
// process's own program (who could change that program as well). -1 when it will not do.
int openLooker(const std::filesystem::path& program)
{
    const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return -1;
    struct stat st {}, self {};
    const bool selfKnown = ::stat("/proc/self/exe", &self) == 0;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
        (st.st_uid == 0 || st.st_uid == ::geteuid() || (selfKnown && st.st_uid == self.st_uid)))
        return fd;
    ::close(fd);
    return -1;
}

// The looker, beside this process's program, else where the build made it; -1 when neither will do. It
// is opened once and always run from that descriptor: the file checked is the file that runs, whatever
// comes to stand at its path later.
int installedLooker()
{
    static const int fd = [] {
        std::error_code ec;
        const auto beside = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "crvn-looker";
        if (const int found = ec ? -1 : openLooker(beside); found >= 0)
            return found;
        return openLooker(CRVN_LOOKER_PATH);
    }();
    return fd;
}

// Collects a killed looker that no process descriptor watches once it has ended, looking again on the
// looks' queue until it has.
void collectLater(pid_t pid)
{
    // Never destroyed: a looker may still be collected while the process exits.
    static const auto* const queue = new std::shared_ptr<dispatch::Queue>(dispatch::Queue::createSerial("security.looks.collect"));
    if (::waitpid(pid, nullptr, WNOHANG) == 0)
        dispatch::after(kPollEvery, *queue, [pid] { collectLater(pid); });
}

// Where the looker runs from inside a spawn, whose descriptor 3 is the installed looker's.
constexpr int kLookerDescriptor = STDERR_FILENO + 1;
constexpr const char* kLookerBySpawnDescriptor = "/proc/self/fd/3";

std::shared_ptr<const ProcessLook> unlooked(ProcessLook::Outcome outcome)
{
    auto look = std::make_shared<ProcessLook>();
    look->outcome = outcome;
    look->at = dispatch::now();
    return look;
}

// One look under way in a looker.
class LookChild : public std::enable_shared_from_this<LookChild> {
public:
    using Ended = std::function<void(ProcessLook, const char* why)>;

    // Spawns the looker for `target`; null when it could not be started.
    static std::shared_ptr<LookChild> spawn(pid_t target, uid_t trustedUid)
    {
        const char* const test = testLooker.load();
        const int installed = test ? -1 : installedLooker();
        const char* const program = test ? test : kLookerBySpawnDescriptor;
        int pipe[2];
        if ((!test && installed < 0) || ::pipe2(pipe, O_CLOEXEC) != 0)
            return nullptr;
        ::fcntl(pipe[0], F_SETFL, O_NONBLOCK);
        const std::string pidText = std::to_string(target), uidText = std::to_string(trustedUid);
        char* const argv[] = {const_cast<char*>(program), const_cast<char*>(pidText.c_str()),
                              const_cast<char*>(uidText.c_str()), nullptr};
        char* const environment[] = {nullptr};
        // Nothing of this process's stays open in it, and it starts with no signal blocked or caught.
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        ::posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
        ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        if (!test)
            ::posix_spawn_file_actions_adddup2(&actions, installed, kLookerDescriptor);
        ::posix_spawn_file_actions_addclosefrom_np(&actions, test ? kLookerDescriptor : kLookerDescriptor + 1);
        posix_spawnattr_t attributes;
        ::posix_spawnattr_init(&attributes);
        sigset_t none, all;
        ::sigemptyset(&none);
        ::sigfillset(&all);
        ::posix_spawnattr_setsigmask(&attributes, &none);
        ::posix_spawnattr_setsigdefault(&attributes, &all);
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        const auto at = dispatch::now();
        pid_t pid = -1;
        const int failed = ::posix_spawn(&pid, program, &actions, &attributes, argv, environment);
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
        ::close(pipe[1]);
        if (failed != 0) {
            ::close(pipe[0]);
            return nullptr;
        }
        const int descriptor = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (descriptor < 0) {
            // Not waited for by anyone yet, the pid is still this child's; it has only just started. It
            // is collected once it has ended, never waited for here: its kill may not end it at once.
            ::kill(pid, SIGKILL);
            ::close(pipe[0]);
            collectLater(pid);
            return nullptr;
        }
        return std::shared_ptr<LookChild>(new LookChild(descriptor, pipe[0], at));
    }

    ~LookChild()
    {
        // Still watched only when the I/O loop ends before the looker: the watch lets go of the descriptor.
        if (end_)
            end_->release();
        ::close(descriptor_);
        ::close(answer_);
    }
    LookChild(const LookChild&) = delete;
    LookChild& operator=(const LookChild&) = delete;

    // Watches for the looker's end on the I/O loop and kills it at `deadline`, from `queue`, where
    // `overdue` then runs; `ended` runs once with what it found.
    void watch(const std::shared_ptr<dispatch::Queue>& queue, dispatch::Time deadline, std::function<void()> overdue,
               Ended ended)
    {
        queue_ = queue;
        overdue_ = std::move(overdue);
        ended_ = std::move(ended);
        ++looksUnderWay;
        ++looksStarted;
        deadline_ = dispatch::after(deadline, queue, [weak = weak_from_this()] {
            if (auto self = weak.lock())
                self->expire();
        });
        asio::post(dispatch::ioContext(), [self = shared_from_this()] {
            try {
                self->end_.emplace(dispatch::ioContext(), self->descriptor_);
                self->awaitEnd();
            } catch (...) {
                self->end_.reset();
                self->queue_->async([self] { self->pollEnd(); });
            }
        });
    }

private:
    LookChild(int descriptor, int answer, dispatch::Time at) : descriptor_(descriptor), answer_(answer), at_(at) {}

    // At the deadline, on the queue: the looker is killed. One that its kill ends at once (its end seen
    // a moment later) holds nobody up; one still running kKillGrace later runs on past its deadline (a
    // wait in the kernel that not even a fatal signal ends) until it ends.
    void expire()
    {
        killed_ = true;
        ::syscall(SYS_pidfd_send_signal, descriptor_, SIGKILL, nullptr, 0);
        dispatch::after(dispatch::time(kKillGrace), queue_, [weak = weak_from_this()] {
            if (const auto self = weak.lock(); self && !self->ended_at_)
                self->overdue_();
        });
    }

    // On the I/O loop.
    void awaitEnd()
    {
        end_->async_wait(asio::posix::stream_descriptor::wait_read, [self = shared_from_this()](std::error_code ec) {
            if (!ec) {
                if (!self->reaped())
                    self->awaitEnd();
                return;
            }
            // Its end can no longer be watched here: the queue asks for it instead.
            self->end_->release();
            self->end_.reset();
            self->queue_->async([self] { self->pollEnd(); });
        });
    }

    // On the queue.
    void pollEnd()
    {
        if (!reaped())
            dispatch::after(kPollEvery, queue_, [self = shared_from_this()] { self->pollEnd(); });
    }

    // Whether the looker ended (then it is reaped and its findings handed on); never waits.
    bool reaped()
    {
        siginfo_t info{};
        int result;
        do
            result = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(descriptor_), &info, WEXITED | WNOHANG);
        while (result < 0 && errno == EINTR);
        if (result == 0 && info.si_pid == 0)
            return false;
        finish(result == 0 ? &info : nullptr);
        return true;
    }

    // The findings on the pipe, once the looker ended: exactly one whole look. (Another process that
    // this one started a moment ago may still hold the pipe's other end, before its exec closes it: the
    // end of the findings is the looker's end, not the pipe's.)
    bool readFindings(detail::RawLook& raw)
    {
        auto* const bytes = reinterpret_cast<char*>(&raw);
        std::size_t have = 0;
        for (;;) {
            char extra;
            const bool whole = have == sizeof raw;
            const ssize_t n = whole ? ::read(answer_, &extra, 1) : ::read(answer_, bytes + have, sizeof raw - have);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return whole && raw.complete;
            if (whole)
                return false;
            have += static_cast<std::size_t>(n);
        }
    }

    void finish(const siginfo_t* info)
    {
        ended_at_ = true;
        --looksUnderWay;
        if (deadline_)
            deadline_->cancel();
        if (end_) {
            end_->release();
            end_.reset();
        }
        ProcessLook look;
        const char* why = nullptr;
        auto raw = std::make_unique<detail::RawLook>();
        if (info && info->si_code == CLD_EXITED && info->si_status == 0 && readFindings(*raw)) {
            look = detail::finding(*raw, at_);
        } else if (info && info->si_code == CLD_KILLED && killed_) {
            look.outcome = ProcessLook::Outcome::Unanswered;
            why = kDidNotAnswer;
        } else {
            look.outcome = ProcessLook::Outcome::NotLooked;
            why = "the look at its process failed";

        }
        look.at = at_;
        if (auto ended = std::exchange(ended_, nullptr))
            ended(std::move(look), why);
    }

    const int descriptor_;  // the looker's process descriptor
    const int answer_;      // the pipe's end its findings come on
    const dispatch::Time at_;
    std::shared_ptr<dispatch::Queue> queue_;
    std::function<void()> overdue_;
    Ended ended_;
    std::shared_ptr<dispatch::Cancelable> deadline_;
    std::optional<asio::posix::stream_descriptor> end_;  // the I/O loop's
    std::atomic<bool> killed_{false};
    std::atomic<bool> ended_at_{false};
};

class PendingLook;

// A look at one process (pid and start time): waiting for its start, running, then ended and kept a
// while. A fresh one is shared with nobody while it runs.
struct LookEntry {
    enum class State { Waiting, Running, Ended };

    pid_t pid = 0;
    std::uint32_t pidversion = 0;
    uid_t uid = 0;  // the peer's effective user, whose bounds it counts in
    bool fresh = false;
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

    // Drops the ended looks past what they still answer for, then the oldest answered ones beyond
    // kMaxEndedAnswered and unanswered ones beyond kMaxUnanswered; and the rates that are full again.
    void pruneLocked(dispatch::Time now)
    {
        std::size_t answered = 0, unanswered = 0;
        std::vector<std::shared_ptr<LookEntry>> kept;
        kept.reserve(entries.size());
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            const auto& e = *it;
            if (e->state == LookEntry::State::Ended) {
                const bool isUnanswered = e->look->outcome == ProcessLook::Outcome::Unanswered;
                if (!stillAnswers(*e->look, now) ||
                    (isUnanswered ? ++unanswered > kMaxUnanswered : ++answered > kMaxEndedAnswered))
                    continue;
            }
            kept.push_back(e);
        }
        std::reverse(kept.begin(), kept.end());
        entries.swap(kept);
        std::erase_if(rates, [&](const auto& r) { return refilled(r.second, now) >= kLookBurstPerUser; });
    }

    // The look at `token`'s process that an asker may share: one running or ended, not a fresh one running.
    // One waiting or running comes first, then the newest that ended.
    std::shared_ptr<LookEntry> findLocked(const xpc::AuditToken& token) const
    {
        std::shared_ptr<LookEntry> ended;
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            const auto& e = *it;
            if (!e->names(token))
                continue;
            if (e->state != LookEntry::State::Ended) {
                if (!e->fresh)
                    return e;
            } else if (!ended) {
                ended = e;
            }
        }
        return ended;
    }

    // Whether a look of `uid` may start (then it counts in the user's rate, and `wait` is how long it
    // waits in line for its turn); else the bound it meets.
    // A look that is not `rated` (an admitted peer's look again, which its witness spaces) meets every
    // bound but the rate, which the users' new processes share.
    const char* boundLocked(uid_t uid, dispatch::Time now, dispatch::Duration& wait, bool rated)
    {
        wait = dispatch::Duration::zero();
        std::size_t ofUser = 0, ofUsers = 0;
        bool overdue = false;
        for (const auto& e : entries) {
            if (e->state == LookEntry::State::Ended)
                continue;
            ofUsers += e->uid != 0 ? 1 : 0;
            if (e->uid == uid) {
                ++ofUser;
                overdue = overdue || e->overdue;
            }
        }
        if (overdue)
            return "a look of its user runs past its deadline";
        if (ofUser >= kMaxLooksPerUser)
            return "too many looks of its user are under way";
        if (uid == 0)
            return nullptr;
        if (ofUsers >= kMaxLooks)
            return "too many looks are under way";
        if (!rated)
            return nullptr;
        auto& rate = rates.try_emplace(uid, Rate{static_cast<double>(kLookBurstPerUser), now}).first->second;
        rate.tokens = refilled(rate, now);
        rate.at = now;
        // Tokens below 1 are the line's: a look waits until the rate has made up for it.
        const double line = std::chrono::duration<double>(kLookLinePerUser).count() * kLooksPerSecondPerUser;
        if (rate.tokens - 1 < -line)
            return "its user's looks are over their rate";
        rate.tokens -= 1;
        if (rate.tokens < 0)
            wait = std::chrono::duration_cast<dispatch::Duration>(
                std::chrono::duration<double>(-rate.tokens / kLooksPerSecondPerUser));
        return nullptr;
    }

    // A look of `uid` that waited in line did not start: its turn in the rate goes back.
    void refundLocked(uid_t uid)
    {
        if (const auto it = rates.find(uid); it != rates.end())
            it->second.tokens = std::min(static_cast<double>(kLookBurstPerUser), it->second.tokens + 1);
    }

    static bool stillAnswers(const ProcessLook& look, dispatch::Time now)
    {
        return look.outcome == ProcessLook::Outcome::Unanswered ? now - look.at < kUnansweredMemory
                                                               : now - look.at < kLookReuse;
    }

private:
    // A user's looks that may start: kLookBurstPerUser at most, kLooksPerSecondPerUser more each second.
    struct Rate {
        double tokens;
        dispatch::Time at;
    };

    static double refilled(const Rate& rate, dispatch::Time now)
    {
        const double seconds = std::chrono::duration<double>(std::max(now - rate.at, dispatch::Duration::zero())).count();
        return std::min(static_cast<double>(kLookBurstPerUser), rate.tokens + seconds * kLooksPerSecondPerUser);
    }

    std::unordered_map<uid_t, Rate> rates;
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
    for (const auto& request : waiting)
        request->answer(look, why);
}

// Starts the look of `entry` in its turn, on its queue, unless nobody waits for it any more.
void startLook(const std::shared_ptr<LookEntry>& entry, uid_t trustedUid)
{
    auto& b = lookBoard();
    {
        std::lock_guard lock(b.mutex);
        if (entry->waiting.empty()) {
            // Its askers left while it waited in line: it was taken off the board, and bars nothing.
            b.refundLocked(entry->uid);
            return;
        }
        entry->state = LookEntry::State::Running;
    }
    auto child = LookChild::spawn(entry->pid, trustedUid);
    if (!child) {
        lookEnded(entry, unlooked(ProcessLook::Outcome::NotLooked), "no look at its process could be started");
        return;
    }
    {
        std::lock_guard lock(b.mutex);
        entry->child = child;
    }
    child->watch(
        b.queueFor(entry->uid), dispatch::time(kLookDeadline),
        [entry] {
            std::lock_guard lock(lookBoard().mutex);
            entry->overdue = entry->state == LookEntry::State::Running;
        },
        [entry](ProcessLook look, const char* why) {
            lookEnded(entry, std::make_shared<const ProcessLook>(std::move(look)), why);
        });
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
    if (!e || e->state == LookEntry::State::Ended)
        return;
    std::erase(e->waiting, shared_from_this());
    // One that runs is kept: its answer serves the next asker. One that waits in line never starts.
    if (e->state == LookEntry::State::Waiting && e->waiting.empty())
        std::erase(b.entries, e);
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
    // An ended look answers again only where the process's mappings and tracer are still as it saw them.
    const auto stamp = image ? mappingStampOf(token.pid()) : std::nullopt;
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
            // A program link that could not be read stays so for the process's exec.
            const bool same = look.image == *image &&
                              (look.outcome == Outcome::Hidden || look.outcome == Outcome::Unreadable ||
                               (look.outcome == Outcome::Read && stamp && *stamp == look.stamp));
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

std::shared_ptr<const ProcessLook> lookAt(const xpc::AuditToken& token, bool fresh)
{
    // This process cannot hold its own look up: it is looked at here and now, with nothing to wait for.
    if (token.pid() == ::getpid())
        return std::make_shared<const ProcessLook>(lookHere(token.pid(), runtime::layout()->trustedUid));
    std::optional<ProcessImage> image;
    if (!fresh && token.pid() != ::getpid() && !(image = imageOf(token.pid())))
        return unlooked(ProcessLook::Outcome::Gone);
    struct Wait {
        dispatch::Semaphore ended;
        std::mutex mutex;
        std::shared_ptr<const ProcessLook> look;
    };
    auto wait = std::make_shared<Wait>();
    auto request = ask(token, image ? &*image : nullptr, [wait](std::shared_ptr<const ProcessLook> look, const char*) {
        {
            std::lock_guard lock(wait->mutex);
            wait->look = std::move(look);
        }
        wait->ended.signal();
    });
    // The look ends by its deadline, killed if need be; a looker that even its kill cannot end is not
    // waited for much longer.
    if (!wait->ended.wait(dispatch::time(kLookDeadline + std::chrono::seconds(1)))) {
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

void useLookerForTests(std::string program)
{
    // Every one is kept: a look may still be starting one that was replaced.
    static std::mutex mutex;
    static auto* const programs = new std::vector<std::unique_ptr<const std::string>>;
    std::lock_guard lock(mutex);
    if (program.empty()) {
        testLooker = nullptr;
        return;
    }
    programs->push_back(std::make_unique<const std::string>(std::move(program)));
    testLooker = programs->back()->c_str();
}

}  // namespace detail

}  // namespace platform::security
