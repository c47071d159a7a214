// What `crvn-hostctl start` reports, against the real tunnelext: it waits for the start's outcome and
// exits with it (connected, failed with the reason, still trying after its wait limit, printing the
// connection events meanwhile), and status shows the same afterwards: the session's last error, its last
// connection event and the stop, until the next start; a connected tunnel that the machine's sleep
// reached says that it sleeps. A session the core ends for its own reason (a push past its budget, a
// push it refuses for its characters) says the reason in all of these. A start beside another program's
// rule that takes some of what the tunnel carries connects, and says what takes what on its line. With
// the user's agent, the first start of a freshly started tunnelext waits for the agent's link and answers
// with the start's real outcome; without one, the start fails naming whose agent never linked.

#include <fstream>
#include <random>

#include "tests/e2e/agent_fixture.hpp"

namespace corvane::e2e {
namespace {

enum class Arrange {
    nothing,
    emptyProfile,
    randomProfile,
    wrongPassword,
    serverGone,
    // The server's push is past the session's budget for pushed options, or holds a control character.
    pushPastTheBudget,
    pushWithAControlCharacter,
    // The agent serves the profile "work" and the credentials saved for it; the start names "work".
    agentSaved,
    agentSavedWrong,
    // The agent runs; the start names a profile it does not have.
    agentNoProfile,
    // The start names "work", and no agent of the console user ever links.
    agentMissing,
    // Another program's rule, made before the start, sends the tunnel's subnet to the main table,
    // whose default route leaves by the physical link.
    ruleAhead,
    // A rule ahead, of each family, that takes all the tunnel carries.
    ruleAheadOfAll,
};

struct StartCase {
    const char* name;
    Arrange arrange;
    std::chrono::seconds wait;
    int status;           // of `crvn-hostctl start`
    const char* says;     // in its output
    const char* logSays;  // in tunnelext's log: the provider's own account, so the case is the one meant
    const char* reason;   // in status's "lastError" afterwards (failures)
    const char* stop;     // how the provider ended a failed session: "none" (a cancel without an error)
                          // or "providerFailed" (with one)
};

void PrintTo(const StartCase& c, std::ostream* os)
{
    *os << c.name;
}

bool viaAgent(Arrange a)
{
    return a == Arrange::agentSaved || a == Arrange::agentSavedWrong || a == Arrange::agentNoProfile;
}

bool byProfileId(Arrange a)
{
    return viaAgent(a) || a == Arrange::agentMissing;
}

class StartOutcome : public WithAgent, public ::testing::WithParamInterface<StartCase> {
protected:
    // The machine's sleep reaches the connected tunnel: status says that it sleeps, while its device
    // holds none of its addresses; the wake brings the session back.
    void expectSleepAndWake()
    {
        const std::string device = lab->status()["interface"].asString();
        const auto slept = lab->hostctl({"sleep"});
        ASSERT_EQ(slept.status, 0) << slept.out;
        const auto asleep = lab->status();
        EXPECT_EQ(asleep["asleep"], true) << asleep;
        EXPECT_EQ(asleep["lastEvent"], "PAUSE: system sleep") << asleep;
        EXPECT_TRUE(lab->waitStatus([](const Json::Value& s) { return !s.isMember("settings"); }, 10s)) << lab->status();
        const auto addresses = TunnelLab::ipJson({"addr", "show", "dev", device});
        EXPECT_TRUE(addresses.empty() || addresses[0]["addr_info"].empty()) << addresses;

        const auto woken = lab->hostctl({"wake"});
        ASSERT_EQ(woken.status, 0) << woken.out;
        EXPECT_EQ(lab->status()["asleep"], false) << lab->status();
        ASSERT_TRUE(lab->waitConnected(60s)) << lab->status();
        expectPings(1);
    }
};

TEST_P(StartOutcome, StartSaysItAndStatusKeepsIt)
{
    const StartCase& c = GetParam();
    if (viaAgent(c.arrange)) {
        makeHarness();
        if (IsSkipped())
            return;
    }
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
    case Arrange::pushPastTheBudget:
    case Arrange::pushWithAControlCharacter: {
        // 8,000 options of 7 bytes are charged some 820 KB of the session's 768 KiB.
        std::string push = "PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0,topology subnet,cipher AES-256-GCM";
        if (c.arrange == Arrange::pushPastTheBudget)
            for (int i = 0; i < 8000; ++i)
                push += ",echo x";
        else
            push += ",echo \x01";
        lab->killPeer();
        lab->startPeer(withUser({"--push", push}));
        break;
    }
    case Arrange::agentSaved:
    case Arrange::agentSavedWrong:
        ASSERT_NO_FATAL_FAILURE(installProfile(kProfileId));
        harness->startAgent(kAgentServiceName);
        ASSERT_NO_FATAL_FAILURE(
            saveCredentials(kProfileId, c.arrange == Arrange::agentSaved ? password : lab->newPassword()));
        break;
    case Arrange::agentNoProfile:
        harness->startAgent(kAgentServiceName);
        break;
    case Arrange::agentMissing:
        ASSERT_EQ(lab->hostctl({"console-user", "4242", "alice"}).status, 0);
        break;
    case Arrange::ruleAhead:
    case Arrange::ruleAheadOfAll:
        ASSERT_EQ(run({"ip", "route", "add", "default", "via", kServer4}).status, 0);
        if (c.arrange == Arrange::ruleAhead) {
            ASSERT_EQ(run({"ip", "rule", "add", "pref", "100", "to", "10.8.0.0/24", "lookup", "main"}).status, 0);
            break;
        }
        // Of both families the tunnel carries.
        ASSERT_EQ(run({"ip", "-6", "route", "add", "default", "via", "2001:db8::1"}).status, 0);
        ASSERT_EQ(run({"ip", "rule", "add", "pref", "100", "lookup", "main"}).status, 0);
        ASSERT_EQ(run({"ip", "-6", "rule", "add", "pref", "100", "lookup", "main"}).status, 0);
        break;
    }
    // The rule is another program's: the test removes it, however it ends.
    const std::shared_ptr<void> ruleRemoved(nullptr, [&](void*) {
        if (c.arrange == Arrange::ruleAhead || c.arrange == Arrange::ruleAheadOfAll)
            run({"ip", "rule", "del", "pref", "100"});
        if (c.arrange == Arrange::ruleAheadOfAll)
            run({"ip", "-6", "rule", "del", "pref", "100"});
    });
    lab->startTunnelext();

