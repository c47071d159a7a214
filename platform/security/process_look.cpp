#include "platform/security/process_look.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace platform::security {

namespace {

// A process's list of mappings; a longer one is not read, and its process not identified.
constexpr std::size_t kMaxMapsBytes = 8u << 20;
// statfs's type of a FUSE file system, whose files say what their server likes (any owner, any mode).
constexpr long kFuseMagic = 0x65735546;

// Reads the whole of a small /proc file open at `fd` into `buffer`, from its start (where the kernel
// writes it anew); its length, or -1 when it cannot be read or does not fit.
ssize_t readProcText(int fd, char* buffer, std::size_t capacity)
{
    std::size_t have = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buffer + have, capacity - have, static_cast<off_t>(have));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            return static_cast<ssize_t>(have);
        have += static_cast<std::size_t>(n);
        if (have == capacity)
            return -1;
    }
}

// /proc/`pid` and `rest`, opened for reading; -1 when it cannot be.
int openProcFile(pid_t pid, const char* rest, pid_t task = 0)
{
    char path[64];
    return detail::procPath(path, sizeof path, pid, rest, task) ? ::open(path, O_RDONLY | O_CLOEXEC) : -1;
}

template <typename T>
bool parseNumber(std::string_view digits, int base, T& value)
{
    const auto [at, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    return ec == std::errc() && at == digits.data() + digits.size() && !digits.empty();
}

// The number after `key` (a line "Key:\t123 kB") in a status text; 0 when it is not there.
std::uint64_t statusField(std::string_view text, std::string_view key)
{
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (line.substr(0, key.size()) != key)
            continue;
        line.remove_prefix(key.size());
        const std::size_t from = line.find_first_not_of(" \t");
        if (from == std::string_view::npos)
            return 0;
        line.remove_prefix(from);
        std::uint64_t value = 0;
        parseNumber(line.substr(0, line.find_first_not_of("0123456789")), 10, value);
        return value;
    }
    return 0;
}

// The stamp from the status file open at `fd`, read into `window`; false (and a tracer, so that the
// process counts as traced) when it cannot be read.
bool readStamp(int fd, char* window, std::size_t capacity, MappingStamp& stamp)
{
    const ssize_t n = fd >= 0 ? readProcText(fd, window, capacity) : -1;
    const std::string_view text(window, n > 0 ? static_cast<std::size_t>(n) : 0);
    if (n <= 0 || text.find("TracerPid:") == std::string_view::npos) {
        stamp.tracer = ~std::uint64_t{0};
        return false;
    }
    stamp.sizeKiB = statusField(text, "VmSize:");
    stamp.programKiB = statusField(text, "VmExe:");
    stamp.librariesKiB = statusField(text, "VmLib:");
    stamp.tracer = statusField(text, "TracerPid:");
    return true;
}

// Whether the process `pid` runs in this process's user and pid namespaces. In namespaces of its own
// a user is root there: it may point its exe link at any program, name any process of its namespace in
// the credentials it sends, and mount a loader configuration of its own.
bool inOurNamespaces(pid_t pid)
{
    for (const char* kind : {"/ns/user", "/ns/pid"}) {
        char theirsPath[48], oursPath[48] = "/proc/self";
        std::strcat(oursPath, kind);
        struct stat theirs {}, ours {};
        if (!detail::procPath(theirsPath, sizeof theirsPath, pid, kind) || ::stat(theirsPath, &theirs) != 0 ||
            ::stat(oursPath, &ours) != 0 || theirs.st_dev != ours.st_dev || theirs.st_ino != ours.st_ino)
            return false;
    }
    return true;
}

// Whether the file of one executable mapping of process `pid` (`range` as its list of mappings gives
// it, with the file's device, inode and path) can be changed by root alone: a regular file of root (or
// the layout's trusted user) that nobody else may write, on a file system that cannot say what it
// likes of its files (FUSE).
bool mappedFileIsRootsAlone(pid_t pid, std::string_view range, unsigned major, unsigned minor, std::uint64_t inode,
                            std::string_view path, uid_t trustedUid, detail::LookScratch& scratch)
{
    struct stat st {};
    struct statfs fs {};
    // The mapping's own link leads to the very file mapped, whatever its path is now; only root may
    // follow it. Otherwise the path the list shows, where it still leads to that file.
    // (The link's device may differ from the one the list shows, as a btrfs subvolume's does: the link
    // is the mapped file itself, so its inode is enough of a check.)
    bool found = false;
    if (detail::procPath(scratch.link, sizeof scratch.link - range.size() - 1, pid, "/map_files/")) {
        const std::size_t at = std::strlen(scratch.link);
        std::memcpy(scratch.link + at, range.data(), range.size());
        scratch.link[at + range.size()] = '\0';
        found = ::stat(scratch.link, &st) == 0 && ::statfs(scratch.link, &fs) == 0 && st.st_ino == inode;
    }
    if (!found && !path.empty() && path.front() == '/' && path.size() < sizeof scratch.file) {
        std::memcpy(scratch.file, path.data(), path.size());
        scratch.file[path.size()] = '\0';
        found = ::stat(scratch.file, &st) == 0 && ::statfs(scratch.file, &fs) == 0 && st.st_ino == inode &&
                major(st.st_dev) == major && minor(st.st_dev) == minor;
    }
    return found && S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == trustedUid) &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && fs.f_type != kFuseMagic;
}

