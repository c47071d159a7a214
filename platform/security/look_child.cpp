#include "platform/security/look_child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/dispatch/io_context.hpp"
#include "platform/dispatch/timer.hpp"
#include "platform/xpc/unique_fd.hpp"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace platform::security::detail {

namespace {

using xpc::detail::UniqueFd;

constexpr const char* kDidNotAnswer = "a look at its process did not answer within its deadline";
constexpr const char* kChangedLookerDidNotAnswer =
    "its looker did not answer within its deadline, and its file changed since it was checked";

// Where the looker runs from inside a spawn, whose descriptor 3 is the looker program's.
constexpr int kLookerDescriptor = STDERR_FILENO + 1;
constexpr const char* kLookerBySpawnDescriptor = "/proc/self/fd/3";

// Killed lookers whose end nothing watches, by pid (not reaped, the pid is still theirs): collected
// without waiting at the reaper's next turn. They end as their kill lands, so the list stays short.
struct Unwatched {
    std::mutex mutex;
    std::vector<pid_t> pids;
};

Unwatched& unwatched()
{
    // Never destroyed: lookers may still end while the process exits.
    static auto* const u = new Unwatched;
    return *u;
}

// The reaper's turn for the lookers nothing watches.
void collectUnwatched()
{
    auto& u = unwatched();
    std::lock_guard lock(u.mutex);
    std::erase_if(u.pids, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
}

void killUnwatched(pid_t pid, int pidfd)
{
    if (pidfd >= 0)
        ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    else
        ::kill(pid, SIGKILL);  // not reaped: the pid is still this child's
    auto& u = unwatched();
    std::lock_guard lock(u.mutex);
    try {
        u.pids.push_back(pid);
    } catch (...) {
        // No memory to note it: it stays a zombie until this process ends.
    }
}

// The answer on the pipe `answer`, once its looker ended: exactly one whole answer of this version,
// else why not. (Another process that this one started a moment ago may still hold the pipe's other
// end, before its exec closes it: the end of the answer is the looker's end, not the pipe's.)
const char* readAnswer(int answer, RawLook& raw)
{
    auto* const bytes = reinterpret_cast<char*>(&raw);
    std::size_t have = 0;
    for (;;) {
        char extra;
        const bool whole = have == sizeof raw;
        const ssize_t n = whole ? ::read(answer, &extra, 1) : ::read(answer, bytes + have, sizeof raw - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return answerProblem(raw, have);
        if (whole)
            return "the looker's answer is not a look of this version";
        have += static_cast<std::size_t>(n);
    }
}

std::string signalName(int signal)
{
    const char* const abbreviation = ::sigabbrev_np(signal);
    return abbreviation ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal);
}

class Child : public LookChild, public std::enable_shared_from_this<Child> {
public:
    Child(pid_t pid, UniqueFd pidfd, UniqueFd answer, std::shared_ptr<const HeldLooker> looker, dispatch::Time at)
        : pid_(pid), pidfd_(std::move(pidfd)), answer_(std::move(answer)), looker_(std::move(looker)), at_(at)
    {
    }
    ~Child() override
    {
        // Still watched only when the I/O loop ends before the looker: the watch holds the descriptor
        // by release, and this object owns it.
        if (end_)
            end_->release();
        // Never watched (what would have watched it failed first): it ends now, and the reaper
        // collects it.
        if (!over_)
            killUnwatched(pid_, pidfd_.get());
    }

    void watch(const std::shared_ptr<dispatch::Queue>& queue, dispatch::Time deadline, std::function<void()> overdue,
               Ended ended) override
    {
        queue_ = queue;
        overdue_ = std::move(overdue);
        ended_ = std::move(ended);
        try {
            deadline_ = dispatch::after(deadline, queue, [weak = weak_from_this()] {
                if (auto self = weak.lock())
                    self->expire();
            });
            asio::post(dispatch::ioContext(), [self = shared_from_this()] {
                try {
                    self->end_.emplace(dispatch::ioContext(), self->pidfd_.get());
                    self->awaitEnd();
                } catch (...) {
                    // The watch holds the descriptor only by release: this object owns it.
                    if (self->end_) {
                        self->end_->release();
                        self->end_.reset();
                    }
                    self->giveUp();
                }
            });
        } catch (...) {
            giveUp();
        }
    }

private:
    // At the deadline, on the queue: the looker is killed. One that its kill ends at once (its end seen
    // a moment later) holds nobody up; one still running kKillGrace later runs on past its deadline
    // until it ends. A file it ran that differs from what the check saw (a program written over the
    // looker that never answers) makes the silence the looker's own, not the process's.
    void expire()
    {
        changedLooker_ = looker_->changedSinceChecked();
        killed_ = true;
        ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
        dispatch::after(dispatch::time(kKillGrace), queue_, [weak = weak_from_this()] {
            if (const auto self = weak.lock(); self && !self->over_)
                self->overdue_();
        });
    }

    // On the I/O loop.
    void awaitEnd()
    {
        end_->async_wait(asio::posix::stream_descriptor::wait_read, [self = shared_from_this()](std::error_code ec) {
            if (ec) {
                self->end_->release();
                self->end_.reset();
                self->giveUp();
            } else if (!self->reaped()) {
                self->awaitEnd();
            }
        });
    }

    // Its end can no longer be watched: it is killed, and its look fails.
    void giveUp()
    {
        if (over_.exchange(true))
            return;
        if (deadline_)
            deadline_->cancel();
        // The pid goes to the reaper's list; the descriptor stays this object's.
        killUnwatched(pid_, pidfd_.get());
        ProcessLook look;
        look.outcome = ProcessLook::Outcome::NotLooked;
        look.at = at_;
        if (auto ended = std::exchange(ended_, nullptr))
            ended(std::move(look), "the end of its looker could not be watched", false);
    }

    // Whether the looker ended (then it is reaped and its findings handed on); never waits.
    bool reaped()
    {
        siginfo_t info{};
        int result;
        do
            result = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG);
        while (result < 0 && errno == EINTR);
        if (result == 0 && info.si_pid == 0)
            return false;
        finish(result == 0 ? &info : nullptr);
        collectUnwatched();
        return true;
    }

    void finish(const siginfo_t* info)
    {
        if (over_.exchange(true))
            return;
        if (deadline_)
            deadline_->cancel();
        if (end_) {
            end_->release();
            end_.reset();
        }
        ProcessLook look;
        std::string why;
        bool lookerFailed = false;
        if (info && info->si_code == CLD_KILLED && info->si_status == SIGKILL && killed_ && changedLooker_) {
            look.outcome = ProcessLook::Outcome::NotLooked;
            why = kChangedLookerDidNotAnswer;
            lookerFailed = true;
        } else if (info && info->si_code == CLD_KILLED && info->si_status == SIGKILL && killed_) {
            look.outcome = ProcessLook::Outcome::Unanswered;
            why = kDidNotAnswer;
        } else if (!info) {
            look.outcome = ProcessLook::Outcome::NotLooked;
            why = "the end of its looker could not be collected";
        } else {
            auto raw = std::make_unique<RawLook>();
            why = lookerProblem(*info, answer_.get(), *raw);
            lookerFailed = !why.empty();
            if (lookerFailed)
                look.outcome = ProcessLook::Outcome::NotLooked;
            else
                look = finding(*raw, at_);
        }
        look.at = at_;
        if (auto ended = std::exchange(ended_, nullptr))
            ended(std::move(look), std::move(why), lookerFailed);
    }

    const pid_t pid_;
    const UniqueFd pidfd_;   // the looker's process descriptor
    const UniqueFd answer_;  // the pipe's end its findings come on
    const std::shared_ptr<const HeldLooker> looker_;  // the file it runs
    const dispatch::Time at_;
    std::shared_ptr<dispatch::Queue> queue_;
    std::function<void()> overdue_;
    Ended ended_;
    std::shared_ptr<dispatch::Cancelable> deadline_;
    std::optional<asio::posix::stream_descriptor> end_;  // the I/O loop's, holding pidfd_ until released
    std::atomic<bool> changedLooker_{false};  // set before killed_: its file changed when it was killed
    std::atomic<bool> killed_{false};
    std::atomic<bool> over_{false};  // ended, or given up
};

}  // namespace

