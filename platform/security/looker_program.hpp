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
// whatever comes to stand at its path later. While it will not do (missing for a moment in an
// upgrade's rename, no descriptor left, a file of the wrong owner), it is tried again at most once a
// second (by the platform clock), and every change (found, refused and why, back again) is logged as
// it happens.
//
// A look that fails for the looker's own reasons (it could not be started from the file kept, it ended
// without an answer, or its answer is not a look of this version) has the file kept and the one at the
// path checked again, as at the start: one at the path that is another file and will do is taken (the
// look then runs again with it), else the one kept stays while it will still do, else none is kept;
// the log says which. Callable on any thread.

#include <sys/types.h>

#include <cstdint>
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

// A file opened and checked as a looker: its descriptor, or why it will not do.
struct LookerFile {
    xpc::detail::UniqueFd fd;  // O_PATH, close-on-exec, when it will do
    dev_t device = 0;
    ino_t inode = 0;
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
    std::uint64_t generation = 0;  // which file kept, counted across every LookerProgram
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
    // passed since the last try.
    std::shared_ptr<const HeldLooker> held(std::string* why = nullptr);
    // A look run from `failed` failed for the looker's own reason `why`: the file kept and the one at
    // the path are checked again (see above), and the log says which is kept. True when another looker
    // is kept now than `failed`, which a look may run again.
    bool lookFailed(const HeldLooker& failed, const std::string& why);

private:
    const std::filesystem::path path_;
    std::mutex mutex_;
    std::shared_ptr<const HeldLooker> held_;
    bool tried_ = false;
    dispatch::Time triedAt_{};
    std::string problem_;     // the last try's, as logged
    std::string failureSaid_; // the last failed look's line, as logged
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
// (exit status 1)", "the looker's answer is not a look"). Blocks its caller: for a tool that asks why a
// program refuses it.
std::string lookerAnswerProblem(int looker, uid_t trustedUid);

// Why the looker that program `pid` runs would not do for it, run by `runner`: the file it keeps open
// (found among its descriptors by its name), else the one beside its program file, checked as that
// program checks it and run once for a look; empty where it would do (or one put at its path since,
// which that program takes at its next look, would), or the program cannot be read. Names the path
// and what to do. For a tool that asks why that program refuses it; runs a looker twice at most, each
// for up to the looks' deadline.
std::string lookerProblemOf(pid_t pid, uid_t runner);

}  // namespace platform::security