// Judges one line of a list of mappings ("start-end perms offset major:minor inode   path"); false when
// it maps executable what root alone could not have changed, or cannot be read.
bool lineRunsOnlyRootsCode(pid_t pid, std::string_view line, uid_t trustedUid, detail::LookScratch& scratch,
                           std::size_t& checkedCount)
{
    std::string_view fields[5];
    for (auto& field : fields) {
        const std::size_t space = line.find(' ');
        if (space == std::string_view::npos)
            return false;
        field = line.substr(0, space);
        line = line.substr(space + 1);
    }
    const std::string_view path = line.substr(std::min(line.find_first_not_of(' '), line.size()));
    if (fields[1].size() < 3 || fields[1][2] != 'x')
        return true;
    unsigned major = 0, minor = 0;
    std::uint64_t inode = 0;
    const std::size_t colon = fields[3].find(':');
    if (colon == std::string_view::npos || !parseNumber(fields[3].substr(0, colon), 16, major) ||
        !parseNumber(fields[3].substr(colon + 1), 16, minor) || !parseNumber(fields[4], 10, inode))
        return false;
    if (inode == 0)
        return path == "[vdso]" || path == "[vsyscall]";  // else executable memory that no file backs
    const detail::LookScratch::File file{makedev(major, minor), inode};
    const auto* const checked = scratch.checked;
    if (std::any_of(checked, checked + checkedCount,
                    [&](const auto& f) { return f.device == file.device && f.inode == file.inode; }))
        return true;
    if (!mappedFileIsRootsAlone(pid, fields[0], major, minor, inode, path, trustedUid, scratch))
        return false;
    // Beyond the room for them, files are judged again as often as they are mapped.
    if (checkedCount < detail::LookScratch::kMaxFilesChecked)
        scratch.checked[checkedCount++] = file;
    return true;
}

// Whether every file the process `pid` maps executable can be changed by root alone, and it runs no
// executable memory that no file backs (besides the kernel's vDSO), as a signed program's library
// validation would have it. A library of the user's own, loaded however (a preloaded one whose
// variable has since been wiped, one named in a loader configuration), is refused here. What the list
// cannot show (code that ran and then unmapped itself) is not seen. The list is read a window at a
// time from `fd`, where it was opened.
bool runsOnlyRootsCode(pid_t pid, int fd, uid_t trustedUid, detail::LookScratch& scratch)
{
    if (fd < 0)
        return false;
    std::size_t have = 0, total = 0, checkedCount = 0;
    bool judged = true;
    for (bool ended = false; judged && !ended;) {
        const ssize_t n = ::read(fd, scratch.window + have, sizeof scratch.window - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || (total += static_cast<std::size_t>(std::max<ssize_t>(n, 0))) > kMaxMapsBytes) {
            judged = false;
            break;
        }
        ended = n == 0;
        have += static_cast<std::size_t>(n);
        // Every whole line in the window; at the end, what is left is the last line.
        std::string_view text(scratch.window, have);
        for (std::size_t end; judged && (end = text.find('\n')) != std::string_view::npos; text.remove_prefix(end + 1))
            judged = lineRunsOnlyRootsCode(pid, text.substr(0, end), trustedUid, scratch, checkedCount);
        if (judged && ended && !text.empty())
            judged = lineRunsOnlyRootsCode(pid, text, trustedUid, scratch, checkedCount);
        // A line that fills the window is no line of this list.
        if (text.size() == sizeof scratch.window)
            judged = false;
        std::memmove(scratch.window, text.data(), text.size());
        have = text.size();
    }
    return judged;
}

}  // namespace

std::optional<MappingStamp> mappingStampOf(pid_t pid)
{
    // A few KiB: a very long list of groups or of processors could make it longer, and it then counts
    // as unreadable.
    char text[16384];
    MappingStamp stamp;
    const int fd = openProcFile(pid, "/status");
    const bool read = readStamp(fd, text, sizeof text, stamp);
    if (fd >= 0)
        ::close(fd);
    if (!read)
        return std::nullopt;
    return stamp;
}

