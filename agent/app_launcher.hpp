#pragma once
// Finds the desktop application (bundle identifier "corvane.client.app") and opens it, optionally
// handing it a URL. The agent normally lives inside the application's bundle, so the application is
// looked for first among the folders that contain the agent (up to six levels up), and only then
// where applications are installed. The application is activated, never started a second time, kept
// out of the recent items and given the one argument "--agent-launch". Keeps no state.

#include <functional>
#include <optional>

#include "platform/foundation/error.hpp"
#include "platform/foundation/url.hpp"

namespace companion {

class AppLauncher {
public:
    using Completion = std::function<void(std::optional<platform::foundation::Error>)>;

    // The same as launchWithURL without a URL.
    static void launchWithCompletion(Completion completion);
    // Locates and opens the application. `completion` runs exactly once: with nothing when the
    // application was opened (or was running and was activated), with the workspace's error when
    // opening failed, and with "Corvane Connect.app not found" (domain
    // "corvane.client.app.companiond.launch", -1) when there is no application; on the thread the
    // workspace reports on, or on the calling thread when nothing was found.
    static void launchWithURL(std::optional<platform::foundation::URL> url, Completion completion);
};

}  // namespace companion
