#pragma once
// Bundles: a program's folder with its information dictionary. The main bundle is the folder of the
// running program; its information holds the version the build was given (CFBundleShortVersionString
// and CFBundleVersion) and whatever the program adds at start-up. Any other bundle is a folder with a
// "Contents/Info.plist" property list.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/value.hpp"

namespace platform::foundation {

class Bundle {
public:
    // A copy of the main bundle as it stands.
    static Bundle main();
    // Adds `entries` to the main bundle's information (for instance its CFBundleIdentifier).
    static void addMainInfo(const Dictionary& entries);

    // The bundle at `path`; nullopt when its Contents/Info.plist is missing, unreadable, larger than a
    // property list may be, not a property list, or not a dictionary.
    static std::optional<Bundle> atPath(const std::filesystem::path& path);

    const std::filesystem::path& bundlePath() const { return path_; }
    const Dictionary& infoDictionary() const { return info_; }
    // The value under `key` in the information dictionary, or null.
    const Value* objectForInfoDictionaryKey(std::string_view key) const { return info_.get(key); }
    // CFBundleIdentifier when it is a string.
    std::optional<std::string> bundleIdentifier() const;

    Bundle(std::filesystem::path path, Dictionary info) : path_(std::move(path)), info_(std::move(info)) {}

private:
    std::filesystem::path path_;
    Dictionary info_;
};

}  // namespace platform::foundation
