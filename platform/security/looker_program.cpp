#include "platform/security/looker_program.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/dispatch/replaceable.hpp"
#include "platform/log/logger.hpp"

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

dispatch::Replaceable<LookerProgram>& installed()
{
    // Never destroyed: looks may still start while the process exits.
    static auto* const program =
        new dispatch::Replaceable<LookerProgram>(std::make_shared<LookerProgram>(besideThisProgram()));
    return *program;
}

}  // namespace

LookerFile openLookerFile(const std::filesystem::path& path, uid_t runner, uid_t programOwner)
{
    LookerFile file;
    // A link in the looker's place is refused: the file checked is the one at the path itself.
    xpc::detail::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (fd.get() < 0) {
        const int error = errno;
        file.problem = error == ENOENT ? "is missing"
                       : error == ELOOP ? "is a symbolic link"
                                        : "cannot be opened (" + errnoName(error) + ")";
    } else if (::fstat(fd.get(), &st) != 0) {
        file.problem = "cannot be read (" + errnoName(errno) + ")";
    } else if (!S_ISREG(st.st_mode)) {
        file.problem = "is not a regular file";
    } else if (st.st_uid != 0 && st.st_uid != runner && st.st_uid != programOwner) {
        file.problem = "is owned by uid " + std::to_string(st.st_uid) + ", neither root, uid " + std::to_string(runner) +
                       " that runs it nor the owner of the program beside it";
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        file.problem = "is writable by others than its owner (mode " + octal(st.st_mode) + ")";
    } else {
        file.fd = std::move(fd);
    }
    return file;
}

LookerProgram::LookerProgram(std::filesystem::path path) : path_(std::move(path)) {}

int LookerProgram::descriptor(std::string* why)
{
    std::lock_guard lock(mutex_);
    if (fd_.get() >= 0)
        return fd_.get();
    const auto now = dispatch::now();
    if (!tried_ || now - triedAt_ >= kLookerRetry) {
        const bool first = !tried_;
        tried_ = true;
        triedAt_ = now;
        auto file = openLookerFile(path_, ::geteuid(), ownerOfThisProgram());
        if (file.fd.get() >= 0) {
            fd_ = std::move(file.fd);
            if (first)
                logger().info("looks at peers run the looker %{public}s", path_.string());
            else
                logger().log("the looker %{public}s is in place again: peers are looked at and admitted",
                             path_.string());
            problem_.clear();
            return fd_.get();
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
    return -1;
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
    lookerProgram()->descriptor();
}

std::string lookerProblemBeside(const std::filesystem::path& program, uid_t runner)
{
    struct stat st {};
    const uid_t owner = ::stat(program.c_str(), &st) == 0 ? st.st_uid : 0;
    const auto path = program.parent_path() / kLookerName;
    auto file = openLookerFile(path, runner, owner);
    return file.fd.get() >= 0 ? std::string() : "its looker " + path.string() + " " + file.problem;
}

}  // namespace platform::security
