#pragma once
// The user's folders: the home folder and the containers of application groups, which live in it as
// "Library/Group Containers/<group>".

#include <filesystem>
#include <optional>
#include <string_view>

namespace platform::foundation {

// HOME when it is an absolute path, else the home folder of the real user in the password database
// ("/" when there is none).
std::filesystem::path homeDirectory();

// The container folder of the application group `groupIdentifier` (not created here); nullopt for an
// identifier that cannot name a folder (empty, ".", "..", or holding "/" or NUL).
std::optional<std::filesystem::path> containerURLForSecurityApplicationGroupIdentifier(std::string_view groupIdentifier);

// For the test sandbox: makes `home` the home folder for everyone (nullopt: back to the rules above)
// and returns the previous override.
std::optional<std::filesystem::path> overrideHomeDirectory(std::optional<std::filesystem::path> home);

}  // namespace platform::foundation
