// What `crvn-hostctl start` reports, against the real tunnelext: it waits for the start's outcome and
// exits with it (connected, failed with the reason, still trying after its wait limit), and status
// shows the same afterwards: the start's error and the stop until the next start.

#include <fstream>
#include <random>

#include "tests/e2e/e2e_fixture.hpp"

namespace corvane::e2e {
namespace {

enum class Arrange { nothing, emptyProfile, randomProfile, wrongPassword, serverGone };

struct StartCase {
    const char* name;
    Arrange arrange;
    std::chrono::seconds wait;
    int status;           // of `crvn-hostctl start`
    const char* says;     // in its output
    const char* logSays;  // in tunnelext's log: the provider's own account, so the case is the one meant
};

void PrintTo(const StartCase& c, std::ostream* os)
{
    *os << c.name;
}

// The provider ends these starts by cancelling the tunnel without an error: the host can name only that.
constexpr const char* kCancelledWithoutError = "the provider cancelled the tunnel before its start completed, giving no error";

class StartOutcome : public E2E, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartOutcome, StartSaysItAndStatusKeepsIt)
{
    const StartCase& c = GetParam();
    password = lab->newPassword();
    lab->startPeer(withUser({"--echo", "icmp"}));
    const auto profile = lab->dir() / "client.crvn";
    std::map<std::string, std::string> options{{"crvn_username", "e2e"}, {"crvn_password", password}};
    switch (c.arrange) {
    case Arrange::nothing:
        break;
    case Arrange::emptyProfile:
        std::ofstream(profile, std::ios::trunc).flush();
        break;
    case Arrange::randomProfile: {
        std::mt19937_64 random(std::random_device{}());
        std::string bytes(1 << 20, '\0');
        for (auto& b : bytes)
            b = static_cast<char>(random());
        std::ofstream(profile, std::ios::trunc | std::ios::binary) << bytes;
        break;
    }
    case Arrange::wrongPassword:
        options["crvn_password"] = lab->newPassword();
        break;
    case Arrange::serverGone:
        lab->killPeer();
        break;
    }
    lab->startTunnelext();

    const auto started = lab->start(options, {}, c.wait);
    EXPECT_EQ(started.status, c.status) << started.out;
    EXPECT_NE(started.out.find(c.says), std::string::npos) << started.out;
    EXPECT_TRUE(lab->tunnelext().waitFor(c.logSays, 5s)) << c.logSays;
    const auto status = lab->status();
    switch (c.status) {
    case 0:
        EXPECT_EQ(status["phase"], "started") << status;
        EXPECT_NE(started.out.find("connected in " + std::to_string(status["startMilliseconds"].asInt64()) + " ms on " +
                                   status["interface"].asString()),
                  std::string::npos)
            << started.out << status;
        expectPings(1);
        break;
    case 1:
        // The reason that start printed is the one status keeps, with the stop that ended the session.
        EXPECT_EQ(status["phase"], "idle") << status;
        EXPECT_EQ(status["startError"]["description"], kCancelledWithoutError) << status;
        EXPECT_EQ(status["stop"]["reasonName"], "none") << status;
        EXPECT_TRUE(lab->waitStatus([&](const Json::Value&) { return lab->tunnelLinks().empty() && lab->tunnelRouting().empty(); }, 10s));
        return;
    default:
        EXPECT_EQ(status["phase"], "starting") << status;
        EXPECT_FALSE(status.isMember("startError")) << status;
        EXPECT_EQ(status["parked"], false) << status;
        break;
    }
    stopAndExpectNothingLeft();
    const auto after = lab->status();
    EXPECT_EQ(after["phase"], "idle") << after;
    EXPECT_EQ(after["stop"]["reasonName"], "userInitiated") << after;
    EXPECT_EQ(after["startError"]["description"],
              c.status == 0 ? Json::Value() : Json::Value("the tunnel was stopped (userInitiated) before its start completed"))
        << after;
}

INSTANTIATE_TEST_SUITE_P(
    E2E, StartOutcome,
    ::testing::Values(
        StartCase{"success", Arrange::nothing, 30s, 0, "connected in ", "tunnel started"},
        StartCase{"empty_profile", Arrange::emptyProfile, 30s, 1, kCancelledWithoutError, "invalid configuration"},
        StartCase{"random_profile", Arrange::randomProfile, 30s, 1, kCancelledWithoutError, "invalid configuration"},
        StartCase{"wrong_password", Arrange::wrongPassword, 30s, 1, kCancelledWithoutError, "AUTH_FAILED"},
        StartCase{"unreachable_server", Arrange::serverGone, 3s, 3, "still trying after 3 s", "starting core client connect"}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::e2e
