#include "platform/xpc/service_socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/foundation/files.hpp"
#include "platform/runtime/layout.hpp"

namespace platform::xpc::detail {

namespace {

bool isNameChar(char c, bool first)
{
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    return alnum || (!first && (c == '.' || c == '_' || c == '-'));
}

bool makeAddress(const std::filesystem::path& path, sockaddr_un& address, std::string& failure)
{
    address = {};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof address.sun_path) {
        failure = "socket path too long: " + text;
        return false;
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

std::string errnoText(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// A user's socket folder: that user's own, and nobody else may even look inside. The folder above it
// must be the user's too and writable by nobody else, or another user could put a folder of their own
// in its place.
bool isPrivateFolder(const std::filesystem::path& folder, uid_t owner)
{
    struct stat st {};
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == owner &&
           (st.st_mode & 07777) == 0700 && runtime::isTrusted(folder.parent_path(), owner);
}

bool isSystemFolder(const runtime::Layout& layout)
{
    struct stat st {};
    return ::lstat(layout.xpcSystemDirectory.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           runtime::isTrusted(layout.xpcSystemDirectory, layout.trustedUid);
}

int connectTo(const std::filesystem::path& path, std::string& failure)
{
    sockaddr_un address;
    if (!makeAddress(path, address, failure))
        return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        failure = errnoText("socket");
        return -1;
    }
    int rc;
    do
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        failure = errnoText("connect " + path.string());
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether a listener holds the socket at `path`, found without waiting on it: a connect that it
// accepts, or that its full queue turns away at once (a listener that accepts nothing, or not yet: a
// blocking connect would wait on it for as long); a socket file that nobody listens on refuses.
bool listenerAt(const std::filesystem::path& path)
{
    sockaddr_un address;
    std::string ignored;
    if (!makeAddress(path, address, ignored))
        return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    int rc;
    do
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    while (rc != 0 && errno == EINTR);
    const bool held = rc == 0 || errno == EAGAIN || errno == EINPROGRESS;
    ::close(fd);
    return held;
}

}  // namespace

bool isValidServiceName(std::string_view name)
{
    if (name.empty() || name.size() > 128)
        return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (!isNameChar(name[i], i == 0))
            return false;
    return true;
}

int dialService(std::string_view name, bool privileged, std::string& failure, bool& inSystemFolder)
{
    inSystemFolder = false;
    if (!isValidServiceName(name)) {
        failure = "invalid service name";
        return -1;
    }
    const auto layout = runtime::layout();
    const std::string file = std::string(name) + ".sock";
    const bool systemTrusted = isSystemFolder(*layout);
    if (privileged) {
        if (!systemTrusted) {
            failure = "the system socket folder is missing or not root's alone: " + layout->xpcSystemDirectory.string();
            return -1;
        }
        inSystemFolder = true;
        return connectTo(layout->xpcSystemDirectory / file, failure);
    }
    struct stat st {};
    const auto inSystemFolderPath = layout->xpcSystemDirectory / file;
    if (systemTrusted && ::lstat(inSystemFolderPath.c_str(), &st) == 0) {
        inSystemFolder = true;
        return connectTo(inSystemFolderPath, failure);
    }
    const uid_t uid = ::geteuid();
    const auto folder = layout->xpcUserDirectory(uid);
    // A service in neither folder is said so, naming both: the dialler may have meant either.
    if (!isPrivateFolder(folder, uid)) {
        failure = (systemTrusted ? "no socket at " + inSystemFolderPath.string() + ", and no service " : "no service ") +
                  std::string(name) + " for this user (its socket folder is missing or not private: " + folder.string() + ")";
        return -1;
    }
    if (::lstat((folder / file).c_str(), &st) != 0 && errno == ENOENT) {
        failure = "no socket at " + (folder / file).string() +
                  (systemTrusted ? " or " + inSystemFolderPath.string()
                                 : " (and the system socket folder is missing or not root's alone: " +
                                       layout->xpcSystemDirectory.string() + ")");
        return -1;
    }
    return connectTo(folder / file, failure);
}

std::optional<std::filesystem::path> servedAt(std::string_view name)
{
    if (!isValidServiceName(name))
        return std::nullopt;
    const auto layout = runtime::layout();
    const uid_t uid = ::geteuid();
    const auto folder = uid == layout->trustedUid ? layout->xpcSystemDirectory : layout->xpcUserDirectory(uid);
    const auto path = folder / (std::string(name) + ".sock");
    if (!listenerAt(path))
        return std::nullopt;
    return path;
}

int listenOnService(std::string_view name, bool ownerOnly, std::filesystem::path& socketPath, std::string& failure,
                    bool& taken)
{
    taken = false;
    if (!isValidServiceName(name)) {
        failure = "invalid service name";
        return -1;
    }
    const auto layout = runtime::layout();
    const uid_t uid = ::geteuid();
    const bool system = uid == layout->trustedUid;
    const auto folder = system ? layout->xpcSystemDirectory : layout->xpcUserDirectory(uid);
    if (auto error = foundation::createDirectory(folder, true, system ? 0755 : 0700)) {
        failure = "cannot create " + folder.string() + ": " + error->description;
        return -1;
    }
    if (system ? !isSystemFolder(*layout) : !isPrivateFolder(folder, uid)) {
        failure = "the socket folder is not safe: " + folder.string();
        return -1;
    }
    socketPath = folder / (std::string(name) + ".sock");
    sockaddr_un finalAddress;
    if (!makeAddress(socketPath, finalAddress, failure))
        return -1;
    struct stat existing {};
    if (::lstat(socketPath.c_str(), &existing) == 0) {
        // A socket left by a listener that died is replaced; one that a listener still holds is not.
        if (listenerAt(socketPath)) {
            failure = "a live listener answers at " + socketPath.string();
            taken = true;
            return -1;
        }
    }
    // The socket is bound in a private folder and gets its mode there, then moves into place, so that
    // nobody can connect while the umask's mode still applies.
    std::string staging = (folder / ".bind-XXXXXX").string();
    if (::mkdtemp(staging.data()) == nullptr) {
        failure = errnoText("mkdtemp in " + folder.string());
        return -1;
    }
    const std::filesystem::path staged = std::filesystem::path(staging) / "s";
    sockaddr_un address;
    int fd = -1;
    if (makeAddress(staged, address, failure)) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const mode_t mode = ownerOnly || !system ? 0600 : 0666;
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::chmod(staged.c_str(), mode) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
            ::rename(staged.c_str(), socketPath.c_str()) != 0) {
            failure = errnoText("listen on " + socketPath.string());
            if (fd >= 0)
                ::close(fd);
            fd = -1;
        }
    }
    ::unlink(staged.c_str());
    ::rmdir(staging.c_str());
    return fd;
}

}  // namespace platform::xpc::detail
