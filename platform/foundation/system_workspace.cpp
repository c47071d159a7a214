/*
 * Starts applications as programs of this user and hands URLs to an external opener. Both ways of
 * opening an application end in launch, which turns a bundle into an executable path, looks for a
 * process already running it, and otherwise spawns one. The pids of started programs sit in a
 * mutex-guarded record that launch fills and the exit callback of each program clears. Results of
 * an application launch reach the caller through answer, on a global queue and not on the calling
 * thread.
 */
#include "platform/foundation/system_workspace.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include "platform/dispatch/queue.hpp"
#include "platform/foundation/bundle.hpp"
#include "platform/foundation/constants.hpp"
#include "platform/log/logger.hpp"
#include "platform/runtime/program.hpp"

namespace platform::foundation {

namespace {

const log::Logger& logger()
{
    return log::Logger::get("corvane.platform", "workspace");
}

constexpr const char* kOpener = "/usr/bin/xdg-open";

Error workspaceError(std::int64_t code, std::string description)
{
    return {kCocoaErrorDomain, code, std::move(description)};
}

// The program a bundle runs: Contents/MacOS/<CFBundleExecutable>, a plain file name.
std::optional<std::filesystem::path> executableOf(const Bundle& bundle)
{
    const std::string* name = bundle.infoDictionary().getString("CFBundleExecutable");
    if (!name)
        return std::nullopt;
    const std::string& file = *name;
    // The name comes from the bundle, so it must stay one component below Contents/MacOS. Joining
    // "/bin/sh" would replace the whole path, since an absolute right-hand side wins in
    // std::filesystem, and ".." would climb out of the folder.
    if (file.empty() || file == "." || file == ".." || file.find('/') != std::string::npos ||
        file.find('\0') != std::string::npos)
        return std::nullopt;
    return bundle.bundlePath() / "Contents" / "MacOS" / file;
}

// A process of this user that runs `executable` (started by the user, not by us).
std::optional<pid_t> runningByUser(const std::filesystem::path& executable)
{
    std::error_code ec;
    // Processes come and go during the walk, so the error-code forms are used: a failed open or
    // step ends the loop instead of throwing.
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Only the all-digit entries of /proc are processes; this check also guarantees that
        // std::stol below gets a number.
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); }))
            continue;
        struct stat info {};
        // The owner of the /proc entry is the owner of the process. An entry that vanished since
        // it was listed fails stat and is passed over.
        if (::stat(it->path().c_str(), &info) != 0 || info.st_uid != ::getuid())
            continue;
        std::error_code readError;
        const auto exe = std::filesystem::read_symlink(it->path() / "exe", readError);
        if (!readError && exe == executable)
            return static_cast<pid_t>(std::stol(name));
    }
    return std::nullopt;
}

// Launch calls this with the mutex of the record held. Queuing the completion instead of calling
// it lets the completion open another application without locking that mutex twice on one thread.
void answer(Workspace::OpenCompletion completion, std::optional<RunningApplication> running, std::optional<Error> error)
{
    dispatch::globalQueue()->async([completion = std::move(completion), running = std::move(running), error = std::move(error)] {
        completion(running, error);
    });
}

}  // namespace

// The record is shared so that exit callbacks can refer to it weakly and outlive the workspace
// without touching freed memory.
SystemWorkspace::SystemWorkspace() : launched_(std::make_shared<Launched>()) {}

std::optional<std::filesystem::path> SystemWorkspace::URLForApplicationWithBundleIdentifier(std::string_view bundleIdentifier) const
{
    return findApplication(applicationFolders(), bundleIdentifier);
}

bool SystemWorkspace::openURL(const URL& url)
{
    pid_t pid = -1;
    // Success means that the opener was started. Its exit status is not looked at, so true does
    // not tell whether something handled the URL.
    if (auto error = runtime::spawnProgram(kOpener, {kOpener, url.absoluteString()}, pid)) {
        logger().error("cannot open a URL: %{public}@", *error);
        return false;
    }
    return true;
}

void SystemWorkspace::openApplicationAtURL(const std::filesystem::path& applicationURL, WorkspaceOpenConfiguration configuration,
                                           OpenCompletion completionHandler)
{
    launch(applicationURL, {}, configuration, std::move(completionHandler));
}

void SystemWorkspace::openURLs(std::vector<URL> urls, const std::filesystem::path& applicationURL,
                               WorkspaceOpenConfiguration configuration, OpenCompletion completionHandler)
{
    launch(applicationURL, urls, configuration, std::move(completionHandler));
}

void SystemWorkspace::launch(const std::filesystem::path& applicationURL, const std::vector<URL>& urls,
                             const WorkspaceOpenConfiguration& configuration, OpenCompletion completion)
{
    // The bundle and its program are checked before the lock is taken, so a bad path is answered
    // without waiting for another launch.
    const auto bundle = Bundle::atPath(applicationURL);
    if (!bundle)
        return answer(std::move(completion), std::nullopt,
                      workspaceError(kWorkspaceErrorApplicationNotFound, "no application at " + applicationURL.string()));
    const auto executable = executableOf(*bundle);
    if (!executable || !runtime::isExecutable(executable->string()))
        return answer(std::move(completion), std::nullopt,
                      workspaceError(kWorkspaceErrorCannotOpen, "the application at " + applicationURL.string() + " has no program"));
    // The 0 is a placeholder; both success paths below set the real pid before they answer.
    RunningApplication running{0, bundle->bundleIdentifier(), applicationURL};

    // Held from the check to the record, so that two opens at once start one program.
    std::lock_guard lock(launched_->mutex);
    if (!configuration.createsNewApplicationInstance) {
        std::optional<pid_t> pid;
        // The record is asked first, which spares the walk through /proc for programs started
        // here; the walk finds those the user started by other means.
        if (auto it = launched_->running.find(executable->string()); it != launched_->running.end())
            pid = it->second;
        else
            pid = runningByUser(*executable);
        if (pid) {
            running.processIdentifier = *pid;
            return answer(std::move(completion), running, std::nullopt);
        }
    }
    // By convention argv[0] is the program itself. The configured arguments follow and the URLs
    // come last, so one argument and two URLs give four entries.
    std::vector<std::string> argv{executable->string()};
    argv.insert(argv.end(), configuration.arguments.begin(), configuration.arguments.end());
    for (const auto& url : urls)
        argv.push_back(url.absoluteString());
    // The exit callback takes the mutex first, so it sees the pid recorded below.
    auto child = std::make_shared<pid_t>(-1);
    // The callback holds the record weakly, so a running program does not keep it alive, and it
    // owns its copies of the key and the pid. When the workspace is gone, the lock yields null and
    // there is nothing to forget.
    const auto error = runtime::spawnProgram(
        executable->string(), argv, *child, [launched = std::weak_ptr<Launched>(launched_), key = executable->string(), child](int) {
            // Forget the program once it is gone, unless a newer instance took its place.
            if (auto l = launched.lock()) {
                std::lock_guard lock(l->mutex);
                if (auto it = l->running.find(key); it != l->running.end() && it->second == *child)
                    l->running.erase(it);
            }
        });
    if (error)
        return answer(std::move(completion), std::nullopt, workspaceError(kWorkspaceErrorCannotOpen, error->description));
    // There is one entry per executable, and a further instance overwrites it. If pid 100 is
    // followed by pid 200, the exit of 100 finds 200 here and leaves it, while the exit of 200
    // removes the entry.
    launched_->running[executable->string()] = *child;
    running.processIdentifier = *child;
    answer(std::move(completion), running, std::nullopt);
}

}  // namespace platform::foundation
