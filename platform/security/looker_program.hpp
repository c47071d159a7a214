#pragma once
// The looker program (looker/main.cpp, crvn-looker) that looks at other processes for this one
// (peer_looks.hpp): found, checked and kept open. A program that admits peers looks at each of them,
// so without its looker it admits nobody, root included; what stands in the looker's place therefore
// decides every admission, and is checked as carefully as the program itself.
//
// The looker is installed beside the program that runs it. It is opened as a path alone (O_PATH: what
// stands there cannot make the open wait, as a FIFO would, and a link is opened as itself) and kept
// only once it will do: a regular file that nobody but its owner may write, whose owner is root, this
// process's user or the owner of this process's own program (who could change that program as well),
// in folders that only such owners may change (a root folder whose sticky bit keeps others from
// renaming what is not theirs, such as /tmp, counts as one); and, started by root, it would run as
// looker/containment.hpp's user, which no account may hold. The descriptor kept is the file that runs,
// whatever comes to stand at its path later, until it is checked again (below). While it will not do
// (missing for a moment in an upgrade's rename, no descriptor left, a file of the wrong owner), it is
// tried again at most once a second (by the platform clock), and every change (found, refused and
// why, back again) is logged as it happens.
//
// What the check saw of the file kept (its size, modification and change times: FileStamp) is
// compared with the file before each look, one fstat of the descriptor kept: a file written in place
// (cp over it), whose mode or owner changed, or that another was renamed over (which unlinks it, and
// so changes it) has the looker checked again as at the start. So does a look that fails for the
// looker's own reasons: it could not be started from the file kept, it ended without an answer, its
// answer is not a look of this version, or it was killed at its deadline while the file it ran differs
// from what the check saw (a program written over the looker that never answers is the looker's
// failure, not the peer's). Checked again, one at the path that is another file and will do is taken,
// else the one kept stays while it will still do, else none is kept; the log says which, and why the
// one at the path will not do. A file kept that changed is in doubt only until a look run from it as
// it is now answers (an upgrade written in place): from then on it is kept as checked anew, and a look
// it does not answer in time is again the peer's. Callable on any thread.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dispatch/clock.hpp"
#include "platform/xpc/unique_fd.hpp"

namespace platform::security {

// How often at most a looker that would not do is tried again.
inline constexpr std::chrono::seconds kLookerRetry{1};
// The looker's file name beside the program that runs it.
inline constexpr const char* kLookerName = "crvn-looker";

// What a check saw of a looker file that a change of its content, mode, owner or links would change.
struct FileStamp {
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    static FileStamp of(const struct stat& st);
    bool operator==(const FileStamp& other) const;
    // What differs from `before`, for a log line: "it was written in place", "its mode, owner or links changed".
    std::string changeFrom(const FileStamp& before) const;
};

// A file opened and checked as a looker: its descriptor, or why it will not do.
struct LookerFile {
    xpc::detail::UniqueFd fd;  // O_PATH, close-on-exec, when it will do
    dev_t device = 0;
    ino_t inode = 0;
    FileStamp stamp;           // as the check saw it
    std::string problem;       // else why not: "is missing", "is not a regular file", ...
};

// Opens `path` and checks it as the looker of a program run by `runner` from a file owned by
// `programOwner`.
LookerFile openLookerFile(const std::filesystem::path& path, uid_t runner, uid_t programOwner);

// A looker file kept to run looks from: shared by the looks that run it, so that it stays open while
// they start even once another is taken.
struct HeldLooker {
    xpc::detail::UniqueFd fd;  // O_PATH, close-on-exec
    dev_t device = 0;
    ino_t inode = 0;
    FileStamp checked;             // as the check that took it saw it
    std::uint64_t generation = 0;  // which file kept, counted across every LookerProgram

    // Whether the file differs now from what the check that took it saw (or cannot be read): one
    // fstat, of the descriptor kept.
    bool changedSinceChecked() const;
};

class LookerProgram {
public:
    // The looker at `path`, for this process (its user, the owner of its program file); nothing is
    // opened until it is first asked for.
    explicit LookerProgram(std::filesystem::path path);
    LookerProgram(const LookerProgram&) = delete;
    LookerProgram& operator=(const LookerProgram&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The looker to run a look from; null while none will do, and then `why` (when given) says why,
    // naming the path. Opens it at the first call and, while none is kept, again once kLookerRetry has
    // passed since the last try; checks the one kept again where its file changed since it was last
    // seen (see above). `seen` (when given) gets what its file was as it is handed out.
    std::shared_ptr<const HeldLooker> held(std::string* why = nullptr, FileStamp* seen = nullptr);
    // A look run from `failed` failed for the looker's own reason `why`: the file kept and the one at
    // the path are checked again (see above), and the log says which is kept. True when another looker
    // is kept now than `failed`, which a look may run again.
    bool lookFailed(const HeldLooker& failed, const std::string& why);
    // A look run from `looker`, whose file was as `ranAs` when it started, answered: where that differs
    // from what its check saw and the file is still as it ran, the file is kept as checked anew.
    void lookAnswered(const HeldLooker& looker, const FileStamp& ranAs);

private:
    // Checks the file kept (`held_`) and the one at the path again, for the reason `cause` ("failed a
    // look (...)", "changed since it was checked (...)"), and logs which is kept. True when another is.
    bool checkAgainLocked(const std::string& cause, bool lookFailed);

    const std::filesystem::path path_;
    std::mutex mutex_;
    std::shared_ptr<const HeldLooker> held_;
    FileStamp seen_;          // of held_'s file, as last seen before a look
    bool tried_ = false;
    dispatch::Time triedAt_{};
    std::string problem_;     // the last try's, as logged
    std::string failureSaid_; // the last check's line again, as logged
};

// The looker this process's looks run: the one beside its own program file, unless one was put in its
// place (never null).
std::shared_ptr<LookerProgram> lookerProgram();
// Puts the looker at `path` in the place of the one beside this program (tests, whose programs are
// not installed beside a looker); an empty path puts that one back.
void useLookerAt(const std::filesystem::path& path);
// Opens and checks the looker now, logging what it found: a program that admits peers calls it as it
// starts, so that a looker that will not do is said at once rather than at the first peer's refusal.
void openLookerNow();

// Runs the looker from the descriptor `looker` for a look at this process (judging root's code against
// `trustedUid`), and waits for it (in real time, at most the looks' deadline, then it is killed): empty
// where it answered a whole look of this version, else why not ("its looker ended without an answer
// (exit status 1)", "the looker's answer is not a look", "its looker did not answer within its
// deadline of 2 s"). Blocks its caller: for a tool that asks why a program refuses it.
std::string lookerAnswerProblem(int looker, uid_t trustedUid);

// Why the looker that program `pid` runs would not do for it, run by `runner`: the file it keeps open
// (found among its descriptors by its name), else the one beside its program file, checked as that
// program checks it and run once for a look; where the file kept fails, why the one at its path will
// not do either, or that it answers (that program takes it at its next look). Empty where the file it
// runs would do, or the program cannot be read. Names the path and what to do. For a tool that asks
// why that program refuses it; runs a looker twice at most, each for up to the looks' deadline.
std::string lookerProblemOf(pid_t pid, uid_t runner);

}  // namespace platform::security