namespace detail {

void beginLook(pid_t pid, LookPage& page)
{
    auto& files = page.files;
    // The stat line's file is the task's: should the pid name another process later, it reads nothing.
    files.stat = openProcFile(pid, "/stat", pid);
    page.before = files.stat >= 0 ? imageOf(pid, &page.versionBefore, files.stat) : std::nullopt;
    // Opened once the exec is known: lists opened before an exec would show the mappings of the exec
    // it ended, and the look after the reads would not tell.
    files.status = openProcFile(pid, "/status");
    files.maps = openProcFile(pid, "/maps");
}

void endLook(pid_t pid, uid_t trustedUid, LookPage& page)
{
    RawLook& result = page.result;
    // Only the looks after the reads count: whatever the pid named while the link was read, the program
    // is the token's only if the token's process still runs once it has been read, in the same exec as
    // before (an exec in between would pair one program's path, or mappings, with another's).
    const auto& before = page.before;
    const std::uint32_t versionBefore = page.versionBefore;
    std::uint32_t versionAfter = 0;
    auto& files = page.files;
    // Why the program link could not be read; 0 where it was.
    int error = 0;
    if (before && !before->hidden) {
        char path[48];
        const bool named = procPath(path, sizeof path, pid, "/exe");
        const ssize_t n = named ? ::readlink(path, result.path, sizeof result.path) : -1;
        if (n < 0)
            error = named ? errno : ENAMETOOLONG;
        else if (static_cast<std::size_t>(n) >= sizeof result.path)
            error = ENAMETOOLONG;  // a link that fills the buffer may have been cut short
        // The stamp first: whatever changes after it moves it again. A process whose program cannot be
        // named is judged no further: nothing would admit it.
        if (error == 0) {
            result.pathLength = static_cast<std::uint32_t>(n);
            result.altered = !readStamp(files.status, page.scratch.window, sizeof page.scratch.window, result.stamp) ||
                             result.stamp.tracer != 0 || !inOurNamespaces(pid) ||
                             !runsOnlyRootsCode(pid, files.maps, trustedUid, page.scratch);
        }
    }
    const auto after = files.stat >= 0 ? imageOf(pid, &versionAfter, files.stat) : std::nullopt;
    for (int* fd : {&files.stat, &files.status, &files.maps})
        if (*fd >= 0)
            ::close(std::exchange(*fd, -1));
    using Outcome = ProcessLook::Outcome;
    // Gone only where the process is gone or not the one it was: a link that cannot be read is said so.
    Outcome outcome = Outcome::Gone;
    if (before && after && *before == *after && versionBefore == versionAfter) {
        result.image = *before;
        result.processVersion = versionBefore;
        outcome = before->hidden ? Outcome::Hidden : error == 0 ? Outcome::Read : Outcome::Unreadable;
    }
    if (outcome == Outcome::Unreadable)
        result.error = error;
    if (outcome != Outcome::Read)
        result.pathLength = 0;
    result.outcome = static_cast<std::uint8_t>(outcome);
    result.size = sizeof result;
    result.complete = true;
}

void look(pid_t pid, uid_t trustedUid, LookPage& page)
{
    beginLook(pid, page);
    endLook(pid, trustedUid, page);
}

const char* answerProblem(const RawLook& raw, std::size_t bytes)
{
    // The magic and the version first: they keep their place in every version.
    if (bytes < offsetof(RawLook, version) + sizeof raw.version || raw.magic != kLookMagic)
        return "the looker's answer is not a look";
    if (raw.version != kLookVersion)
        return "the looker answers in another version than this program reads (install them together)";
    if (raw.size != sizeof raw || bytes != sizeof raw || !raw.complete ||
        raw.outcome > static_cast<std::uint8_t>(ProcessLook::Outcome::NotLooked))
        return "the looker's answer is not whole";
    return nullptr;
}

ProcessLook finding(const RawLook& raw, dispatch::Time at)
{
    ProcessLook look;
    look.at = at;
    look.outcome = raw.complete ? static_cast<ProcessLook::Outcome>(raw.outcome) : ProcessLook::Outcome::Unanswered;
    using Outcome = ProcessLook::Outcome;
    // Only a look that found the process running the same exec throughout says which.
    if (look.outcome == Outcome::Gone || !look.answered())
        return look;
    look.image = raw.image;
    look.processVersion = raw.processVersion;
    if (look.outcome == Outcome::Unreadable) {
        look.error = raw.error;
        return look;
    }
    look.altered = raw.altered;
    look.stamp = raw.stamp;
    look.path.assign(raw.path, std::min<std::size_t>(raw.pathLength, sizeof raw.path));
    return look;
}

}  // namespace detail

std::string ProcessLook::errorName() const
{
    const char* const name = ::strerrorname_np(error);
    return name ? name : "errno " + std::to_string(error);
}

ProcessLook lookHere(pid_t pid, uid_t trustedUid)
{
    const auto at = dispatch::now();
    auto page = std::make_unique<detail::LookPage>();
    detail::look(pid, trustedUid, *page);
    return detail::finding(page->result, at);
}

}  // namespace platform::security
