/*
 * Stands in for the desktop by keeping lists of what it was asked to open, together with a table
 * of made-up process identifiers per application path. Opening an application goes through
 * openURLs with no URLs, so both kinds of open share one path for recording, planned failures and
 * identifiers. One mutex guards the state, and notifications and completion handlers run outside
 * it.
 */
#include "platform/testing/recording_workspace.hpp"

#include "platform/dispatch/queue.hpp"
#include "platform/foundation/bundle.hpp"

namespace platform::testing {

void RecordingWorkspace::setFrontmostApplication(std::optional<foundation::RunningApplication> application)
{
    {
        // The lock ends with this block, before the post: observers run on this thread and may ask
        // for frontmostApplication, which locks the same mutex.
        std::lock_guard lock(mutex_);
        frontmost_ = application;
    }
    if (!application)
        return;
    foundation::Dictionary described{{"processIdentifier", static_cast<std::int64_t>(application->processIdentifier)}};
    if (application->bundleIdentifier)
        described.set("bundleIdentifier", *application->bundleIdentifier);
    notificationCenter().post({foundation::kWorkspaceDidActivateApplicationNotification, this,
                               foundation::Dictionary{{foundation::kWorkspaceApplicationKey, described}}});
}

void RecordingWorkspace::failNextOpen(foundation::Error error)
{
    std::lock_guard lock(mutex_);
    // One slot: a second call before the next open replaces the first error. Only openURLs uses it
    // up; openURL still succeeds.
    nextError_ = std::move(error);
}

std::vector<foundation::URL> RecordingWorkspace::openedURLs() const
{
    std::lock_guard lock(mutex_);
    return openedURLs_;
}

std::vector<RecordingWorkspace::Open> RecordingWorkspace::opens() const
{
    std::lock_guard lock(mutex_);
    return opens_;
}

void RecordingWorkspace::forgetOpens()
{
    std::lock_guard lock(mutex_);
    openedURLs_.clear();
    opens_.clear();
}

std::optional<foundation::RunningApplication> RecordingWorkspace::frontmostApplication() const
{
    std::lock_guard lock(mutex_);
    return frontmost_;
}

std::optional<std::filesystem::path> RecordingWorkspace::URLForApplicationWithBundleIdentifier(std::string_view bundleIdentifier) const
{
    return foundation::findApplication(foundation::applicationFolders(), bundleIdentifier);
}

bool RecordingWorkspace::openURL(const foundation::URL& url)
{
    std::lock_guard lock(mutex_);
    // Listed apart from `opens_`: URLs passed to openURLs with an application do not appear here.
    openedURLs_.push_back(url);
    return true;
}

void RecordingWorkspace::openApplicationAtURL(const std::filesystem::path& applicationURL,
                                              foundation::WorkspaceOpenConfiguration configuration, OpenCompletion completionHandler)
{
    openURLs({}, applicationURL, std::move(configuration), std::move(completionHandler));
}

void RecordingWorkspace::openURLs(std::vector<foundation::URL> urls, const std::filesystem::path& applicationURL,
                                  foundation::WorkspaceOpenConfiguration configuration, OpenCompletion completionHandler)
{
    std::optional<foundation::RunningApplication> running;
    std::optional<foundation::Error> error;
    {
        std::lock_guard lock(mutex_);
        // Worked out before `configuration` is moved into the record below.
        const bool startsNew = configuration.createsNewApplicationInstance || !running_.contains(applicationURL);
        opens_.push_back({applicationURL, std::move(urls), std::move(configuration)});
        // A failed open stays recorded in `opens_` but enters nothing in `running_`, so the path
        // does not count as running because of it.
        if (nextError_) {
            error = std::exchange(nextError_, std::nullopt);
        } else {
            // The first open of a path gets 1000 and a plain reopen gets 1000 again. Asking for a
            // new instance then gives 1001, which replaces 1000 for that path.
            if (startsNew)
                running_[applicationURL] = nextPid_++;
            const auto bundle = foundation::Bundle::atPath(applicationURL);
            running = foundation::RunningApplication{running_[applicationURL],
                                                     bundle ? bundle->bundleIdentifier() : std::nullopt, applicationURL};
        }
    }
    dispatch::globalQueue()->async([completionHandler = std::move(completionHandler), running, error] {
        completionHandler(running, error);
    });
}

}  // namespace platform::testing
