#include "platform/security/looker_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/dispatch/replaceable.hpp"
#include "platform/log/display_text.hpp"
#include "platform/log/logger.hpp"
#include "platform/runtime/layout.hpp"
#include "platform/security/look_child.hpp"
#include "platform/security/looker/containment.hpp"
#include "platform/security/peer_looks.hpp"

namespace platform::security {

namespace {

const log::Logger& logger()
{
    return log::Logger::get("corvane.platform", "security");
}

std::string errnoName(int error)
{
    const char* const name = ::strerrorname_np(error);
    return name ? name : "errno " + std::to_string(error);
}

std::string octal(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The owner of this process's program file; root where it cannot be said.
uid_t ownerOfThisProgram()
{
    struct stat self {};
    return ::stat("/proc/self/exe", &self) == 0 ? self.st_uid : 0;
}

std::filesystem::path besideThisProgram()
{
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Without its own program's path, a process has nothing beside it: the looker is then "missing"
    // at a path that says so.
    return (ec ? std::filesystem::path("/proc/self/exe:unreadable") : self.parent_path()) / kLookerName;
}

// Why a file of `st` will not do as a looker run by `runner` beside a program owned by `programOwner`;
// empty where it will.
std::string fileProblem(const struct stat& st, uid_t runner, uid_t programOwner)
{
    if (S_ISLNK(st.st_mode))
        return "is a symbolic link";
    if (!S_ISREG(st.st_mode))
        return "is not a regular file";
    if (st.st_uid != 0 && st.st_uid != runner && st.st_uid != programOwner)
        return "is owned by uid " + std::to_string(st.st_uid) + ", neither root, uid " + std::to_string(runner) +
               " that runs it nor the owner of the program beside it";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "is writable by others than its owner (mode " + octal(st.st_mode) + ")";
    return {};
}

// Why the folders above `path` would let another put a looker in its place; empty where only such
// owners may change them (a root folder with the sticky bit lets nobody rename what is not theirs).
std::string folderProblem(const std::filesystem::path& path, uid_t runner, uid_t programOwner)
{
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(path, ec);
    for (auto at = absolute.parent_path();; at = at.parent_path()) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0)
            return "lies under " + at.string() + ", which cannot be read (" + errnoName(errno) + ")";
        if (!S_ISDIR(st.st_mode))
            return "lies under " + at.string() + ", which is not a folder but a link";
        if (st.st_uid != 0 && st.st_uid != runner && st.st_uid != programOwner)
            return "lies under " + at.string() + ", which uid " + std::to_string(st.st_uid) + " owns";
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !(st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0))
            return "lies under " + at.string() + ", which others than its owner may write (mode " + octal(st.st_mode) + ")";
        if (at == at.parent_path())
            return {};
    }
}

// The account that the looker's user belongs to, by the system's user database; empty where none does.
std::string accountHolding(uid_t uid)
{
    std::vector<char> buffer(16384);
    passwd entry {};
    passwd* found = nullptr;
    return ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found
               ? log::displayText(found->pw_name, 64)
               : std::string();
}

// Generations of kept lookers, across every LookerProgram, so that no two ever share one.
std::atomic<std::uint64_t> lookerGenerations{0};

std::shared_ptr<const HeldLooker> keep(LookerFile file)
{
    auto held = std::make_shared<HeldLooker>();
    held->fd = std::move(file.fd);
    held->device = file.device;
    held->inode = file.inode;
    held->checked = file.stamp;
    held->generation = ++lookerGenerations;
    return held;
}

bool sameTime(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

dispatch::Replaceable<LookerProgram>& installed()
{
    // Never destroyed: looks may still start while the process exits.
    static auto* const program =
        new dispatch::Replaceable<LookerProgram>(std::make_shared<LookerProgram>(besideThisProgram()));
    return *program;
}

}  // namespace

FileStamp FileStamp::of(const struct stat& st)
{
    return FileStamp{st.st_size, st.st_mtim, st.st_ctim};
}

bool FileStamp::operator==(const FileStamp& other) const
{
    return size == other.size && sameTime(modified, other.modified) && sameTime(changed, other.changed);
}

