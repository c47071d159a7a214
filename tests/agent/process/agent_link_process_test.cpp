// The agent's link to the extension, its launch of the application and its core log spool, with
// companiond as a real program: a client copy registered as the extension listens on the extension's
// service, host control's tool (crvn-hostctl, as root) sets the console user and posts the
// extension's announcement.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "shared/code_requirement.hpp"
#include "shared/user_agent_xpc.hpp"
#include "tests/agent/agent_test_support.hpp"
#include "agent_programs.hpp"
#include "tests/support/agent_harness.hpp"

namespace {

using corvane::test::AgentHarness;
using Client = AgentHarness::Client;
using namespace std::chrono_literals;

std::string fileText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::size_t occurrences(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

template <typename F>
bool eventually(F&& done, std::chrono::milliseconds timeout = 30s)
{
    for (const auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
        if (done())
            return true;
        std::this_thread::sleep_for(2ms);
    }
    return done();
}

void hostctl(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{CRVN_HOSTCTL};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = platform::test::runCommand(argv);
    ASSERT_EQ(result.status, 0) << result.out;
}

class AgentLinkProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const auto reason = AgentHarness::unavailable())
            GTEST_SKIP() << "skipped: " << *reason;
        harness.emplace(agentPrograms());
    }

    std::string log() const { return harness->agentStderr(); }
    std::size_t dials() const { return occurrences(log(), "[link] dialing sysext group.corvane.client.app.xpc"); }
    std::size_t registrations() const { return occurrences(log(), "[link] registered with sysext"); }
    bool logged(const std::string& line, std::chrono::milliseconds timeout = 30s) const
    {
        return eventually([&] { return log().find(line) != std::string::npos; }, timeout);
    }

    // Plays the extension: listens on its service and reports each registration.
    std::unique_ptr<AgentHarness::Peer> startExtension()
    {
        auto extension = harness->startInteractive(Client::Extension, {"link", "-"});
        EXPECT_EQ(extension->nextLine(), "listening");
        return extension;
    }

    std::string app(const std::vector<std::string>& args)
    {
        const auto result = harness->runClient(Client::App, args);
        EXPECT_EQ(result.status, 0) << result.out;
        return result.out;
    }

    std::filesystem::path logFolder() const { return harness->home() / "Library/Application Support/Corvane Connect/log"; }

    std::optional<AgentHarness> harness;
};

