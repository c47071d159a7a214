#include "platform/security/code_identity.hpp"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/replaceable.hpp"
#include "platform/runtime/layout.hpp"
#include "platform/security/bounded_file.hpp"
#include "platform/security/peer_witness.hpp"
#include "platform/xpc/service_socket.hpp"

namespace platform::security {

namespace {

// The registry lists a few programs; a bigger file is not one root wrote for us.
constexpr std::size_t kMaxRegistryBytes = 1 << 20;
// A process's list of mappings; a longer one is not read, and its process not identified.
constexpr std::size_t kMaxMapsBytes = 8u << 20;
// statfs's type of a FUSE file system, whose files say what their server likes (any owner, any mode).
constexpr long kFuseMagic = 0x65735546;

// What a process runs, as read for identification.
struct RunningProgram {
    ProcessImage image;
    std::string path;
    // It runs code that root alone could not have changed, another process traces it, or it runs in
    // namespaces of its own.
    bool altered = false;
};

enum class ProgramRead { Read, Hidden, Gone };

// The whole of a small /proc file (whose size the kernel does not tell beforehand); false when it
// cannot be read or holds more than `maxBytes`.
bool readProcFile(const std::string& path, std::size_t maxBytes, std::string& text)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char chunk[16384];
    bool whole = false;
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            whole = n == 0;
            break;
        }
        text.append(chunk, static_cast<std::size_t>(n));
        if (text.size() > maxBytes)
            break;
    }
    ::close(fd);
    return whole;
}

// Whether the process at `proc` (its /proc folder) runs in this process's user and pid namespaces.
// In namespaces of its own a user is root there: it may point its exe link at any program, name any
// process of its namespace in the credentials it sends, and mount a loader configuration of its own.
bool inOurNamespaces(const std::string& proc)
{
    for (const std::string kind : {"user", "pid"}) {
        struct stat theirs {}, ours {};
        if (::stat((proc + "/ns/" + kind).c_str(), &theirs) != 0 || ::stat(("/proc/self/ns/" + kind).c_str(), &ours) != 0 ||
            theirs.st_dev != ours.st_dev || theirs.st_ino != ours.st_ino)
            return false;
    }
    return true;
}

// Whether the file of one executable mapping of the process at `proc` (`range` as its list of
// mappings gives it, with the file's device, inode and path) can be changed by root alone: a regular
// file of root (or the layout's trusted user) that nobody else may write, on a file system that cannot
// say what it likes of its files (FUSE).
bool mappedFileIsRootsAlone(const std::string& proc, std::string_view range, unsigned major, unsigned minor,
                            std::uint64_t inode, std::string_view path, uid_t trustedUid)
{
    struct stat st {};
    struct statfs fs {};
    // The mapping's own link leads to the very file mapped, whatever its path is now; only root may
    // follow it. Otherwise the path the list shows, where it still leads to that file.
    // (The link's device may differ from the one the list shows, as a btrfs subvolume's does: the link
    // is the mapped file itself, so its inode is enough of a check.)
    const std::string link = proc + "/map_files/" + std::string(range);
    bool found = ::stat(link.c_str(), &st) == 0 && ::statfs(link.c_str(), &fs) == 0 && st.st_ino == inode;
    if (!found && !path.empty() && path.front() == '/') {
        const std::string file(path);
        found = ::stat(file.c_str(), &st) == 0 && ::statfs(file.c_str(), &fs) == 0 && st.st_ino == inode &&
                major(st.st_dev) == major && minor(st.st_dev) == minor;
    }
    return found && S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == trustedUid) &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && fs.f_type != kFuseMagic;
}

// Whether every file the process at `proc` maps executable can be changed by root alone, and it runs
// no executable memory that no file backs (besides the kernel's vDSO), as a signed program's library
// validation would have it. A library of the user's own, loaded however (a preloaded one whose
// variable has since been wiped, one named in a loader configuration), is refused here. What the list
// cannot show (code that ran and then unmapped itself) is not seen.
bool runsOnlyRootsCode(const std::string& proc, uid_t trustedUid)
{
    std::string text;
    if (!readProcFile(proc + "/maps", kMaxMapsBytes, text))
        return false;
    std::vector<std::pair<dev_t, std::uint64_t>> checked;
    std::string_view rest(text);
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // "start-end perms offset major:minor inode   path"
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
            continue;
        unsigned major = 0, minor = 0;
        std::uint64_t inode = 0;
        const std::size_t colon = fields[3].find(':');
        const auto number = [](std::string_view digits, int base, auto& value) {
            const auto [at, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
            return ec == std::errc() && at == digits.data() + digits.size() && !digits.empty();
        };
        if (colon == std::string_view::npos || !number(fields[3].substr(0, colon), 16, major) ||
            !number(fields[3].substr(colon + 1), 16, minor) || !number(fields[4], 10, inode))
            return false;
        if (inode == 0) {
            if (path == "[vdso]" || path == "[vsyscall]")
                continue;
            return false;  // executable memory that no file backs
        }
        const std::pair<dev_t, std::uint64_t> file{makedev(major, minor), inode};
        if (std::find(checked.begin(), checked.end(), file) != checked.end())
            continue;
        if (!mappedFileIsRootsAlone(proc, fields[0], major, minor, inode, path, trustedUid))
            return false;
        checked.push_back(file);
    }
    return true;
}