std::string FileStamp::changeFrom(const FileStamp& before) const
{
    if (size != before.size)
        return "it was written in place: " + std::to_string(before.size) + " bytes, now " + std::to_string(size);
    if (!sameTime(modified, before.modified))
        return "it was written in place";
    return "its mode, owner or links changed, as when another file is renamed over it";
}

bool HeldLooker::changedSinceChecked() const
{
    struct stat st {};
    return ::fstat(fd.get(), &st) != 0 || !(FileStamp::of(st) == checked);
}

LookerFile openLookerFile(const std::filesystem::path& path, uid_t runner, uid_t programOwner)
{
    LookerFile file;
    // As a path alone: nothing at it can make this wait (a FIFO would, opened for reading), and a link
    // in the looker's place is opened as itself and refused.
    xpc::detail::UniqueFd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0) {
        const int error = errno;
        file.problem = error == ENOENT ? "is missing" : "cannot be opened (" + errnoName(error) + ")";
    } else if (::fstat(fd.get(), &st) != 0) {
        file.problem = "cannot be read (" + errnoName(errno) + ")";
    } else if (auto problem = fileProblem(st, runner, programOwner); !problem.empty()) {
        file.problem = std::move(problem);
    } else if (auto folders = folderProblem(path, runner, programOwner); !folders.empty()) {
        file.problem = std::move(folders);
    } else if (const auto account = runner == 0 ? accountHolding(looker::kLookerUid) : std::string();
               !account.empty()) {
        // Run by root it becomes that user, which must be its own: it could change that account's files.
        file.problem = "would run as uid " + std::to_string(looker::kLookerUid) + ", which the account " + account +
                       " holds (the looker's user must be its own)";
    } else {
        file.fd = std::move(fd);
        file.device = st.st_dev;
        file.inode = st.st_ino;
        file.stamp = FileStamp::of(st);
    }
    return file;
}

LookerProgram::LookerProgram(std::filesystem::path path) : path_(std::move(path)) {}

std::shared_ptr<const HeldLooker> LookerProgram::held(std::string* why, FileStamp* seen)
{
    std::lock_guard lock(mutex_);
    if (held_) {
        // One call before each look: a file kept that was written in place, whose mode or owner
        // changed, or that another was renamed over, is checked again before it runs.
        struct stat st {};
        const bool read = ::fstat(held_->fd.get(), &st) == 0;
        if (!read || !(FileStamp::of(st) == seen_)) {
            const std::string change =
                read ? FileStamp::of(st).changeFrom(seen_) : "it cannot be read (" + errnoName(errno) + ")";
            checkAgainLocked("changed since it was checked (" + change + ")", false);
        }
        if (held_) {
            if (seen)
                *seen = seen_;
            return held_;
        }
    } else if (const auto now = dispatch::now(); !tried_ || now - triedAt_ >= kLookerRetry) {
        const bool first = !tried_;
        tried_ = true;
        triedAt_ = now;
        auto file = openLookerFile(path_, ::geteuid(), ownerOfThisProgram());
        if (file.fd.get() >= 0) {
            held_ = keep(std::move(file));
            seen_ = held_->checked;
            failureSaid_.clear();
            if (first)
                logger().info("looks at peers run the looker %{public}s", path_.string());
            else
                logger().log("the looker %{public}s is in place again: peers are looked at and admitted",
                             path_.string());
            problem_.clear();
            if (seen)
                *seen = seen_;
            return held_;
        }
        // Said at once, and again only when the reason changes: a retry a second is no line a second.
        if (file.problem != problem_)
            logger().error("the looker %{public}s cannot be run: it %{public}s; no peer can be looked at, "
                           "so none is admitted, until it can (tried again at most once a second)",
                           path_.string(), file.problem);
        problem_ = std::move(file.problem);
    }
    if (why)
        *why = "the looker " + path_.string() + " cannot be run: it " + problem_;
    return nullptr;
}

