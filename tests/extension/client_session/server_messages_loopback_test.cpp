// The server's control messages and the pushed options' effects, sent by the loopback test server over
// a real UDP socket to a client session: the error type and reason the driver reads, the log lines, the
// events, and what becomes of the session token and the credentials.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/extension/client_session/loopback_fixture.hpp"

namespace corvane {
namespace {

using test::alice;
using test::LoopbackSession;
using test::LoopbackSetup;

std::size_t count_line(const test::LogCapture& log, const std::string& line)
{
    return static_cast<std::size_t>(std::count(log.lines.begin(), log.lines.end(), line));
}

// Runs until the key is active (the push held), then has the server send `msg`; true when the driver
// was told the session ended.
bool send_after_active(LoopbackSession& ls, const test::LogCapture& log, const std::string& msg)
{
    ls.session->start();
    if (!ls.run_until([&] { return LoopbackSession::logged(log, "Session is ACTIVE\n"); }))
        return false;
    ls.peer().send_control(msg);
    return ls.run_until([&] { return !ls.driver.calls.empty(); });
}

ClientCreds::Ptr alice_with_token()
{
    ClientCreds::Ptr c = alice();
    c->set_session_token(SecretString("tok-0123"), "");
    return c;
}

TEST(ServerMessagesLoopback, AuthFailedOutcomes)
{
    struct Case {
        const char* name;
        ClientCreds::Ptr creds;
        const char* info;  // an INFO the server sends first, or null
        const char* msg;
        std::vector<std::string> lines;  // in this order, among the session's lines
        const char* terminated;
        bool token_left;
    };
    const std::string crv1 = "CRV1:R,E:c3RhdGU=:YWxpY2U=:Enter the code";
    const Case cases[] = {
        {"no credentials", nullptr, nullptr, "AUTH_FAILED", {"AUTH_FAILED\n"}, "terminated AUTH_FAILED ", false},
        {"credentials", alice(), nullptr, "AUTH_FAILED,  bad password",
         {"Clearing session-id\n", "AUTH_FAILED\n"}, "terminated AUTH_FAILED bad password", false},
        {"dynamic challenge", alice(), nullptr, "AUTH_FAILED,CRV1:R,E:c3RhdGU=:YWxpY2U=:Enter the code",
         {"Clearing session-id\n", "AUTH_FAILED\n"}, "terminated AUTH_FAILED CRV1:R,E:c3RhdGU=:YWxpY2U=:Enter the code",
         false},
        {"token, retry with the password", alice_with_token(), nullptr, "AUTH_FAILED,expired",
         {"Clearing session-id\n", "need_user_interaction: 0, pw_needed: 0, pw_defined: 1, reconnect: 1\n",
          "SESSION_AUTH_FAILED\n"},
         "terminated SUCCESS ", false},
        {"token after a web login", alice_with_token(), "INFO,WEB_AUTH::https://auth.example/login",
         "AUTH_FAILED,expired",
         {"Clearing session-id\n", "need_user_interaction: 1, pw_needed: 0, pw_defined: 1, reconnect: 0\n",
          "SESSION_EXPIRED\n"},
         "terminated SESSION_EXPIRED expired", false},
        {"temporary", alice_with_token(), nullptr, "AUTH_FAILED,TEMP[backoff 30,advance remote]:busy",
         {"AUTH_FAILED_TEMP:busy\n"}, "terminated SUCCESS ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        LoopbackSetup setup;
        setup.creds = c.creds;
        setup.info = true;
        LoopbackSession ls(setup);
        ls.session->start();
        ASSERT_TRUE(ls.run_until([&] { return LoopbackSession::logged(log, "Session is ACTIVE\n"); })) << log.text();
        if (c.info) {
            ls.peer().send_control(c.info);
            ASSERT_TRUE(ls.run_until([&] { return c.creds->need_user_interaction(); }));
        }
        ls.peer().send_control(c.msg);
        ASSERT_TRUE(ls.run_until([&] { return !ls.driver.calls.empty(); })) << log.text();
        EXPECT_EQ(ls.driver.calls, std::vector<std::string>{c.terminated});
        auto at = log.lines.begin();
        for (const std::string& line : c.lines) {
            at = std::find(at, log.lines.end(), line);
            EXPECT_NE(at, log.lines.end()) << line << log.text();
        }
        if (c.creds) {
            EXPECT_EQ(!c.creds->session_token().empty(), c.token_left);
        }
        EXPECT_TRUE(ls.session->is_halted());
        EXPECT_EQ(log.text().find("tok-0123"), std::string::npos);
        EXPECT_EQ(log.text().find("s3cret"), std::string::npos);
    }
}

// The server refusing the credentials answers with its AUTH_FAILED message at once.
TEST(ServerMessagesLoopback, RefusedCredentialsEndWithTheServersReason)
{
    test::LogCapture log;
    LoopbackSetup setup;
    setup.creds = alice();
    setup.refuse = [](const std::string&, const std::string&) { return std::string("AUTH_FAILED,wrong password"); };
    LoopbackSession ls(setup);
    ls.session->start();
    ASSERT_TRUE(ls.run_until([&] { return !ls.driver.calls.empty(); })) << log.text();
    EXPECT_EQ(ls.driver.calls, std::vector<std::string>{"terminated AUTH_FAILED wrong password"});
    EXPECT_EQ(count_line(log, "AUTH_FAILED\n"), 1u);
}

TEST(ServerMessagesLoopback, HaltAndRestart)
{
    struct Case {
        const char* msg;
        const char* terminated;
        const char* line;
        bool token_left;
    };
    const Case cases[] = {
        {"HALT,going down", "terminated CLIENT_HALT going down", "Client halt/restart: HALT psid=0 reason='going down'\n",
         false},
        {"HALT,[P]:x", "terminated CLIENT_HALT [P]:x", "Client halt/restart: HALT psid=0 reason='[P]:x'\n", false},
        {"RESTART,[P]:come back", "terminated CLIENT_RESTART come back",
         "Client halt/restart: RESTART psid=1 reason='come back'\n", true},
        {"RESTART", "terminated CLIENT_RESTART ", "Client halt/restart: RESTART psid=0 reason=''\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.msg);
        test::LogCapture log;
        ClientCreds::Ptr creds = alice_with_token();
        LoopbackSession ls("udp-tls-crypt.crvn", false, false, creds);
        ASSERT_TRUE(send_after_active(ls, log, c.msg)) << log.text();
        EXPECT_EQ(ls.driver.calls, std::vector<std::string>{c.terminated});
        EXPECT_TRUE(LoopbackSession::logged(log, c.line)) << log.text();
        EXPECT_EQ(!creds->session_token().empty(), c.token_left);
    }
}

TEST(ServerMessagesLoopback, RelayInAndOutOfARelayProfile)
{
    for (const bool relay : {true, false}) {
        SCOPED_TRACE(relay ? "relay profile" : "main profile");
        test::LogCapture log;
        LoopbackSession ls(relay ? "relay-mode.crvn" : "udp-tls-crypt.crvn", false, relay, alice());
        ASSERT_TRUE(send_after_active(ls, log, "RELAY")) << log.text();
        EXPECT_EQ(ls.driver.calls,
                  std::vector<std::string>{relay ? "terminated RELAY " : "terminated RELAY_ERROR not in relay mode"});
        EXPECT_TRUE(LoopbackSession::logged(log, relay ? "RELAY \n" : "RELAY_ERROR not in relay mode\n")) << log.text();
    }
}

// INFO before the options are complete waits until one second after CONNECTED, in order; INFO_PRE is
// posted at once; "ACC:" announces the server's protocols instead of an INFO event.
TEST(ServerMessagesLoopback, InfoHeldUntilAfterConnected)
{
    test::LogCapture log;
    LoopbackSetup setup;
    setup.creds = alice();
    setup.info = true;
    LoopbackSession ls(setup);
    ls.session->start();
    ASSERT_TRUE(ls.run_until([&] { return LoopbackSession::logged(log, "Session is ACTIVE\n"); })) << log.text();
    for (const char* m : {"INFO,one", "INFO_PRE,early", "INFO,two", "INFO,ACC:2048 A:6 dpc1:posture"})
        ls.peer().send_control(m);
    ASSERT_TRUE(ls.run_until([&] { return !ls.events->of(ClientEvent::CUSTOM_CONTROL).empty(); })) << log.text();
    ASSERT_EQ(ls.events->of(ClientEvent::INFO).size(), 1u);
    EXPECT_EQ(ls.events->of(ClientEvent::INFO)[0]->render(), "early");
    const auto* acc = static_cast<const ClientEvent::AppCustomControlMessage*>(
        ls.events->of(ClientEvent::CUSTOM_CONTROL)[0].get());
    EXPECT_EQ(acc->protocol, "internal:supported_protocols");
    EXPECT_EQ(acc->message, "dpc1:posture");

    // Taken before the release: CONNECTED comes after it, and the held INFO a second after CONNECTED,
    // however late a busy machine lets this thread see CONNECTED.
    const auto released_at = std::chrono::steady_clock::now();
    ls.peer().release_push();
    ASSERT_TRUE(ls.run_until([&] { return !ls.events->of(ClientEvent::CONNECTED).empty(); })) << log.text();
    EXPECT_EQ(ls.events->of(ClientEvent::INFO).size(), 1u);
    ASSERT_TRUE(ls.run_until([&] { return ls.events->of(ClientEvent::INFO).size() == 3; })) << log.text();
    EXPECT_GE(std::chrono::steady_clock::now() - released_at, std::chrono::milliseconds(900));
    const auto infos = ls.events->of(ClientEvent::INFO);
    EXPECT_EQ(infos[1]->render(), "one");
    EXPECT_EQ(infos[2]->render(), "two");
    // The announced protocols are posted again after the options are applied.
    EXPECT_EQ(ls.events->of(ClientEvent::CUSTOM_CONTROL).size(), 2u);

    ls.peer().send_control("INFO,later");
    ASSERT_TRUE(ls.run_until([&] { return ls.events->of(ClientEvent::INFO).size() == 4; })) << log.text();
}

TEST(ServerMessagesLoopback, AuthPendingExtendsOnce)
{
    test::LogCapture log;
    LoopbackSession ls("udp-tls-crypt.crvn", false, false, alice());
    ls.session->start();
    ASSERT_TRUE(ls.run_until([&] { return LoopbackSession::logged(log, "Session is ACTIVE\n"); })) << log.text();
    ls.peer().send_control("AUTH_PENDING,timeout 300");
    ls.peer().send_control("AUTH_PENDING,timeout 100000");
    ls.peer().send_control("INFO_PRE,marker");  // ignored (INFO is off): a message after both
    ASSERT_TRUE(ls.run_until([&] { return !ls.events->of(ClientEvent::AUTH_PENDING).empty(); })) << log.text();
    ls.peer().send_control("HALT,done");
    ASSERT_TRUE(ls.run_until([&] { return ls.session->is_halted(); }));
    const auto pending = ls.events->of(ClientEvent::AUTH_PENDING);
    ASSERT_EQ(pending.size(), 1u);
    const auto* ev = static_cast<const ClientEvent::AuthPending*>(pending[0].get());
    EXPECT_EQ(ev->timeout, 300);
    EXPECT_EQ(ev->render(), "timeout 300");
    EXPECT_EQ(ls.driver.calls, (std::vector<std::string>{"auth_pending_extend 300", "terminated CLIENT_HALT done"}));
}

// A pushed token and user become the next session's credentials; a token pushed after completion
// replaces it without another "OPTIONS:" message.
TEST(ServerMessagesLoopback, PushedTokenIsTheNextSessionsCredentials)
{
    test::LogCapture log;
    LoopbackSetup setup;
    setup.creds = alice();
    setup.hold_push = false;
    setup.peer_options = [](peer::PeerOptions& po) {
        po.push = po.push_reply() + ",auth-token SESS-TOKEN-1,auth-token-user Ym9i";
    };
    LoopbackSession ls(setup);
    ASSERT_TRUE(ls.connect()) << log.text();
    EXPECT_EQ(count_line(log, "Session user: bob\n"), 1u);
    EXPECT_EQ(count_line(log, "Session token: [redacted]\n"), 1u);
    EXPECT_NE(log.text().find("[auth-token] ...\n"), std::string::npos);
    EXPECT_NE(log.text().find("[auth-token-user] [Ym9i]\n"), std::string::npos);

    ls.peer().send_control("PUSH_REPLY,auth-token SESS-TOKEN-2");
    ASSERT_TRUE(ls.run_until([&] { return count_line(log, "Session token: [redacted]\n") == 2; })) << log.text();
    EXPECT_EQ(count_line(log, "Session user: bob\n"), 1u);
    std::size_t options_messages = 0;
    for (const auto& l : log.lines)
        options_messages += l.rfind("OPTIONS:\n", 0) == 0;
    EXPECT_EQ(options_messages, 1u);

    ls.new_session();
    ASSERT_TRUE(ls.connect()) << log.text();
    {
        const std::lock_guard<std::mutex> lock(ls.auth.mutex);
        ASSERT_EQ(ls.auth.seen.size(), 2u);
        EXPECT_EQ(ls.auth.seen[1], (std::pair<std::string, std::string>{"bob", "SESS-TOKEN-2"}));
    }
    EXPECT_EQ(log.text().find("SESS-TOKEN"), std::string::npos);
    EXPECT_EQ(log.text().find("s3cret"), std::string::npos);
}

// With "auth-nocache" the password is gone after the push; the renegotiation that follows needs it.
TEST(ServerMessagesLoopback, AuthNocacheThenRenegotiationNeedsCredentials)
{
    test::LogCapture log;
    LoopbackSetup setup;
    setup.creds = alice();
    setup.hold_push = false;
    setup.peer_options = [](peer::PeerOptions& po) { po.push = po.push_reply() + ",auth-nocache"; };
    LoopbackSession ls(setup);
    ASSERT_TRUE(ls.connect()) << log.text();
    EXPECT_TRUE(ls.config->creds->password().empty());
    ls.peer().renegotiate();
    ASSERT_TRUE(ls.run_until([&] { return !ls.driver.calls.empty() && ls.driver.calls.back() != "connected"; }))
        << log.text();
    EXPECT_EQ(ls.driver.calls.back(), "terminated NEED_CREDS missing password");
}

TEST(ServerMessagesLoopback, PullFilterRejectRestarts)
{
    test::LogCapture log;
    LoopbackSetup setup;
    setup.creds = alice();
    setup.hold_push = false;
    setup.profile_extra = "pull-filter reject \"route-gateway\"\n";
    LoopbackSession ls(setup);
    ls.session->start();
    ASSERT_TRUE(ls.run_until([&] { return !ls.driver.calls.empty(); })) << log.text();
    EXPECT_EQ(ls.driver.calls,
              std::vector<std::string>{"terminated CLIENT_RESTART rejected pushed option: route-gateway 10.8.0.1"});
    EXPECT_FALSE(ls.session->reached_connected());
}

// Options in three messages; then an update in two, of which only the last one's options are logged and
// the merged list reaches the tun client.
TEST(ServerMessagesLoopback, PushInPartsAndUpdateWithContinuation)
{
    test::LogCapture log;
    LoopbackSetup setup;
    setup.creds = alice();
    setup.hold_push = false;
    setup.peer_options = [](peer::PeerOptions& po) {
        po.push_before = {"PUSH_REPLY,route 10.20.0.0 255.255.0.0,push-continuation 2",
                          "PUSH_REPLY,route 10.21.0.0 255.255.0.0,push-continuation 2"};
    };
    LoopbackSession ls(setup);
    ASSERT_TRUE(ls.connect()) << log.text();
    EXPECT_EQ(count_line(log, "Options continuation...\n"), 2u);
    std::string options;
    for (const auto& l : log.lines)
        if (l.rfind("OPTIONS:\n", 0) == 0)
            options = l;
    EXPECT_NE(options.find("[route] [10.20.0.0] [255.255.0.0]\n"), std::string::npos) << options;
    EXPECT_NE(options.find("[route] [10.21.0.0] [255.255.0.0]\n"), std::string::npos) << options;
    EXPECT_NE(options.find("[cipher] [AES-256-GCM]\n"), std::string::npos) << options;

    const std::size_t applies = ls.tun.system.calls_of("applyNetworkConfig").size();
    ls.peer().send_control("PUSH_UPDATE,route 10.30.0.0 255.255.0.0,push-continuation 2");
    ls.peer().send_control("PUSH_UPDATE,route 10.31.0.0 255.255.0.0");
    ASSERT_TRUE(ls.run_until([&] { return ls.tun.system.calls_of("applyNetworkConfig").size() > applies; }))
        << log.text();
    EXPECT_TRUE(LoopbackSession::logged(log, "PUSH UPDATE:\n0 [route] [10.31.0.0] [255.255.0.0]\n\n")) << log.text();
    std::vector<std::string> routes;
    for (const auto& r : ls.tun.system.last_config().routes)
        routes.push_back(r.address);
    EXPECT_NE(std::find(routes.begin(), routes.end(), "10.30.0.0"), routes.end());
    EXPECT_NE(std::find(routes.begin(), routes.end(), "10.31.0.0"), routes.end());
    EXPECT_EQ(std::find(routes.begin(), routes.end(), "10.20.0.0"), routes.end());
    EXPECT_FALSE(ls.session->is_halted());
}

// Settings the system refuses as invalid end the session with TUN_SETUP_FAILED and the reason, which
// the driver takes as final, at the first push; at an update they are refused alone, with a WARN event,
// and the session goes on with the settings in force. Settings the system lost end the session with
// the reason at an update too; other refusals end it with CLIENT_RESTART and the tun client's text, for
// another attempt, at the push, and at an update (the system holds the settings it had) are refused alone
// as invalid ones.
TEST(ServerMessagesLoopback, SettingsTheSystemCannotTakeEndTheSessionOrTheUpdateWithTheReason)
{
    enum class Refusal { invalid, lost, other };
    struct Case {
        const char* name;
        bool update;  // refused at a PUSH_UPDATE, else at the PUSH_REPLY
        Refusal refusal;
        const char* terminated;  // empty: the session goes on
    };
    const Case cases[] = {
        {"invalid at the push", false, Refusal::invalid, "terminated TUN_SETUP_FAILED network settings refused: the tunnel address is the server's"},
        {"invalid at an update", true, Refusal::invalid, ""},
        {"lost at an update", true, Refusal::lost, "terminated TUN_SETUP_FAILED network settings lost: could not be restored"},
        {"refused otherwise", false, Refusal::other, "terminated CLIENT_RESTART CoreTunClient: failed to configure tun interface"},
        {"refused otherwise at an update", true, Refusal::other, ""},
    };
    const std::string reason = "the tunnel address is the server's";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        LoopbackSetup setup;
        setup.creds = alice();
        setup.hold_push = false;
        LoopbackSession ls(setup);
        if (c.update) {
            ASSERT_TRUE(ls.connect()) << log.text();
            ls.driver.calls.clear();
        }
        if (c.refusal == Refusal::invalid)
            ls.tun.system.apply_invalid = reason;
        else if (c.refusal == Refusal::lost)
            ls.tun.system.apply_lost = "could not be restored";
        else
            ls.tun.system.apply_result = false;
        ls.tun.system.apply_failure = reason;
        if (c.update)
            ls.peer().send_control("PUSH_UPDATE,route 10.30.0.0 255.255.0.0");
        else
            ls.session->start();
        if (*c.terminated) {
            ASSERT_TRUE(ls.run_until([&] { return !ls.driver.calls.empty(); })) << log.text();
            EXPECT_EQ(ls.driver.calls, std::vector<std::string>{c.terminated});
            continue;
        }
        ASSERT_TRUE(ls.run_until([&] { return !ls.events->of(ClientEvent::WARN).empty(); })) << log.text();
        EXPECT_EQ(ls.events->of(ClientEvent::WARN).back()->render(), "push update refused: " + reason);
        // The session goes on and takes the next update (refused the same way); nothing ended it.
        ls.peer().send_control("PUSH_UPDATE,route 10.31.0.0 255.255.0.0");
        ASSERT_TRUE(ls.run_until([&] { return ls.events->of(ClientEvent::WARN).size() == 2; })) << log.text();
        EXPECT_TRUE(ls.driver.calls.empty()) << testing::PrintToString(ls.driver.calls);
        EXPECT_FALSE(ls.session->is_halted());
    }
}

// An update the system refuses leaves the options in force as they were: the next update, which only
// adds a route, is applied with the tunnel address in force, not with the refused one.
TEST(ServerMessagesLoopback, ASoundUpdateAfterARefusedOneApplies)
{
    test::LogCapture log;
    LoopbackSetup setup;
    setup.creds = alice();
    setup.hold_push = false;
    LoopbackSession ls(setup);
    ASSERT_TRUE(ls.connect()) << log.text();
    ls.driver.calls.clear();
    const auto address = [&] { return ls.tun.system.last_config().ipv4_addresses.at(0).address; };
    const std::string in_force = address();

    ls.tun.system.apply_invalid = "the tunnel address is the server's";
    ls.peer().send_control("PUSH_UPDATE,ifconfig 10.8.0.77 255.255.255.0");
    ASSERT_TRUE(ls.run_until([&] { return !ls.events->of(ClientEvent::WARN).empty(); })) << log.text();
    EXPECT_EQ(address(), "10.8.0.77");
    ls.tun.system.apply_invalid.reset();

    const std::size_t applies = ls.tun.system.calls_of("applyNetworkConfig").size();
    ls.peer().send_control("PUSH_UPDATE,route 10.31.0.0 255.255.0.0");
    ASSERT_TRUE(ls.run_until([&] { return ls.tun.system.calls_of("applyNetworkConfig").size() > applies; }))
        << log.text();
    EXPECT_EQ(address(), in_force);
    const auto routes = ls.tun.system.last_config().routes;
    EXPECT_TRUE(std::any_of(routes.begin(), routes.end(), [](const auto& r) { return r.address == "10.31.0.0"; }));
    EXPECT_EQ(ls.events->of(ClientEvent::WARN).size(), 1u);
    EXPECT_TRUE(ls.driver.calls.empty()) << testing::PrintToString(ls.driver.calls);
}

// Pushed options past the session's budget end the session with the reason, for the driver to say and
// restart: at the push, and at an update once the session's running total reaches it.
TEST(ServerMessagesLoopback, PushedOptionsPastTheBudgetEndTheSessionWithTheReason)
{
    for (const bool update : {false, true}) {
        SCOPED_TRACE(update ? "update" : "push");
        test::LogCapture log;
        LoopbackSetup setup;
        setup.creds = alice();
        setup.hold_push = false;
        // The usual push fits; an update of 4 KiB more does not.
        setup.push_budget = 4096;
        if (!update)
            setup.peer_options = [](peer::PeerOptions& po) {
                po.push_before = {"PUSH_REPLY,echo " + std::string(5000, 'x') + ",push-continuation 2"};
            };
        LoopbackSession ls(setup);
        if (update) {
            ASSERT_TRUE(ls.connect()) << log.text();
            ls.driver.calls.clear();
            ls.peer().send_control("PUSH_UPDATE,echo " + std::string(5000, 'x'));
        } else {
            ls.session->start();
        }
        ASSERT_TRUE(ls.run_until([&] { return !ls.driver.calls.empty(); })) << log.text();
        EXPECT_EQ(ls.driver.calls, std::vector<std::string>{"terminated CLIENT_RESTART ERR_INVALID_CONFIG: option_error: "
                                                            "server-pushed options data too large"});
    }
}

}  // namespace
}  // namespace corvane