StartedLooker startLooker(int looker, pid_t target, uid_t trustedUid)
{
    StartedLooker started;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        started.why = "no pipe for its looker";
        return started;
    }
    UniqueFd answer(ends[0]), writeEnd(ends[1]);
    ::fcntl(answer.get(), F_SETFL, O_NONBLOCK);
    const std::string pidText = std::to_string(target), uidText = std::to_string(trustedUid),
                      parentText = std::to_string(::getpid());
    // Its name as its first argument, so that a list of processes shows what it is (it names itself too:
    // the kernel names a program run from a descriptor by that descriptor's number).
    char* const argv[] = {const_cast<char*>(kLookerName), const_cast<char*>(pidText.c_str()),
                          const_cast<char*>(uidText.c_str()), const_cast<char*>(parentText.c_str()), nullptr};
    char* const environment[] = {nullptr};
    // Nothing of this process's stays open in it, and it starts with no signal blocked or caught.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, looker, kLookerDescriptor);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, kLookerDescriptor + 1);
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    sigset_t none, all;
    ::sigemptyset(&none);
    ::sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setsigdefault(&attributes, &all);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, kLookerBySpawnDescriptor, &actions, &attributes, argv, environment);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (failed == EAGAIN || failed == ENOMEM) {
        started.why = "no process could be started for its looker (" + std::string(::strerrorname_np(failed)) + ")";
    } else if (failed != 0) {
        // The file kept would not run (not a program, a script without its interpreter, one being
        // written): the looker's own fault.
        const char* const name = ::strerrorname_np(failed);
        started.why = "its looker could not be started (" + (name ? std::string(name) : std::to_string(failed)) + ")";
        started.lookerFailed = true;
    } else {
        started.pid = pid;
        started.answer = std::move(answer);
    }
    return started;
}

