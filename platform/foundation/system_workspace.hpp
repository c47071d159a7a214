#pragma once
// The real workspace (workspace.hpp): applications are found in the application folders and started
// as programs of this user; URLs go to `xdg-open`. Nothing is frontmost.

#include <map>
#include <memory>
#include <mutex>

#include "platform/foundation/workspace.hpp"

namespace platform::foundation {

class SystemWorkspace : public Workspace {
public:
    SystemWorkspace();

    std::optional<RunningApplication> frontmostApplication() const override { return std::nullopt; }
    std::optional<std::filesystem::path> URLForApplicationWithBundleIdentifier(std::string_view bundleIdentifier) const override;
    bool openURL(const URL& url) override;
    void openApplicationAtURL(const std::filesystem::path& applicationURL, WorkspaceOpenConfiguration configuration,
                              OpenCompletion completionHandler) override;
    void openURLs(std::vector<URL> urls, const std::filesystem::path& applicationURL,
                  WorkspaceOpenConfiguration configuration, OpenCompletion completionHandler) override;

private:
    // The programs this workspace started that have not exited yet, by executable path.
    struct Launched {
        std::mutex mutex;
        std::map<std::string, pid_t> running;
    };

    void launch(const std::filesystem::path& applicationURL, const std::vector<URL>& urls,
                const WorkspaceOpenConfiguration& configuration, OpenCompletion completion);

    const std::shared_ptr<Launched> launched_;
};

}  // namespace platform::foundation