bool LookerProgram::lookFailed(const HeldLooker& failed, const std::string& why)
{
    std::lock_guard lock(mutex_);
    // Another was taken since (by another look that failed, or as the file kept changed): it is the
    // one to run.
    if (!held_ || held_->generation != failed.generation)
        return held_ != nullptr;
    return checkAgainLocked("failed a look (" + why + ")", true);
}

void LookerProgram::lookAnswered(const HeldLooker& looker, const FileStamp& ranAs)
{
    std::lock_guard lock(mutex_);
    if (!held_ || held_->generation != looker.generation || ranAs == held_->checked)
        return;
    // Changed again since that look started: what answered is not what stands now.
    struct stat st {};
    if (::fstat(held_->fd.get(), &st) != 0 || !(FileStamp::of(st) == ranAs))
        return;
    LookerFile file;
    file.fd = xpc::detail::UniqueFd(::fcntl(held_->fd.get(), F_DUPFD_CLOEXEC, 0));
    if (file.fd.get() < 0)
        return;  // no descriptor left: it stays in doubt, which costs a peer nothing it would not
    file.device = held_->device;
    file.inode = held_->inode;
    file.stamp = ranAs;
    held_ = keep(std::move(file));
    seen_ = ranAs;
    failureSaid_.clear();
    logger().info("the looker %{public}s answered a look as its file is now: a look it does not answer in time is "
                  "again the process's",
                  path_.string());
}

bool LookerProgram::checkAgainLocked(const std::string& cause, bool lookFailed)
{
    const uid_t runner = ::geteuid(), owner = ownerOfThisProgram();
    struct stat st {};
    const bool read = ::fstat(held_->fd.get(), &st) == 0;
    const std::string heldProblem = read ? fileProblem(st, runner, owner) : "cannot be read (" + errnoName(errno) + ")";
    auto atPath = openLookerFile(path_, runner, owner);
    // The file at the path is taken where it is another, or the very file kept while its descriptor
    // cannot be read.
    const bool take = atPath.fd.get() >= 0 &&
                      (atPath.device != held_->device || atPath.inode != held_->inode || !heldProblem.empty());
    const std::string what = "the looker " + path_.string() + " " + cause;
    std::string said;
    if (take) {
        held_ = keep(std::move(atPath));
        seen_ = held_->checked;
        said = what + ": the file now at its path is another, fit to run, and looks run it from now on";
    } else if (heldProblem.empty()) {
        seen_ = FileStamp::of(st);
        said = what + ": " +
               (atPath.fd.get() >= 0 ? std::string("it is still the file at its path, and is kept")
                                     : "the file at its path will not do (it " + atPath.problem +
                                           "), so the one it runs is kept") +
               (lookFailed ? "; looks fail while it fails: put a looker that answers at its path"
                           : "; a look it does not answer in time is its own failure, not the peer's");
    } else {
        said = what + ", and the file it runs will not do any more (it " + heldProblem + "), nor will the one at its path (it " +
               atPath.problem + "); no peer can be looked at, so none is admitted, until it can (tried again at most once a second)";
        held_.reset();
        tried_ = true;
        triedAt_ = dispatch::now();
        problem_ = atPath.problem;
    }
    // Said once for as long as nothing changes: a look a second that fails alike is no line a second.
    // Another file taken is a recovery, and a file kept that changed no failure yet.
    if (said != failureSaid_) {
        if (take || (!lookFailed && held_))
            logger().log("%{public}s", said);
        else
            logger().error("%{public}s", said);
        failureSaid_ = take ? std::string() : said;
    }
    return take;
}

std::shared_ptr<LookerProgram> lookerProgram()
{
    return installed().get();
}

void useLookerAt(const std::filesystem::path& path)
{
    installed().install(path.empty() ? nullptr : std::make_shared<LookerProgram>(path));
}

void openLookerNow()
{
    lookerProgram()->held();
}

