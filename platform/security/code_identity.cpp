#include "platform/security/code_identity.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/replaceable.hpp"
#include "platform/runtime/layout.hpp"
#include "platform/security/bounded_file.hpp"
#include "platform/security/peer_looks.hpp"
#include "platform/security/peer_witness.hpp"
#include "platform/xpc/service_socket.hpp"

namespace platform::security {

namespace {

// The registry lists a few programs; a bigger file is not one root wrote for us.
constexpr std::size_t kMaxRegistryBytes = 1 << 20;
// Identities judged from the looks admissions took, kept while their look lives, at most.
constexpr std::size_t kMaxRemembered = 64;

// What one look was identified as, for an accepted end (no system service): the checks of one
// admission (which signed program it is, then the requirement its connection is pinned to) identify it
// once.
struct Remembered {
    std::weak_ptr<const ProcessLook> look;
    OSStatus status;
    CodeIdentity identity;
};

struct IdentityMemory {
    std::mutex mutex;
    std::vector<Remembered> identified;
};

IdentityMemory& identityMemory()
{
    // Never destroyed: checks may still run while the process exits.
    static auto* const m = new IdentityMemory;
    return *m;
}

// Whether every live witness of the token saw the process say its hello itself, running the program of
// `image`, and no look of theirs found it in another exec since.
bool witnessed(const std::vector<PeerWitness::Seen>& seen, const ProcessImage& image)
{
    return std::all_of(seen.begin(), seen.end(),
                       [&](const PeerWitness::Seen& s) { return s.ownWords && s.sameExec && s.program.sameProgram(image); });
}

// The newest look a witness of the token holds (its admission's, or a later one of its connection's);
// null before the first.
std::shared_ptr<const ProcessLook> newestLook(const std::vector<PeerWitness::Seen>& seen)
{
    std::shared_ptr<const ProcessLook> newest;
    for (const auto& s : seen)
        if (s.look && (!newest || s.look->at > newest->at))
            newest = s.look;
    return newest;
}

// Whether the token's process still runs the program `look` saw (read without its memory map: another
// exec of the same program is its witnesses' to see, by the kernel's report of it or their next look).
bool stillRuns(const xpc::AuditToken& token, const ProcessLook& look)
{
    std::uint32_t version = 0;
    const auto now = programOf(token.pid(), &version);
    return now && now->sameProgram(look.image) && version == token.pidversion();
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
    std::uint32_t version = 0;
    const auto image = programOf(token.pid(), &version);
    return image && witnessed(seen, *image) && version == token.pidversion()
               ? errSecSuccess
               : errSecCSNoSuchCode;
}

OSStatus RegistryCodeIdentitySource::identify(const xpc::AuditToken& token, CodeIdentity& identity,
                                              std::string_view systemService)
{
    const auto seen = PeerWitness::of(token);
    // A peer at one of this process's doors is judged by the look its admission took, or refused: its
    // verdict never waits for a look of its own, which its process could make last while every other
    // verdict of the listener waits behind it. Only a service this process dialled is looked at here.
    const bool admitted = !seen.empty();
    const auto look = admitted ? newestLook(seen) : lookAt(token, false);
    if (!look)
        return errSecCSUnsigned;
    using Outcome = ProcessLook::Outcome;
    // A process that keeps its look waiting, or whose program cannot be named, is not identified:
    // nothing could be judged of it.
    if (!look->answered() || look->outcome == Outcome::Unreadable)
        return errSecCSUnsigned;
    if (look->outcome == Outcome::Gone || look->processVersion != token.pidversion() ||
        (admitted && !stillRuns(token, *look)) || !witnessed(seen, look->image))
        return errSecCSNoSuchCode;
    const bool remember = admitted && systemService.empty();
    if (remember) {
        std::lock_guard lock(identityMemory().mutex);
        for (const auto& r : identityMemory().identified)
            if (r.look.lock() == look) {
                identity = r.identity;
                return r.status;
            }
    }
    const auto layout = runtime::layout();
    const OSStatus status = [&] {
        // A program that cannot be read is known only as a root service reached in the system folder: a
        // peer of any other user could otherwise pass for it by hiding its program.
        if (look->outcome == Outcome::Hidden && (systemService.empty() || token.euid() != layout->trustedUid))
            return errSecCSUnsigned;
        // A process whose exec cannot be told from another of the same file could have been replaced by
        // one since anything saw it.
        if (look->altered || (look->outcome == Outcome::Read && !look->image.namesOneExec()))
            return errSecCSUnsigned;
        std::string text;
        if (!readRegistry(*layout, text))
            return errSecCSReqFailed;
        const bool read = look->outcome == Outcome::Read;
        const OSStatus found = statusOf(lookUp(text, read ? std::string_view(look->path) : systemService, identity));
        if (found == errSecSuccess && read && !isRootsAlone(look->path, look->image, layout->trustedUid))
            return errSecCSUnsigned;
        return found;
    }();
    if (remember) {
        std::lock_guard lock(identityMemory().mutex);
        auto& identified = identityMemory().identified;
        std::erase_if(identified, [](const Remembered& r) { return r.look.expired(); });
        if (identified.size() >= kMaxRemembered)
            identified.erase(identified.begin());
        identified.push_back(Remembered{look, status, status == errSecSuccess ? identity : CodeIdentity{}});
    }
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