std::string lookerProblem(const siginfo_t& info, int answer, RawLook& raw)
{
    if (info.si_code == CLD_EXITED && info.si_status == 0) {
        raw.magic = 0;  // only the looker's answer may say it
        const char* const why = readAnswer(answer, raw);
        return why ? why : std::string();
    }
    if (info.si_code == CLD_EXITED) {
        const std::string status = " (exit status " + std::to_string(info.si_status) + ")";
        switch (info.si_status) {
        case 3:
            return "its looker could not give up what it does not need" + status;
        case 4:
            return "its looker could not confine itself: the kernel refused its filter" + status;
        default:
            return "its looker ended without an answer" + status;
        }
    }
    return "its looker was killed by " + signalName(info.si_status) +
           (info.si_status == SIGSYS ? " (a call its filter forbids)" : "");
}

LookChild::Spawn LookChild::spawn(pid_t target, uid_t trustedUid)
{
    Spawn spawned;
    collectUnwatched();
    // Held while the spawn runs from its descriptor, which it keeps for its own life.
    spawned.looker = lookerProgram()->held(&spawned.why, &spawned.stamp);
    if (!spawned.looker)
        return spawned;
    const auto at = dispatch::now();
    auto started = startLooker(spawned.looker->fd.get(), target, trustedUid);
    if (started.pid < 0) {
        spawned.why = std::move(started.why);
        spawned.lookerFailed = started.lookerFailed;
        return spawned;
    }
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, started.pid, 0)));
    if (pidfd.get() < 0) {
        // Not waited for by anyone yet, the pid is still this child's; the reaper collects it once its
        // kill has ended it.
        killUnwatched(started.pid, -1);
        spawned.why = "no process descriptor for its looker";
        return spawned;
    }
    try {
        spawned.child = std::make_shared<Child>(started.pid, std::move(pidfd), std::move(started.answer), spawned.looker, at);
    } catch (...) {
        killUnwatched(started.pid, pidfd.get());
        spawned.why = "no memory for its look";
    }
    return spawned;
}

}  // namespace platform::security::detail