std::string lookerAnswerProblem(int looker, uid_t trustedUid)
{
    auto started = detail::startLooker(looker, ::getpid(), trustedUid);
    if (started.pid < 0)
        return started.why;
    const xpc::detail::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, started.pid, 0)));
    const auto deadline = std::chrono::steady_clock::now() + kLookDeadline;
    pollfd ended{pidfd.get(), POLLIN, 0};
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const int n = pidfd.get() < 0 ? 0 : ::poll(&ended, 1, static_cast<int>(std::max<long>(left.count(), 0)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::kill(started.pid, SIGKILL);  // not reaped: the pid is still its own
            ::waitpid(started.pid, nullptr, 0);
            return pidfd.get() < 0 ? "no process descriptor for its looker"
                                   : "its looker did not answer within its deadline of " +
                                         std::to_string(kLookDeadline.count()) + " s";
        }
        break;
    }
    siginfo_t info {};
    if (::waitid(P_PID, static_cast<id_t>(started.pid), &info, WEXITED) != 0)
        return "the end of its looker could not be collected";
    auto raw = std::make_unique<detail::RawLook>();
    return detail::lookerProblem(info, started.answer.get(), *raw);
}

std::string lookerProblemOf(pid_t pid, uid_t runner)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    const auto program = std::filesystem::read_symlink(proc + "/exe", ec);
    if (ec)
        return {};
    struct stat st {};
    const uid_t owner = ::stat(program.c_str(), &st) == 0 ? st.st_uid : 0;
    // The file it keeps, by its name: the link of a descriptor kept open shows the path it was opened
    // at, " (deleted)" once another was renamed over it.
    std::filesystem::path path = program.parent_path() / kLookerName;
    xpc::detail::UniqueFd kept;
    // Stepped with error codes: a process that ends meanwhile ends the walk, and throws nothing.
    for (std::filesystem::directory_iterator it(proc + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
        const auto& entry = *it;
        std::error_code linkError;
        auto target = std::filesystem::read_symlink(entry.path(), linkError).string();
        if (linkError)
            continue;
        constexpr std::string_view kDeleted = " (deleted)";
        if (target.size() > kDeleted.size() && target.compare(target.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
            target.resize(target.size() - kDeleted.size());
        if (std::filesystem::path(target).filename() != kLookerName)
            continue;
        kept = xpc::detail::UniqueFd(::open(entry.path().c_str(), O_PATH | O_CLOEXEC));
        if (kept.get() >= 0) {
            path = target;
            break;
        }
    }
    const auto trusted = runtime::layout()->trustedUid;
    auto atPath = openLookerFile(path, runner, owner);
    const auto answers = [&](int fd) { return lookerAnswerProblem(fd, trusted); };
    if (kept.get() < 0) {
        if (atPath.fd.get() < 0)
            return "its looker " + path.string() + " " + atPath.problem + " (it tries it again every second)";
        const auto problem = answers(atPath.fd.get());
        return problem.empty() ? std::string()
                               : "its looker " + path.string() + " answers no look (" + problem +
                                     "); put a looker that answers at its path (it tries it again every second)";
    }
    struct stat keptStat {};
    const bool keptRead = ::fstat(kept.get(), &keptStat) == 0;
    const std::string keptProblem = keptRead ? fileProblem(keptStat, runner, owner) : "cannot be read";
    const auto problem = keptProblem.empty() ? answers(kept.get()) : std::string();
    if (keptProblem.empty() && problem.empty())
        return {};
    const std::string runs = "its looker " + path.string() + " (the file it runs) " +
                             (keptProblem.empty() ? "answers no look (" + problem + ")" : keptProblem);
    constexpr const char* kTakes = " (it takes it at its next look)";
    // What stands at its path: another file, which it takes at its next look where it will do; the
    // one it runs; or one it will not take, and why.
    if (atPath.fd.get() < 0)
        return runs + ", and the file at its path will not do (it " + atPath.problem +
               "): mend that, and put a looker that answers there" + kTakes;
    if (keptRead && atPath.device == keptStat.st_dev && atPath.inode == keptStat.st_ino)
        return runs + "; put a looker that answers at its path" + kTakes;
    if (const auto atPathProblem = answers(atPath.fd.get()); !atPathProblem.empty())
        return runs + ", nor does the file now at its path answer (" + atPathProblem +
               "); put a looker that answers there" + kTakes;
    return runs + "; the file now at its path answers, and it takes it at its next look: ask again";
}

}  // namespace platform::security