// Whether another process traces the process at `proc` (a debugger may change its code at will); one
// whose status cannot be read counts as traced.
bool traced(const std::string& proc)
{
    std::ifstream status(proc + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("TracerPid:", 0) == 0)
            return line.find_first_not_of(" \t0", 10) != std::string::npos;
    return true;
}

// The program of the process the token names. Hidden: that process still runs but this one may not
// read its exe link (it runs as another user and may not trace it); Gone: it is gone, no longer that
// process, or it execs while it is looked at.
ProgramRead programOf(const xpc::AuditToken& token, uid_t trustedUid, RunningProgram& program)
{
    // Only the looks after the reads count: whatever the pid named while the link was read, the program
    // is the token's only if the token's process still runs once it has been read, in the same exec as
    // before (an exec in between would pair one program's path, or mappings, with another's).
    const std::string proc = "/proc/" + std::to_string(token.pid());
    const auto before = imageOf(token.pid());
    char target[PATH_MAX];
    ssize_t n = -1;
    if (before && !before->hidden) {
        n = ::readlink((proc + "/exe").c_str(), target, sizeof target);
        program.altered = traced(proc) || !inOurNamespaces(proc) || !runsOnlyRootsCode(proc, trustedUid);
    }
    const auto after = imageOf(token.pid());
    if (!xpc::isRunning(token) || !before || !after || !(*before == *after))
        return ProgramRead::Gone;
    program.image = *before;
    if (before->hidden)
        return ProgramRead::Hidden;
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target)
        return ProgramRead::Gone;
    program.path.assign(target, static_cast<std::size_t>(n));
    return ProgramRead::Read;
}

// Whether every live witness of the token saw the process say its hello itself, in the exec `image`.
bool witnessed(const std::vector<PeerWitness::Seen>& seen, const ProcessImage& image)
{
    return std::all_of(seen.begin(), seen.end(),
                       [&](const PeerWitness::Seen& s) { return s.ownWords && s.program == image; });
}

// Whether the registered program at `path` is the file `image` runs and can be changed by root alone:
// the file and every folder above it belong to root (or the layout's trusted user) and nobody else may
// write them, as the registry itself. Otherwise whoever may write there could put any program in its
// place.
bool isRootsAlone(const std::filesystem::path& path, const ProcessImage& image, uid_t trustedUid)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_dev != image.device || st.st_ino != image.inode)
        return false;
    for (auto at = path;; at = at.parent_path()) {
        if (::lstat(at.c_str(), &st) != 0 || (st.st_uid != 0 && st.st_uid != trustedUid) ||
            (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return false;
        if (at == at.parent_path())
            return true;
    }
}

// Reads the registry when it can be trusted.
bool readRegistry(const runtime::Layout& layout, std::string& text)
{
    const auto& path = layout.codeIdentityRegistry;
    if (!runtime::isTrusted(path.parent_path(), layout.trustedUid))
        return false;
    const uid_t owner = layout.trustedUid;
    SecretBytes bytes;
    const auto read = detail::readBoundedFile(path, false, kMaxRegistryBytes, [owner](const struct stat& st) {
        return st.st_uid == owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    }, bytes);
    text.assign(view(bytes));
    return read == detail::FileRead::Read;
}

// Whether `path` names a script interpreter this system ships (by its file name, as the registry and
// /proc/<pid>/exe name programs). Such a line is refused: every script the interpreter runs would
// carry the identity.
bool isInterpreter(std::string_view path)
{
    const std::string_view name = path.substr(path.rfind('/') + 1);
    // A versioned name (python3.11, perl5.36.0) is the same interpreter.
    for (const std::string_view family : {"python", "perl", "ruby", "node"})
        if (name.substr(0, family.size()) == family &&
            (name.size() == family.size() || name[family.size()] == '.' || (name[family.size()] >= '0' && name[family.size()] <= '9')))
            return true;
    for (const std::string_view shell : {"sh", "bash", "dash", "rbash", "zsh", "ksh", "nodejs"})
        if (name == shell)
            return true;
    return false;
}

enum class Lookup { Found, Unlisted, Malformed };

// Finds `name` (a program's absolute path, or a service name) in the registry text; any malformed line
// spoils the whole registry. The first field of a line is a path when it begins with "/" and a service
// name otherwise, so that neither kind can ever be taken for the other.
Lookup lookUp(std::string_view text, std::string_view name, CodeIdentity& identity)
{
    Lookup result = Lookup::Unlisted;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == '#')
            continue;
        const std::size_t tab1 = line.find('\t');
        const std::size_t tab2 = tab1 == std::string_view::npos ? tab1 : line.find('\t', tab1 + 1);
        if (tab2 == std::string_view::npos || line.find('\t', tab2 + 1) != std::string_view::npos)
            return Lookup::Malformed;
        const std::string_view first = line.substr(0, tab1);
        const std::string_view team = line.substr(tab1 + 1, tab2 - tab1 - 1);
        const std::string_view id = line.substr(tab2 + 1);
        const bool path = !first.empty() && first.front() == '/';
        if ((!path && !xpc::detail::isValidServiceName(first)) || team.empty() || id.empty())
            return Lookup::Malformed;
        if (first == name && result == Lookup::Unlisted && !(path && isInterpreter(first))) {
            identity = CodeIdentity{std::string(team), std::string(id)};
            result = Lookup::Found;
        }
    }
    return result;
}

