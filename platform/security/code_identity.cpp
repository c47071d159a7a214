#include "platform/security/code_identity.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "platform/dispatch/replaceable.hpp"
#include "platform/runtime/layout.hpp"
#include "platform/security/bounded_file.hpp"

namespace platform::security {

namespace {

// The registry lists a few programs; a bigger file is not one root wrote for us.
constexpr std::size_t kMaxRegistryBytes = 1 << 20;

bool stillRuns(const xpc::AuditToken& token)
{
    const auto start = xpc::processStartTime(token.pid());
    return start && static_cast<std::uint32_t>(*start) == token.pidversion();
}

// The program of the process the token names; empty when it is gone or no longer that process.
std::string programOf(const xpc::AuditToken& token)
{
    // Only the look after the link counts: whatever the pid named while the link was read, the
    // program is the token's only if the token's process still runs once it has been read. A look
    // before would only read the start time once more.
    const std::string link = "/proc/" + std::to_string(token.pid()) + "/exe";
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target)
        return {};
    // The pid may have been reused before or while the link was read: the start time must still match.
    if (!stillRuns(token))
        return {};
    return std::string(target, static_cast<std::size_t>(n));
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

// Finds `program` in the registry text; any malformed line spoils the whole registry.
Lookup lookUp(std::string_view text, std::string_view program, CodeIdentity& identity)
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
        const std::string_view path = line.substr(0, tab1);
        const std::string_view team = line.substr(tab1 + 1, tab2 - tab1 - 1);
        const std::string_view id = line.substr(tab2 + 1);
        if (path.empty() || path.front() != '/' || team.empty() || id.empty())
            return Lookup::Malformed;
        if (path == program && result == Lookup::Unlisted && !isInterpreter(path)) {
            identity = CodeIdentity{std::string(team), std::string(id)};
            result = Lookup::Found;
        }
    }
    return result;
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

OSStatus RegistryCodeIdentitySource::identify(const xpc::AuditToken& token, CodeIdentity& identity)
{
    const std::string program = programOf(token);
    if (program.empty())
        return errSecCSNoSuchCode;
    std::string text;
    if (!readRegistry(*runtime::layout(), text))
        return errSecCSReqFailed;
    switch (lookUp(text, program, identity)) {
    case Lookup::Found:
        return errSecSuccess;
    case Lookup::Unlisted:
        return errSecCSUnsigned;
    case Lookup::Malformed:
        return errSecCSReqFailed;
    }
    return errSecCSReqFailed;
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