TEST_F(AgentLinkProcess, TheAgentDialsRegistersAndIsCalledBackOverTheLink)
{
    auto extension = startExtension();
    harness->startAgent(kAgentServiceName, {"TZ=UTC"});
    ASSERT_EQ(extension->nextLine(), "registered");
    ASSERT_TRUE(logged("[link] registered with sysext"));

    extension->send("append 1764788709250\thello over the link");
    EXPECT_EQ(extension->nextLine(), "appended 1");
    extension->send("body .hidden");
    EXPECT_EQ(extension->nextLine(), "body 0 1");
    ASSERT_TRUE(eventually([&] { return fileText(logFolder() / "crvn.log") == "[Dec 3, 2025, 19:05:09] hello over the link\n"; }))
        << fileText(logFolder() / "crvn.log");

    // The extension goes away: the agent redials after 1 s (and 2 s, ...) until it is back.
    const std::size_t before = dials();
    const auto closed = std::chrono::steady_clock::now();  // the drop comes after this
    extension->send("close");
    EXPECT_EQ(extension->nextLine(), "closed");
    ASSERT_TRUE(logged("[link] the link to tunnelext ended (the service (pid ")) << log();
    EXPECT_NE(log().find(") closed the connection) — re-dialing in 1 s"), std::string::npos) << log();
    ASSERT_TRUE(eventually([&] { return dials() > before; }, 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - closed, 1s);
    extension->send("listen");
    EXPECT_EQ(extension->nextLine(), "listening");
    EXPECT_EQ(extension->nextLine(), "registered");
    EXPECT_TRUE(eventually([&] { return registrations() == 2; }));
}

// Refused before any message: a registered program with another identity, and a listener of the user's
// own on the extension's service, which the registry lists for root's listener in the system folder only.
TEST_F(AgentLinkProcess, AListenerThatIsNotTheExtensionIsRefusedBeforeAnyMessage)
{
    const struct {
        const char* name;
        Client listener;
        std::string status;
    } cases[] = {
        {"another identity", Client::Extension, "-67050"},
        {"the user's listener on a root service", Client::Unsigned, "-67062"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness.reset();
        harness.emplace(agentPrograms());
        harness->registerClient(Client::Extension, "corvane.client.app.other");
        harness->registerService("group.corvane.client.app.xpc", std::string(crvn_shared::kExtensionIdentifier));
        auto extension = harness->startInteractive(c.listener, {"link", "-"});
        ASSERT_EQ(extension->nextLine(), "listening");
        harness->startAgent(kAgentServiceName);
        ASSERT_TRUE(logged("does not satisfy the code signing requirement (OSStatus " + c.status + ")")) << log();
        ASSERT_TRUE(eventually([&] { return dials() >= 2; }, 10s)) << log();
        // Nothing crossed either way: no registration reached the extension, and it has no agent to call.
        EXPECT_EQ(extension->nextLine(100ms), std::nullopt);
        extension->send("append 1\tnever");
        const auto answer = extension->nextLine();
        EXPECT_TRUE(answer == "nolink" || answer == "callerror 4099") << answer.value_or("(nothing)");
        EXPECT_EQ(registrations(), 0u);
        EXPECT_FALSE(std::filesystem::exists(logFolder() / "crvn.log"));
    }
}

TEST_F(AgentLinkProcess, OnlyTheConsoleUsersAgentDials)
{
    hostctl({"console-user", std::to_string(AgentHarness::kUid + 1), "someone"});
    auto extension = startExtension();
    harness->startAgent(kAgentServiceName);
    ASSERT_TRUE(logged("[link] not the console user — deferring dial until console-change"));
    EXPECT_EQ(extension->nextLine(1500ms), std::nullopt);
    EXPECT_EQ(dials(), 0u);

    hostctl({"console-user", std::to_string(AgentHarness::kUid), "tester"});
    EXPECT_EQ(extension->nextLine(), "registered");
    EXPECT_TRUE(logged("[link] became console user — dialing sysext"));
}

TEST_F(AgentLinkProcess, AnAnnouncementCutsAPendingRedialShortAndSigtermEndsIt)
{
    harness->startAgent(kAgentServiceName);
    // No extension: dials fail and back off 1, 2, 4 s, each saying what it dialled and what answered.
    // Right after the third failure a 4 s redial waits.
    ASSERT_TRUE(eventually([&] { return occurrences(log(), "— re-dialing") == 3; }, 20s)) << log();
    EXPECT_EQ(occurrences(log(), "[link] could not link to tunnelext: dialed group.corvane.client.app.xpc: dial failed: no "
                                 "socket at "),
              3u)
        << log();
    const auto posted = std::chrono::steady_clock::now();
    hostctl({"notify", "group.corvane.client.app.sysext-up"});
    ASSERT_TRUE(logged("[link] sysext announced itself — dialing now")) << log();
    const auto latency = std::chrono::steady_clock::now() - posted;
    // The announcement's dial follows its line at once (the manual-clock tests show that it replaces
    // the pending redial); the time includes starting crvn-hostctl and is only recorded.
    EXPECT_TRUE(eventually([&] {
        const std::string text = log();
        return text.find("[link] dialing sysext", text.find("[link] sysext announced itself — dialing now")) != std::string::npos;
    }));
    RecordProperty("announcement_to_dial_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(latency).count()));

    // A redial is pending again (1 s after the announcement's failed dial): SIGTERM ends the agent.
    ASSERT_TRUE(eventually([&] { return occurrences(log(), "— re-dialing") >= 4; }, 10s));
    EXPECT_EQ(harness->stopAgent(SIGTERM), 0);
    const std::string end = log();
    const auto signal = end.find("[useragent] received signal 15");
    ASSERT_NE(signal, std::string::npos);
    EXPECT_EQ(end.find("[link] dialing", signal), std::string::npos);
}

TEST_F(AgentLinkProcess, LaunchOpensTheEnclosingApplicationOrAnswersNotFound)
{
    // Outside any bundle, with nothing installed.
    harness->startAgent(kAgentServiceName);
    EXPECT_EQ(app({"launch", "-"}), "error corvane.client.app.companiond.launch -1 Corvane Connect.app not found\n");
    EXPECT_EQ(harness->stopAgent(SIGTERM), 0);

    // The agent kept four folders below the application bundle finds it there.
    const std::filesystem::path bundles = "/run/corvane/bundles";
    const auto started = harness->userRuntimeDirectory() / "launched";
    const auto bundle = companion::test::makeBundle(bundles, "Test.app", std::string(crvn_shared::kAppIdentifier), "TestApp",
                                                    "#!/bin/sh\necho \"$*\" >> " + started.string() + "\n");
    const auto agentFolder = bundle / "Contents/Library/LoginItems/Agent";
    std::filesystem::create_directories(agentFolder);
    std::filesystem::copy_file(CRVN_COMPANIOND, agentFolder / "companiond");
    std::filesystem::copy_file(std::filesystem::path(CRVN_COMPANIOND).parent_path() / "crvn-looker", agentFolder / "crvn-looker");
    harness->startAgent(kAgentServiceName, {}, agentFolder / "companiond");
    EXPECT_EQ(app({"launch", "-"}), "ok\n");
    ASSERT_TRUE(eventually([&] { return fileText(started) == "--agent-launch\n"; })) << fileText(started);
    EXPECT_TRUE(logged("[launch] opening " + bundle.string() + "\n"));
    EXPECT_TRUE(logged("[launch] app up (pid="));
    EXPECT_EQ(occurrences(log(), "[launch] agent not nested in app bundle"), 1u);  // only the first agent's
}

TEST_F(AgentLinkProcess, TheSpoolDatesRecordsInTheAgentsZoneAndKeepsItsPause)
{
    const std::string record = "1764788709250\tconnected";
    harness->startAgent(kAgentServiceName, {"TZ=America/New_York"});
    EXPECT_EQ(app({"log", record, "plain line"}), "appended 1\nok\n");
    EXPECT_EQ(app({"log", "-"}), "appended 1\nok\n");
    const auto current = logFolder() / "crvn.log";
    const std::string newYork = "[Dec 3, 2025, 14:05:09] connected\nplain line\n-\n";
    ASSERT_TRUE(eventually([&] { return fileText(current) == newYork; })) << fileText(current);
    struct stat st {};
    ASSERT_EQ(::stat(current.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, AgentHarness::kUid);

    // Paused, restarted in another zone: still paused, so lines are dropped until resumed.
    EXPECT_EQ(app({"pause", "1"}), "ok\n");
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(logFolder() / "ne_core.paused"); }));
    EXPECT_EQ(harness->stopAgent(SIGTERM), 0);
    harness->startAgent(kAgentServiceName, {"TZ=UTC"});
    EXPECT_EQ(app({"log", "1\tdropped while paused"}), "appended 1\nok\n");
    EXPECT_TRUE(logged("[corelog] writer starts paused (persisted)")) << log();
    EXPECT_EQ(app({"pause", "0"}), "ok\n");
    EXPECT_EQ(app({"log", record}), "appended 1\nok\n");
    ASSERT_TRUE(eventually([&] { return fileText(current) == newYork + "[Dec 3, 2025, 19:05:09] connected\n"; }))
        << fileText(current);

    EXPECT_EQ(app({"clear", "-"}), "ok\n");
    EXPECT_EQ(fileText(current), "");
    EXPECT_FALSE(std::filesystem::exists(logFolder() / "crvn_full.log"));
}

}  // namespace
