#include "platform/security/code_identity.hpp"

#include <errno.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "platform/dispatch/replaceable.hpp"
#include "platform/runtime/layout.hpp"
#include "platform/security/bounded_file.hpp"
#include "platform/xpc/service_socket.hpp"

namespace platform::security {

namespace {

// The registry lists a few programs; a bigger file is not one root wrote for us.
constexpr std::size_t kMaxRegistryBytes = 1 << 20;

bool stillRuns(const xpc::AuditToken& token)
{
    const auto start = xpc::processStartTime(token.pid());
    return start && static_cast<std::uint32_t>(*start) == token.pidversion();
}

enum class ProgramRead { Read, Hidden, Gone };

// The program of the process the token names. Hidden: that process still runs but this one may not
// read its exe link (it runs as another user and may not trace it); Gone: it is gone or no longer
// that process.
ProgramRead programOf(const xpc::AuditToken& token, std::string& program)
{
    // Only the look after the link counts: whatever the pid named while the link was read, the
    // program is the token's only if the token's process still runs once it has been read. A look
    // before would only read the start time once more.
    const std::string link = "/proc/" + std::to_string(token.pid()) + "/exe";
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    const bool denied = n < 0 && (errno == EACCES || errno == EPERM);
    // The pid may have been reused before or while the link was read: the start time must still match.
    if (!stillRuns(token))
        return ProgramRead::Gone;
    if (denied)
        return ProgramRead::Hidden;
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target)
        return ProgramRead::Gone;
    program.assign(target, static_cast<std::size_t>(n));
    return ProgramRead::Read;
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
    return stillRuns(token) ? errSecSuccess : errSecCSNoSuchCode;
}

OSStatus RegistryCodeIdentitySource::identify(const xpc::AuditToken& token, CodeIdentity& identity,
                                              std::string_view systemService)
{
    std::string program;
    const ProgramRead read = programOf(token, program);
    if (read == ProgramRead::Gone)
        return errSecCSNoSuchCode;
    const auto layout = runtime::layout();
    // A program that cannot be read is known only as a root service reached in the system folder: a
    // peer of any other user could otherwise pass for it by hiding its program.
    if (read == ProgramRead::Hidden && (systemService.empty() || token.euid() != layout->trustedUid))
        return errSecCSUnsigned;
    std::string text;
    if (!readRegistry(*layout, text))
        return errSecCSReqFailed;
    return statusOf(lookUp(text, read == ProgramRead::Read ? std::string_view(program) : systemService, identity));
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
