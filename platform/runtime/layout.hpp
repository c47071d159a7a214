#pragma once
// Where the real backends keep their files. Programs use the production layout and nothing moves it;
// the test sandbox installs one rooted in its temporary folder, where the test's own user is trusted
// as root is in production.

#include <sys/types.h>

#include <filesystem>
#include <memory>

namespace platform::runtime {

struct Layout {
    // root's, mode 0755: the notification files.
    std::filesystem::path notifyDirectory;
    // root's, mode 0644: "uid name" of the console user, for machines without a graphical seat.
    std::filesystem::path consoleUserOverride;
    // logind's record of the first seat, with the active session's ACTIVE_UID.
    std::filesystem::path seatFile;
    // root's, mode 0755: the sockets of the services of processes that run as root.
    std::filesystem::path xpcSystemDirectory;
    // root's, mode 0644: the code-identity registry (security/code_identity.hpp).
    std::filesystem::path codeIdentityRegistry;
    // The parent of the users' runtime folders (logind's /run/user).
    std::filesystem::path userRuntimeRoot;
    // The owner whose files and folders are trusted like root's: 0 in production.
    uid_t trustedUid = 0;

    // This system's runtime folder of user `uid`, the user's own (mode 0700), and its parts: the
    // sockets of the user's services and the token folder of the user's smart-card identities.
    std::filesystem::path userDirectory(uid_t uid) const;
    std::filesystem::path xpcUserDirectory(uid_t uid) const { return userDirectory(uid) / "xpc"; }
    std::filesystem::path tokenDirectory(uid_t uid) const { return userDirectory(uid) / "tokens"; }

    static Layout production();
    // Every path under `root`, in the places production has them, trusting `trustedUid`.
    static Layout under(const std::filesystem::path& root, uid_t trustedUid);
};

// The layout in force. Callable on any thread.
std::shared_ptr<const Layout> layout();
// Installs `layout` (null: production) and returns the one in force before.
std::shared_ptr<const Layout> installLayout(std::shared_ptr<const Layout> layout);

// Whether the file or folder at `path` (not followed if a symbolic link) belongs to `owner` and only
// its owner may write it.
bool isTrusted(const std::filesystem::path& path, uid_t owner);

}  // namespace platform::runtime
