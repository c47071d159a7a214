// The user's agent and the real extension together: companiond runs as an ordinary user (a uid of its
// own, the console user through the override, a home of its own) and links to tunnelext, which runs as
// root. The registry lists companiond by its program and the extension by the system service it listens
// on, since the agent may not read a root process's program.

#include <sys/stat.h>

#include "tests/e2e/agent_fixture.hpp"

namespace corvane::e2e {
namespace {

class AgentLink : public WithAgent {
protected:
    void SetUp() override
    {
        E2E::SetUp();
        if (!IsSkipped())
            makeHarness();
    }
};

TEST_F(AgentLink, TheAgentServesTheStartPresentsItsBannersAndKeepsTheCoreLog)
{
    password = lab->newPassword();
    lab->startPeer(withUser({"--echo", "icmp"}));
    ASSERT_NO_FATAL_FAILURE(installProfile(kProfileId));
    harness->startAgent(kAgentServiceName);
    ASSERT_NO_FATAL_FAILURE(saveCredentials(kProfileId, password));

    lab->startTunnelext();
    const auto started = startProfile(kProfileId);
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
    const auto started = startProfile(kProfileId);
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
