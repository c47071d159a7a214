/*
 * Builds bundles from a folder and its information dictionary, and keeps one shared main bundle
 * for the process. The main bundle is made on first use, under the mutex that its reader and its
 * writer both take. Readers get a copy, so later additions do not show in bundles already handed
 * out.
 */
#include "platform/foundation/bundle.hpp"

#include <mutex>
#include <system_error>

#include "platform/foundation/files.hpp"
#include "platform/foundation/property_list.hpp"

namespace platform::foundation {

namespace {

std::mutex& mainMutex()
{
    static auto* const m = new std::mutex;
    return *m;
}

// Callers must hold mainMutex() for as long as they use the returned reference.
Bundle& mainBundle()
{
    // Never destroyed: read until the process ends.
    static auto* const bundle = [] {
        std::error_code ec;
        const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
        Dictionary info{
            {"CFBundleShortVersionString", Value(CRVN_BUNDLE_SHORT_VERSION)},
            {"CFBundleVersion", Value(CRVN_BUNDLE_VERSION)},
        };
        // When the link cannot be read, the folder falls back to the root.
        return new Bundle(ec ? std::filesystem::path("/") : program.parent_path(), std::move(info));
    }();
    return *bundle;
}

}  // namespace

Bundle Bundle::main()
{
    std::lock_guard lock(mainMutex());
    // The copy is complete before the lock is let go.
    return mainBundle();
}

void Bundle::addMainInfo(const Dictionary& entries)
{
    std::lock_guard lock(mainMutex());
    Bundle& bundle = mainBundle();
    for (const auto& [key, value] : entries)
        bundle.info_.set(key, value);
}

std::optional<Bundle> Bundle::atPath(const std::filesystem::path& path)
{
    Data bytes;
    if (readFile(path / "Contents" / "Info.plist", bytes, kMaxPropertyListBytes))
        return std::nullopt;
    auto plist = parsePropertyList(bytes.view());
    if (!plist || !plist->asDictionary())
        return std::nullopt;
    return Bundle(path, *plist->asDictionary());
}

std::optional<std::string> Bundle::bundleIdentifier() const
{
    if (const std::string* id = info_.getString("CFBundleIdentifier"))
        return *id;
    return std::nullopt;
}

}  // namespace platform::foundation
