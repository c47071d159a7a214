// The user's agent and the real extension together: companiond runs as an ordinary user (a uid of its
// own, the console user through the override, a home of its own) and links to tunnelext, which runs as
// root. The registry lists companiond by its program and the extension by the system service it listens
// on, since the agent may not read a root process's program.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "shared/code_requirement.hpp"
#include "shared/user_agent_xpc.hpp"
#include "tests/e2e/e2e_fixture.hpp"
#include "tests/support/agent_harness.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/signed_programs.hpp"

namespace corvane::e2e {
namespace {

using test::AgentHarness;

constexpr const char* kSysextService = "group.corvane.client.app.xpc";
constexpr const char* kProfileId = "work";

std::string fileText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class AgentLink : public E2E {
protected:
    void SetUp() override
    {
        E2E::SetUp();
        if (IsSkipped())
            return;
        if (const auto why = AgentHarness::unavailable())
            GTEST_SKIP() << "skipped: " << *why;
        harness.emplace(test::ourPrograms(CRVN_COMPANIOND, CRVN_AGENT_CLIENT));
        harness->registerProgram(harness->agentCopy(), std::string(crvn_shared::kAgentIdentifier));
        harness->registerService(kSysextService, std::string(crvn_shared::kExtensionIdentifier));
    }
    void TearDown() override
    {
        // The agent's log and its spool join the test's logs, for the check that no log shows a secret.
        if (harness) {
            lab->keepLog("companiond.log", harness->agentStderr());
            lab->keepLog("crvn.log", fileText(spool()));
        }
        E2E::TearDown();
        harness.reset();
    }

    std::string agentLog() const { return harness->agentStderr(); }
    bool agentLogged(const std::string& line, std::chrono::milliseconds deadline = 30s) const
    {
        return test::eventually([&] { return agentLog().find(line) != std::string::npos; }, deadline);
    }
    std::filesystem::path spool() const { return harness->home() / "Library/Application Support/Corvane Connect/log/crvn.log"; }

    // The profile the server wrote, in the user's profile folder, where the agent serves it from.
    void installProfile()
    {
        const auto folder = harness->home() / "Library/Group Containers/group.corvane.client.app/profiles";
        std::filesystem::create_directories(folder);
        for (auto f = folder; f != harness->home(); f = f.parent_path())
            ASSERT_EQ(::chown(f.c_str(), harness->uid(), harness->uid()), 0);
        std::filesystem::copy_file(lab->dir() / "client.crvn", folder / (std::string(kProfileId) + ".crvn"));
        ASSERT_EQ(::chown((folder / (std::string(kProfileId) + ".crvn")).c_str(), harness->uid(), harness->uid()), 0);
    }

    // A start of the configured profile with no options at all: the profile text and the credentials
    // are the agent's. Its outcome is not waited for: until the agent has linked, the provider holds the
    // start the way it holds one for credentials, and host control cannot tell the two apart.
    RunResult startProfile()
    {
        return lab->hostctl(
            {"start", "--no-wait", "--configuration", std::string(R"({"crvnProfileId": ")") + kProfileId + "\"}"});
    }

    std::optional<AgentHarness> harness;
};

TEST_F(AgentLink, TheAgentServesTheStartPresentsItsBannersAndKeepsTheCoreLog)
{
    password = lab->newPassword();
    lab->startPeer(withUser({"--echo", "icmp"}));
    ASSERT_NO_FATAL_FAILURE(installProfile());
    harness->startAgent(kAgentServiceName);
    // Saved the way the application saves them.
    const auto saved = harness->runClient(AgentHarness::Client::App,
                                          {"save", kProfileId, "crvn_username=e2e", "crvn_password=" + password});
    ASSERT_EQ(saved.out, "ok\n");

    lab->startTunnelext();
    const auto started = startProfile();
    ASSERT_EQ(started.status, 0) << started.out;
    ASSERT_TRUE(lab->waitConnected()) << lab->status() << agentLog();
    EXPECT_TRUE(agentLogged("[link] registered with sysext")) << agentLog();
    EXPECT_TRUE(lab->tunnelext().waitFor("[Creds] loaded saved credentials (result=OK)", 5s));
    expectPings(1);

    // The banners: shown through notify-send where it exists, refused (and logged) where it does not.
    const bool desktop = ::access("/usr/bin/notify-send", X_OK) == 0;
    const std::string shown = desktop ? "[notify] connected notification scheduled OK"
                                      : "[notify] authorization NOT granted — banner will not be shown";
    EXPECT_TRUE(agentLogged("[notify] presentConnected requested")) << agentLog();
    EXPECT_TRUE(agentLogged(shown)) << agentLog();

    // The core's lines reach the agent's spool.
    EXPECT_TRUE(test::eventually([&] { return fileText(spool()).find("configuration validated") != std::string::npos; }))
        << fileText(spool());

    stopAndExpectNothingLeft();
    EXPECT_TRUE(agentLogged("[notify] presentDisconnected requested")) << agentLog();
    for (const auto& text : {agentLog(), fileText(spool())})
        EXPECT_EQ(text.find(password), std::string::npos);
}

// The same root extension reached through a folder the user owns is not known by its service: the agent
// refuses it before its first message.
TEST_F(AgentLink, TheExtensionReachedOutsideTheSystemFolderIsRefused)
{
    lab->startTunnelext();
    // The extension's service exists once a start has made the provider, which then waits for an agent.
    const auto started = startProfile();
    ASSERT_EQ(started.status, 0) << started.out;
    const std::filesystem::path system = "/run/corvane/xpc";
    const auto socket = system / (std::string(kSysextService) + ".sock");
    ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(socket); })) << lab->logs();
    std::filesystem::rename(socket, system / "moved.sock");
    const auto userFolder = harness->userRuntimeDirectory() / "corvane/xpc";
    std::filesystem::create_directories(userFolder);
    for (auto f = userFolder; f != harness->userRuntimeDirectory(); f = f.parent_path())
        ASSERT_TRUE(::chown(f.c_str(), harness->uid(), harness->uid()) == 0 && ::chmod(f.c_str(), 0700) == 0);
    std::filesystem::create_symlink(system / "moved.sock", userFolder / (std::string(kSysextService) + ".sock"));

    harness->startAgent(kAgentServiceName);
    ASSERT_TRUE(agentLogged("does not satisfy the code signing requirement (OSStatus -67062)")) << agentLog();
    EXPECT_TRUE(agentLogged("— re-dialing")) << agentLog();
    EXPECT_EQ(agentLog().find("[link] registered with sysext"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(spool()));
}

}  // namespace
}  // namespace corvane::e2e
