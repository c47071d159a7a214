/*
 * Resolves the home folder in order: the override, then HOME, then the password database. The
 * container path is built on that result at each call, so changing the override moves it at once.
 * The override is process-wide and is touched only with its mutex held.
 */
#include "platform/foundation/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace platform::foundation {

namespace {

std::mutex& overrideMutex()
{
    // Never destroyed, so it stays usable by code that runs while the process exits.
    static auto* const m = new std::mutex;
    return *m;
}

std::optional<std::filesystem::path>& homeOverride()
{
    static auto* const home = new std::optional<std::filesystem::path>;
    return *home;
}

std::filesystem::path passwordDatabaseHome()
{
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || found->pw_dir[0] != '/')
        return "/";
    return found->pw_dir;
}

}  // namespace

std::filesystem::path homeDirectory()
{
    {
        std::lock_guard lock(overrideMutex());
        if (homeOverride())
            return *homeOverride();
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
        return home;
    return passwordDatabaseHome();
}

std::optional<std::filesystem::path> containerURLForSecurityApplicationGroupIdentifier(std::string_view groupIdentifier)
{
    // The length 2 is spelled out because a view made from the literal alone would stop at the NUL
    // and look for "/" only.
    if (groupIdentifier.empty() || groupIdentifier == "." || groupIdentifier == ".." ||
        groupIdentifier.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
        return std::nullopt;
    return homeDirectory() / "Library" / "Group Containers" / groupIdentifier;
}

std::optional<std::filesystem::path> overrideHomeDirectory(std::optional<std::filesystem::path> home)
{
    std::lock_guard lock(overrideMutex());
    // After the swap the parameter holds the previous override, which the caller can pass back to
    // restore it.
    std::swap(homeOverride(), home);
    return home;
}

}  // namespace platform::foundation
