// The extension's service against a local user who is not the console user: tunnelext runs as root
// with its service open to every user, and an attacker running as another user opens 64 connections
// at a time that close at once, send a malformed frame, stay silent, announce frames of the largest
// size, or send hellos whose archives claim huge counts. After each attack tunnelext still runs, the
// application of the console user is answered at once, its peak memory stays small, and silent peers
// are closed. Each test prints its figures.

#include <gtest/gtest.h>

#include <fstream>

#include "shared/code_requirement.hpp"
#include "tests/e2e/e2e_fixture.hpp"
#include "tests/support/agent_harness.hpp"
#include "tests/support/signed_programs.hpp"

namespace corvane::e2e {
namespace {

using test::AgentHarness;
using Seconds = std::chrono::duration<double>;

constexpr int kConnections = 64;
constexpr auto kAnswerWithin = 5s;
constexpr auto kClosedWithin = 30s;
constexpr long kPeakMemoryLimitKiB = 256 * 1024;

class Door : public E2E {
protected:
    void SetUp() override
    {
        E2E::SetUp();
        if (IsSkipped())
            return;
        if (const auto why = AgentHarness::unavailable())
            GTEST_SKIP() << "skipped: " << *why;
        harness.emplace(test::ourPrograms({}, CRVN_IPC_PEER, true));
        harness->registerProgram(CRVN_TUNNELEXT, std::string(crvn_shared::kExtensionIdentifier));
        // A provider waiting for credentials: the extension's service listens.
        password = lab->newPassword();
        lab->startPeer({"--auth", "e2e:" + password});
        lab->startTunnelext();
        // 4: crvn-hostctl's "waiting for credentials".
        ASSERT_EQ(lab->start({{"crvn_username", "e2e"}}).status, 4);
        ASSERT_NO_FATAL_FAILURE(expectAnswered("before the attack"));
        baselineKiB = peakKiB();
    }
    void TearDown() override
    {
        attackers.clear();
        E2E::TearDown();
        harness.reset();
    }

    // Runs the attacker as a user who is not the console user, until it has opened its connections.
    AgentHarness::Running& attack(const std::string& mode)
    {
        attackers.push_back(harness->startClient(AgentHarness::Client::Unsigned, {"attack", mode, std::to_string(kConnections)},
                                                 AgentHarness::kOtherUid));
        auto& attacker = *attackers.back();
        EXPECT_TRUE(attacker.waitFor("attacking " + std::to_string(kConnections))) << attacker.output();
        return attacker;
    }

    // Milliseconds until the extension had closed every connection of `attacker`; -1 when it did not.
    static long allClosed(AgentHarness::Running& attacker)
    {
        if (!attacker.waitFor("all closed "))
            return -1;
        const std::string out = attacker.output();
        return std::stol(out.substr(out.find("all closed ") + 11));
    }

    // The console user's application asks for a snapshot; the answer must come within kAnswerWithin of
    // its dial.
    Seconds expectAnswered(const std::string& when)
    {
        const auto r = harness->runClient(AgentHarness::Client::App, {"app", "snapshot", "--timed"});
        EXPECT_EQ(r.status, 0) << when << ": " << r.out;
        EXPECT_NE(r.out.find("result "), std::string::npos) << when << ": " << r.out;
        const auto at = r.out.find("answered in ");
        if (at == std::string::npos) {
            ADD_FAILURE() << when << ": no answer: " << r.out;
            return Seconds(-1);
        }
        const Seconds took = std::chrono::milliseconds(std::stol(r.out.substr(at + 12)));
        EXPECT_LT(took, kAnswerWithin) << when;
        return took;
    }

    // tunnelext's peak resident memory (VmHWM), in KiB.
    long peakKiB()
    {
        std::ifstream status("/proc/" + std::to_string(lab->tunnelext().pid()) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmHWM:", 0) == 0)
                return std::stol(line.substr(6));
        return -1;
    }

    void expectStillRunning(const std::string& attackName, Seconds answer)
    {
        EXPECT_TRUE(lab->tunnelext().running()) << lab->logs();
        const long peak = peakKiB();
        EXPECT_GT(peak, 0);
        EXPECT_LT(peak, kPeakMemoryLimitKiB);
        std::cout << "[door] " << attackName << ": legitimate peer answered in " << answer.count()
                  << " s; tunnelext peak memory " << peak / 1024.0 << " MiB (" << baselineKiB / 1024.0
                  << " MiB before the attack)" << std::endl;
    }

    std::optional<AgentHarness> harness;
    std::vector<std::unique_ptr<AgentHarness::Running>> attackers;
    long baselineKiB = -1;
};

// Connections that close at once, then ones that send a malformed frame, then silent ones: none of
// them keeps a slot once it is gone, the silent ones are closed at the hello deadline, and the
// application is answered while they wait.
TEST_F(Door, PeersThatLeaveOrSayNothingLockNobodyOut)
{
    for (const char* mode : {"closing", "garbage"}) {
        auto& attacker = attack(mode);
        EXPECT_GE(allClosed(attacker), 0) << mode << ": " << attacker.output();
    }
    auto& silent = attack("silent");
    const Seconds answer = expectAnswered("while silent peers wait");
    const long closed = allClosed(silent);
    EXPECT_GE(closed, 0) << silent.output();
    EXPECT_LT(closed, std::chrono::duration_cast<std::chrono::milliseconds>(kClosedWithin).count());
    expectAnswered("after the attack");
    expectStillRunning("silent", answer);
    std::cout << "[door] silent: all " << kConnections << " silent peers closed after " << closed / 1000.0 << " s"
              << std::endl;
}

// Every connection announces a frame of 32 MiB and sends it, then every connection sends a hello
// whose nested arrays claim as many elements as the bytes after them: none is read beyond a small
// first frame, and no claim is reserved for.
TEST_F(Door, HugeFirstFramesAndHostileHellosCostNoMemory)
{
    const struct {
        const char* mode;
        const char* name;
    } attacks[] = {{"huge", "huge first frames"}, {"hello", "hostile hellos"}};
    for (const auto& a : attacks) {
        SCOPED_TRACE(a.name);
        auto& attacker = attack(a.mode);
        const Seconds answer = expectAnswered("during the attack");
        const long closed = allClosed(attacker);
        EXPECT_GE(closed, 0) << attacker.output();
        expectStillRunning(a.name, answer);
        std::cout << "[door] " << a.name << ": all closed after " << closed / 1000.0 << " s" << std::endl;
    }
}

}  // namespace
}  // namespace corvane::e2e
