#pragma once
// The sandbox's workspace: it records the URLs and applications it is asked to open instead of
// starting programs, and lets the test bring an application to the front. Applications are looked up
// like the real ones, in the application folders (~/Applications is in the sandbox's home). An opened
// application counts as running until the test ends: opening it again without asking for a new
// instance reports the same process identifier (made up, from 1000 on).

#include <map>
#include <mutex>
#include <vector>

#include "platform/foundation/workspace.hpp"

namespace platform::testing {

class RecordingWorkspace : public foundation::Workspace {
public:
    struct Open {
        std::filesystem::path applicationURL;
        std::vector<foundation::URL> urls;
        foundation::WorkspaceOpenConfiguration configuration;
    };

    // Makes `application` the frontmost one (nullopt: none) and, for an application, posts the
    // activation notification on this thread.
    void setFrontmostApplication(std::optional<foundation::RunningApplication> application);
    // The next open fails with `error`.
    void failNextOpen(foundation::Error error);
    std::vector<foundation::URL> openedURLs() const;
    std::vector<Open> opens() const;
    // Forgets the URLs and applications opened so far; what runs keeps running.
    void forgetOpens();

    std::optional<foundation::RunningApplication> frontmostApplication() const override;
    std::optional<std::filesystem::path> URLForApplicationWithBundleIdentifier(std::string_view bundleIdentifier) const override;
    bool openURL(const foundation::URL& url) override;
    void openApplicationAtURL(const std::filesystem::path& applicationURL, foundation::WorkspaceOpenConfiguration configuration,
                              OpenCompletion completionHandler) override;
    void openURLs(std::vector<foundation::URL> urls, const std::filesystem::path& applicationURL,
                  foundation::WorkspaceOpenConfiguration configuration, OpenCompletion completionHandler) override;

private:
    mutable std::mutex mutex_;
    std::optional<foundation::RunningApplication> frontmost_;
    std::optional<foundation::Error> nextError_;
    std::vector<foundation::URL> openedURLs_;
    std::vector<Open> opens_;
    std::map<std::filesystem::path, pid_t> running_;
    pid_t nextPid_ = 1000;
};

}  // namespace platform::testing
