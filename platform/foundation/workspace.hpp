#pragma once
// The desktop's workspace: which application is in front, where an application is installed, and
// opening applications and URLs for the user.
//
// Here nothing is ever frontmost (no desktop tells us), so the activation notification is never posted
// by the real workspace. Applications are bundles (bundle.hpp) named "*.app" in /Applications or
// ~/Applications; opening one starts the program its CFBundleExecutable names in Contents/MacOS, with
// the configuration's arguments and then the URLs, unless it runs already. URLs open through
// `xdg-open`. Every program is started by absolute path with a fixed argument vector: no shell reads
// a URL or an argument.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/error.hpp"
#include "platform/foundation/notification_center.hpp"
#include "platform/foundation/url.hpp"

namespace platform::foundation {

// Posted on the workspace's notification center when an application comes to the front; its user
// info holds the application's "bundleIdentifier" and "processIdentifier" under kWorkspaceApplicationKey.
inline constexpr const char* kWorkspaceDidActivateApplicationNotification = "NSWorkspaceDidActivateApplicationNotification";
inline constexpr const char* kWorkspaceApplicationKey = "NSWorkspaceApplicationKey";

// Failures of the workspace's own: an application that cannot be opened.
inline constexpr std::int64_t kWorkspaceErrorApplicationNotFound = 260;
inline constexpr std::int64_t kWorkspaceErrorCannotOpen = 256;

struct RunningApplication {
    pid_t processIdentifier = 0;
    std::optional<std::string> bundleIdentifier;
    std::filesystem::path bundleURL;
};

struct WorkspaceOpenConfiguration {
    bool activates = true;
    // When unset, an application that runs already is only reported, not started again.
    bool createsNewApplicationInstance = false;
    bool addsToRecentItems = true;
    std::vector<std::string> arguments;
};

class Workspace {
public:
    using OpenCompletion = std::function<void(std::optional<RunningApplication>, std::optional<Error>)>;

    virtual ~Workspace() = default;

    // The workspace in force: the real one unless a test installed another. Callable on any thread.
    static std::shared_ptr<Workspace> shared();
    // Installs `workspace` (null: back to the real one) and returns the one in force before.
    static std::shared_ptr<Workspace> install(std::shared_ptr<Workspace> workspace);

    // Where workspace events are posted (kWorkspaceDidActivateApplicationNotification).
    NotificationCenter& notificationCenter() { return notificationCenter_; }

    virtual std::optional<RunningApplication> frontmostApplication() const = 0;
    // The bundle of the application with that identifier, if one is installed.
    virtual std::optional<std::filesystem::path> URLForApplicationWithBundleIdentifier(std::string_view bundleIdentifier) const = 0;
    // Opens `url` with the user's default program; false when that could not be started.
    virtual bool openURL(const URL& url) = 0;
    // Opens the application bundle at `applicationURL`; the completion runs once, on another thread,
    // with the running application or the error why it could not be opened.
    virtual void openApplicationAtURL(const std::filesystem::path& applicationURL, WorkspaceOpenConfiguration configuration,
                                      OpenCompletion completionHandler) = 0;
    // The same, handing the application `urls` (after the configuration's arguments).
    virtual void openURLs(std::vector<URL> urls, const std::filesystem::path& applicationURL,
                          WorkspaceOpenConfiguration configuration, OpenCompletion completionHandler) = 0;

private:
    NotificationCenter notificationCenter_;
};

// The "*.app" bundle with `bundleIdentifier` in one of `folders` (searched in order, one level deep).
std::optional<std::filesystem::path> findApplication(const std::vector<std::filesystem::path>& folders,
                                                     std::string_view bundleIdentifier);
// The folders applications are installed in: /Applications, then ~/Applications.
std::vector<std::filesystem::path> applicationFolders();

}  // namespace platform::foundation