    // Through the agent, the first start of this tunnelext: the agent links to it only now.
    const auto started = byProfileId(c.arrange)
                             ? startProfile(c.arrange == Arrange::agentNoProfile ? "nope" : kProfileId, c.wait)
                             : lab->start(options, {}, c.wait);
    EXPECT_EQ(started.status, c.status) << started.out;
    EXPECT_NE(started.out.find(c.says), std::string::npos) << started.out;
    EXPECT_TRUE(lab->tunnelext().waitFor(c.logSays, 5s)) << c.logSays;
    // A failed start's session ends by itself, its provider's stop maybe still under way as start
    // answers: status is read once it has ended.
    if (c.status == 1) {
        EXPECT_TRUE(lab->waitStatus([](const Json::Value& s) { return s["phase"] == "idle"; }, 30s)) << lab->status();
    }
    const auto status = lab->status();
    switch (c.status) {
    case 0:
        EXPECT_EQ(status["phase"], "started") << status;
        EXPECT_NE(started.out.find("connected in " + std::to_string(status["startMilliseconds"].asInt64()) + " ms on " +
                                   status["interface"].asString()),
                  std::string::npos)
            << started.out << status;
        EXPECT_FALSE(status.isMember("lastError")) << status;
        EXPECT_EQ(status["asleep"], false) << status;
        if (c.arrange == Arrange::ruleAhead || c.arrange == Arrange::ruleAheadOfAll) {
            // Connected (0: the session is up), but never unqualified while a rule ahead takes some of
            // what the tunnel carries: the event says what takes what, and the line shows the host's
            // words for it (status's claim), never its own.
            const std::string claim = c.arrange == Arrange::ruleAhead
                                          ? ", but not all it carries enters it: rule \"pref 100 to 10.8.0.0/24 lookup main\" takes 10.8.0.0/24"
                                          : " behind rule \"pref 100 lookup main\", which takes all it carries";
            EXPECT_EQ(status["claim"], claim) << status;
            EXPECT_NE(started.out.find(" ms on " + status["interface"].asString() + claim + "\n"), std::string::npos) << started.out;
            const auto connected = started.out.find("event: CONNECTED");
            ASSERT_NE(connected, std::string::npos) << started.out;
            EXPECT_NE(started.out.substr(connected, started.out.find('\n', connected) - connected).find(claim), std::string::npos)
                << started.out;
            EXPECT_EQ(status["rulesAhead"][0].asString().rfind("rule \"pref 100 ", 0), 0u) << status;
            break;
        }
        expectPings(1);
        if (c.arrange == Arrange::nothing) {
            ASSERT_NO_FATAL_FAILURE(expectSleepAndWake());
        }
        break;
    case 1:
        // The reason that start printed is the one status keeps, with the stop that ended the session.
        EXPECT_EQ(status["phase"], "idle") << status;
        EXPECT_NE(status["lastError"].asString().find(c.reason), std::string::npos) << status;
        EXPECT_NE(started.out.find(status["lastError"].asString()), std::string::npos) << started.out << status;
        EXPECT_EQ(status["stop"]["reasonName"], c.stop) << status;
        EXPECT_TRUE(lab->tunnelLinks().empty() && lab->tunnelRouting().empty());
        // Each of these fails before its tunnel's settings are set: it never made a device.
        EXPECT_NE(lab->tunnelext().log().find("stopped; (no device) closed"), std::string::npos);
        return;
    default: {
        // Still trying: each connection event was printed as it came, and status names the last.
        EXPECT_EQ(status["phase"], "starting") << status;
        EXPECT_FALSE(status.isMember("startError")) << status;
        EXPECT_EQ(status["parked"], false) << status;
        const std::string lastEvent = status["lastEvent"].asString();
        EXPECT_FALSE(lastEvent.empty()) << status;
        EXPECT_NE(started.out.find("event: "), std::string::npos) << started.out;
        EXPECT_NE(started.out.find("still trying after " + std::to_string(c.wait.count()) + " s"), std::string::npos)
            << started.out;
        // A session the core ended for its own reason says it: an event, the last error, start's line.
        if (*c.reason) {
            const std::string lastError = status["lastError"].asString();
            EXPECT_NE(lastError.find(c.reason), std::string::npos) << status;
            EXPECT_NE(started.out.find("event: " + lastError + "\n"), std::string::npos) << started.out;
            EXPECT_NE(started.out.find("; the last error: " + lastError + ";"), std::string::npos) << started.out;
        }
        break;
    }
    }
    stopAndExpectNothingLeft();
    const auto after = lab->status();
    EXPECT_EQ(after["phase"], "idle") << after;
    EXPECT_EQ(after["stop"]["reasonName"], "userInitiated") << after;
    EXPECT_EQ(after["startError"]["description"],
              c.status == 0 ? Json::Value() : Json::Value("the tunnel was stopped (userInitiated) before its start completed"))
        << after;
    // The events stay with the session that has ended.
    EXPECT_TRUE(after.isMember("lastEvent")) << after;
}

INSTANTIATE_TEST_SUITE_P(
    E2E, StartOutcome,
    ::testing::Values(
        StartCase{"success", Arrange::nothing, 30s, 0, "connected in ", "tunnel started", "", ""},
        StartCase{"rule_ahead", Arrange::ruleAhead, 30s, 0, "connected in ", "takes 10.8.0.0/24 around the tunnel", "", ""},
        StartCase{"rule_ahead_of_all", Arrange::ruleAheadOfAll, 30s, 0, "connected in ", "around the tunnel", "", ""},
        StartCase{"empty_profile", Arrange::emptyProfile, 30s, 1,
                  "start failed: ERR_INVALID_CONFIG: option_error: remote option not specified", "invalid configuration",
                  "ERR_INVALID_CONFIG", "none"},
        StartCase{"random_profile", Arrange::randomProfile, 30s, 1, "start failed: ERR_", "invalid configuration", "ERR_",
                  "none"},
        StartCase{"wrong_password", Arrange::wrongPassword, 30s, 1, "start failed: AUTH_FAILED", "AUTH_FAILED",
                  "AUTH_FAILED", "providerFailed"},
        // Past the server-poll time-out (10 s), so that the attempt is given up at least once meanwhile.
        StartCase{"unreachable_server", Arrange::serverGone, 15s, 3, "event: ", "starting core client connect", "", ""},
        StartCase{"push_past_the_budget", Arrange::pushPastTheBudget, 15s, 3, "event: CLIENT_RESTART: ",
                  "server-pushed options data too large", "CLIENT_RESTART: ERR_INVALID_CONFIG: option_error: server-pushed "
                  "options data too large", ""},
        StartCase{"push_with_a_control_character", Arrange::pushWithAControlCharacter, 15s, 3, "event: CLIENT_RESTART: ",
                  "Control channel message with invalid characters", "CLIENT_RESTART: PUSH_REPLY refused: it holds invalid "
                  "UTF-8 or a control character", ""},
        StartCase{"agent_saved", Arrange::agentSaved, 90s, 0, "connected in ", "[Creds] loaded saved credentials", "", ""},
        StartCase{"agent_saved_wrong", Arrange::agentSavedWrong, 90s, 1, "start failed: AUTH_FAILED",
                  "[Creds] loaded saved credentials", "AUTH_FAILED", "providerFailed"},
        StartCase{"agent_no_profile", Arrange::agentNoProfile, 90s, 1,
                  "start failed: Profile storage error — unable to load the VPN profile (PROFILE_BODY_UNAVAILABLE: no "
                  "profile named \"nope\")",
                  "[Creds] profile body unavailable", "no profile named \"nope\"", "providerFailed"},
        // The agent's wait (30 s) and the wait for a replacement (6 s) pass first.
        StartCase{"agent_missing", Arrange::agentMissing, 90s, 1,
                  "start failed: Profile storage error — unable to load the VPN profile (PROFILE_BODY_UNAVAILABLE: no "
                  "link to the user's agent (companiond) of alice (uid 4242))",
                  "[Creds] profile body unavailable", "no link to the user's agent (companiond) of alice (uid 4242)",
                  "providerFailed"}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::e2e
