#include "platform/foundation/system_workspace.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <thread>

#include "platform/foundation/constants.hpp"
#include "platform/testing/sandbox.hpp"
#include "tests/platform/support/run_command.hpp"

namespace platform::foundation {
namespace {

struct Opened {
    std::optional<RunningApplication> running;
    std::optional<Error> error;
};

Opened open(Workspace& workspace, const std::filesystem::path& app, std::vector<URL> urls, WorkspaceOpenConfiguration configuration)
{
    std::promise<Opened> promise;
    workspace.openURLs(std::move(urls), app, std::move(configuration), [&](auto running, auto error) {
        promise.set_value({std::move(running), std::move(error)});
    });
    return promise.get_future().get();
}

// An application bundle whose Info.plist python3's plistlib wrote and whose program appends "pid args"
// to a file beside the bundle, then waits to be killed.
std::filesystem::path makeApplication(const std::filesystem::path& folder, const std::string& identifier)
{
    const auto app = folder / "Launched.app";
    std::filesystem::create_directories(app / "Contents" / "MacOS");
    const auto plist = test::runCommand({"python3", "-c",
                                         "import plistlib, sys\n"
                                         "sys.stdout.buffer.write(plistlib.dumps({'CFBundleIdentifier': sys.argv[1],"
                                         " 'CFBundleExecutable': 'launched'}))\n",
                                         identifier});
    EXPECT_EQ(plist.status, 0);
    std::ofstream(app / "Contents" / "Info.plist") << plist.out;
    const auto program = app / "Contents" / "MacOS" / "launched";
    std::ofstream(program) << "#!/bin/sh\necho \"$$ $*\" >> \"$0.started\"\nexec sleep 30\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    return app;
}

// The lines the program wrote, once the first whole one is there. The file exists before its line is in
// it (the shell creates it, then writes), and a loaded machine may run the script late: the wait is
// for a whole line, with a deadline far above the normal time.
std::vector<std::string> startedLines(const std::filesystem::path& app)
{
    const auto file = app / "Contents" / "MacOS" / "launched.started";
    std::string text;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60); std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
        std::ifstream in(file);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (!text.empty() && text.back() == '\n')
            break;
    }
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(Workspace, LaunchStartsTheBundlesProgramOnceWithItsArgumentsThenTheURLs)
{
    testing::Sandbox sandbox;
    const auto app = makeApplication(sandbox.home() / "Applications", "corvane.test.launched");
    SystemWorkspace workspace;
    ASSERT_EQ(workspace.URLForApplicationWithBundleIdentifier("corvane.test.launched"), app);
    EXPECT_FALSE(workspace.URLForApplicationWithBundleIdentifier("corvane.test.missing"));

    WorkspaceOpenConfiguration configuration;
    configuration.arguments = {"--agent-launch"};
    const auto url = *URL::parse("corvane-connect-notify://open?x=1");
    const auto first = open(workspace, app, {url}, configuration);
    ASSERT_TRUE(first.running) << first.error->description;
    EXPECT_EQ(first.running->bundleIdentifier, "corvane.test.launched");
    const pid_t pid = first.running->processIdentifier;
    EXPECT_EQ(startedLines(app), std::vector<std::string>{std::to_string(pid) + " --agent-launch corvane-connect-notify://open?x=1"});

    // Running already: reported, not started again.
    const auto second = open(workspace, app, {}, configuration);
    ASSERT_TRUE(second.running);
    EXPECT_EQ(second.running->processIdentifier, pid);
    EXPECT_EQ(startedLines(app).size(), 1u);
    ::kill(pid, SIGKILL);
}

TEST(Workspace, ApplicationsThatCannotRunAreErrors)
{
    testing::Sandbox sandbox;
    const auto app = makeApplication(sandbox.root(), "corvane.test.broken");
    std::filesystem::remove(app / "Contents" / "MacOS" / "launched");
    SystemWorkspace workspace;
    struct Case {
        std::filesystem::path at;
        std::int64_t code;
    };
    for (const Case& c : {Case{sandbox.root() / "Nothing.app", kWorkspaceErrorApplicationNotFound}, Case{app, kWorkspaceErrorCannotOpen}}) {
        const auto opened = open(workspace, c.at, {}, {});
        ASSERT_TRUE(opened.error) << c.at;
        EXPECT_EQ(opened.error->domain, kCocoaErrorDomain);
        EXPECT_EQ(opened.error->code, c.code);
    }
}

}  // namespace
}  // namespace platform::foundation
