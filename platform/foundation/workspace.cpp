/*
 * Holds the process-wide workspace and finds installed application bundles by identifier. The real
 * workspace is created on first use and stays in force until another is installed; the search
 * reads the folders anew on every call.
 */
#include "platform/foundation/workspace.hpp"

#include "platform/dispatch/replaceable.hpp"
#include "platform/foundation/bundle.hpp"
#include "platform/foundation/paths.hpp"
#include "platform/foundation/system_workspace.hpp"

namespace platform::foundation {

namespace {

dispatch::Replaceable<Workspace>& installed()
{
    // Never destroyed: queues may still reach it while the process exits.
    static auto* const workspace = new dispatch::Replaceable<Workspace>(std::make_shared<SystemWorkspace>());
    return *workspace;
}

}  // namespace

std::shared_ptr<Workspace> Workspace::shared()
{
    return installed().get();
}

std::shared_ptr<Workspace> Workspace::install(std::shared_ptr<Workspace> workspace)
{
    return installed().install(std::move(workspace));
}

std::optional<std::filesystem::path> findApplication(const std::vector<std::filesystem::path>& folders,
                                                     std::string_view bundleIdentifier)
{
    for (const auto& folder : folders) {
        std::error_code ec;
        std::vector<std::filesystem::path> candidates;
        // A folder that cannot be read sets ec and is skipped without an exception. If reading
        // fails midway, the candidates collected so far are still checked.
        for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().extension() == ".app")
                candidates.push_back(it->path());
        // A stable answer when two bundles claim one identifier.
        std::sort(candidates.begin(), candidates.end());
        // Folder order outranks path order: a match in an earlier folder wins before later folders
        // are read. With applicationFolders(), /Applications therefore hides a bundle with the
        // same identifier in the home folder.
        for (const auto& candidate : candidates)
            if (auto bundle = Bundle::atPath(candidate); bundle && bundle->bundleIdentifier() == bundleIdentifier)
                return candidate;
    }
    return std::nullopt;
}

std::vector<std::filesystem::path> applicationFolders()
{
    return {"/Applications", homeDirectory() / "Applications"};
}

}  // namespace platform::foundation