OSStatus statusOf(Lookup lookup)
{
    switch (lookup) {
    case Lookup::Found:
        return errSecSuccess;
    case Lookup::Unlisted:
        return errSecCSUnsigned;
    case Lookup::Malformed:
        return errSecCSReqFailed;
    }
    return errSecCSReqFailed;
}

dispatch::Replaceable<CodeIdentitySource>& installed()
{
    // Never destroyed: checks may still run while the process exits.
    static auto* const source = new dispatch::Replaceable<CodeIdentitySource>(std::make_shared<RegistryCodeIdentitySource>());
    return *source;
}

}  // namespace

OSStatus RegistryCodeIdentitySource::locate(const xpc::AuditToken& token)
{
    if (!xpc::isRunning(token))
        return errSecCSNoSuchCode;
    // Code that its connection saw run another program, or speak through another process, is not the
    // code the token names any more: as the platform's token of a process that has execed since.
    const auto seen = PeerWitness::of(token);
    if (seen.empty())
        return errSecSuccess;
    const auto image = imageOf(token.pid());
    return image && witnessed(seen, *image) && xpc::isRunning(token) ? errSecSuccess : errSecCSNoSuchCode;
}

OSStatus RegistryCodeIdentitySource::identify(const xpc::AuditToken& token, CodeIdentity& identity,
                                              std::string_view systemService)
{
    const auto seen = PeerWitness::of(token);
    const auto layout = runtime::layout();
    RunningProgram program;
    const ProgramRead read = programOf(token, layout->trustedUid, program);
    if (read == ProgramRead::Gone || !witnessed(seen, program.image))
        return errSecCSNoSuchCode;
    // A program that cannot be read is known only as a root service reached in the system folder: a
    // peer of any other user could otherwise pass for it by hiding its program.
    if (read == ProgramRead::Hidden && (systemService.empty() || token.euid() != layout->trustedUid))
        return errSecCSUnsigned;
    // A process whose exec cannot be told from another of the same file could have been replaced by
    // one since anything saw it.
    if (program.altered || (read == ProgramRead::Read && !program.image.namesOneExec()))
        return errSecCSUnsigned;
    std::string text;
    if (!readRegistry(*layout, text))
        return errSecCSReqFailed;
    const OSStatus status =
        statusOf(lookUp(text, read == ProgramRead::Read ? std::string_view(program.path) : systemService, identity));
    if (status == errSecSuccess && read == ProgramRead::Read &&
        !isRootsAlone(program.path, program.image, layout->trustedUid))
        return errSecCSUnsigned;
    return status;
}

std::shared_ptr<CodeIdentitySource> codeIdentitySource()
{
    return installed().get();
}

std::shared_ptr<CodeIdentitySource> installCodeIdentitySource(std::shared_ptr<CodeIdentitySource> source)
{
    return installed().install(std::move(source));
}

}  // namespace platform::security
