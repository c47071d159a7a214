/*
 * Finds the application that contains the running agent by walking up its folders, falls back to a
 * lookup by bundle identifier, and asks the workspace to open the result. Both entry points end in
 * launchWithURL. The caller's completion is called directly when nothing is found; otherwise it
 * travels inside the closure given to the workspace.
 */
#include "agent/app_launcher.hpp"

#include <exception>
#include <filesystem>

#include "agent/agent_log.hpp"
#include "platform/foundation/bundle.hpp"
#include "platform/foundation/workspace.hpp"
#include "shared/agent_errors.hpp"
#include "shared/code_requirement.hpp"

namespace companion {

namespace fd = platform::foundation;

namespace {

// How many folders up from the agent's own bundle the application may be.
constexpr int kMaxNestingLevels = 6;

// The application bundle among the folders that contain `start`, nearest first.
std::optional<std::filesystem::path> enclosingApplication(std::filesystem::path current)
{
    for (int level = 0; level < kMaxNestingLevels; ++level) {
        // The parent is taken before the first test, so the agent's own bundle is not a candidate.
        // With an agent at /Applications/X.app/Contents/Library/LoginItems/A.app, the fourth pass
        // reaches X.app.
        current = current.parent_path();
        // The root is its own parent, so the walk ends here instead of testing "/" until the
        // levels run out.
        if (current.string().size() <= 1)
            break;
        const auto bundle = fd::Bundle::atPath(current);
        if (bundle && bundle->bundleIdentifier() == crvn_shared::kAppIdentifier)
            return current;
    }
    return std::nullopt;
}

}  // namespace

void AppLauncher::launchWithCompletion(Completion completion)
{
    launchWithURL(std::nullopt, std::move(completion));
}

void AppLauncher::launchWithURL(std::optional<fd::URL> url, Completion completion)
{
    const auto workspace = fd::Workspace::shared();
    const std::filesystem::path agentBundle = fd::Bundle::main().bundlePath();
    auto application = enclosingApplication(agentBundle);
    if (!application) {
        serviceLogger().log("[launch] agent not nested in app bundle (%{public}@) — Launch Services lookup", agentBundle.string());
        application = workspace->URLForApplicationWithBundleIdentifier(crvn_shared::kAppIdentifier);
    }
    if (!application) {
        // No application installed is an ordinary state of a machine (a server, this demo), not a fault.
        serviceLogger().log("[launch] cannot locate %{public}@ — not launching", std::string(crvn_shared::kAppIdentifier));
        completion(fd::Error{kAgentLaunchErrorDomain, -1, "Corvane Connect.app not found"});
        return;
    }

    fd::WorkspaceOpenConfiguration configuration;
    configuration.activates = true;
    configuration.createsNewApplicationInstance = false;
    configuration.addsToRecentItems = false;
    configuration.arguments = {"--agent-launch"};

    // Takes the completion over, so the not-found exit, which calls it directly, has to come
    // before this point.
    auto done = [completion = std::move(completion)](std::optional<fd::RunningApplication> running,
                                                     std::optional<fd::Error> error) {
        // The error decides the outcome; a success that comes without a running application is
        // logged as pid 0.
        if (error)
            serviceLogger().error("[launch] failed: %{public}@", error->description);
        else
            serviceLogger().log("[launch] app up (pid=%d)", running ? static_cast<int>(running->processIdentifier) : 0);
        completion(std::move(error));
    };
    if (url) {
        serviceLogger().log("[launch] opening %{public}@ with URL (scheme=%{public}@)", application->string(),
                     url->scheme().value_or("(none)"));
        workspace->openURLs({*url}, *application, std::move(configuration), std::move(done));
    } else {
        serviceLogger().log("[launch] opening %{public}@", application->string());
        workspace->openApplicationAtURL(*application, std::move(configuration), std::move(done));
    }
}

}  // namespace companion
