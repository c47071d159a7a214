#pragma once
// The looker program (looker/main.cpp, crvn-looker) that looks at other processes for this one
// (peer_looks.hpp): found, checked and kept open. A program that admits peers looks at each of them,
// so without its looker it admits nobody, root included; what stands in the looker's place therefore
// decides every admission, and is checked as carefully as the program itself.
//
// The looker is installed beside the program that runs it. It is opened without following a link and
// kept only once it will do: a regular file that nobody but its owner may write, whose owner is root,
// this process's user or the owner of this process's own program (who could change that program as
// well). The descriptor kept is the file that runs, whatever comes to stand at its path later. While
// it will not do (missing for a moment in an upgrade's rename, no descriptor left, a file of the wrong
// owner), it is tried again at most once a second (by the platform clock), and every change (found,
// refused and why, back again) is logged as it happens. Callable on any thread.

#include <sys/types.h>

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
    xpc::detail::UniqueFd fd;  // open, close-on-exec, when it will do
    std::string problem;       // else why not: "is missing", "is not a regular file", ...
};

// Opens `path` and checks it as the looker of a program run by `runner` from a file owned by
// `programOwner`.
LookerFile openLookerFile(const std::filesystem::path& path, uid_t runner, uid_t programOwner);

class LookerProgram {
public:
    // The looker at `path`, for this process (its user, the owner of its program file); nothing is
    // opened until it is first asked for.
    explicit LookerProgram(std::filesystem::path path);
    LookerProgram(const LookerProgram&) = delete;
    LookerProgram& operator=(const LookerProgram&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The descriptor to run the looker from, kept for this object's life; -1 while it will not do,
    // and then `why` (when given) says why, naming the path. Opens it at the first call and, after a
    // failure, again once kLookerRetry has passed since the last try.
    int descriptor(std::string* why = nullptr);

private:
    const std::filesystem::path path_;
    std::mutex mutex_;
    xpc::detail::UniqueFd fd_;
    bool tried_ = false;
    dispatch::Time triedAt_{};
    std::string problem_;  // the last try's, as logged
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

// Why the looker beside `program` (run by `runner`) would not do for it; empty where it would. For a
// tool that asks why that program refuses it.
std::string lookerProblemBeside(const std::filesystem::path& program, uid_t runner);

}  // namespace platform::security
