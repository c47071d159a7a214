// The client facade to CONNECTED and beyond, end to end against the loopback test server: the event
// sequence, the pushed configuration on the tun side, data both ways, the counters and the connection
// facts; the server's messages and authentication outcomes as the application sees them; reconnects
// after the server drops the session or stays silent.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/corvane/openssl/ssl/auth_cert.hpp"
#include "tests/extension/client_api/facade_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/ipv4_packet.hpp"
#include "tests/support/proxy_peers.hpp"
#include "tests/support/server_acc.hpp"
#include "tests/support/tls_test_util.hpp"
#include "tests/support/xkey_test_util.hpp"

namespace corvane
{
namespace
{

using namespace std::chrono_literals;
using test::eventually;
using test::FacadeLoopback;
using test::PASSWORD;
using Bytes = std::vector<std::uint8_t>;

// Lets the server answer the push request at once.
peer::PeerHooks answering(peer::PeerHooks hooks = {})
{
    hooks.push_request = [] { return true; };
    return hooks;
}

// The user and password of each authentication the server saw; `accept` decides the answer.
struct SeenAuth {
    using Decide = std::function<std::optional<std::string>(const std::string& password)>;
    peer::PeerHooks hooks(Decide accept = {})
    {
        peer::PeerHooks h;
        h.authenticate = [this, accept](const std::string& user,
                                        const std::string& password) -> std::optional<std::string> {
            {
                const std::lock_guard lock(mutex);
                seen.emplace_back(user, password);
            }
            if (accept)
                return accept(password);
            return std::nullopt;
        };
        return answering(h);
    }
    std::vector<std::pair<std::string, std::string>> all()
    {
        const std::lock_guard lock(mutex);
        return seen;
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> seen;
};

// Event names without the transport's RESOLVE.
std::vector<std::string> without_resolve(std::vector<std::string> names)
{
    names.erase(std::remove(names.begin(), names.end(), "RESOLVE"), names.end());
    return names;
}

std::size_t count(const std::vector<std::string>& names, const std::string& name)
{
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
}

// The info of the client's events of that name, in order.
std::vector<std::string> infos(test::RecordingClient& client, const std::string& name)
{
    std::vector<std::string> out;
    client.wait_until([&] {
        out.clear();
        for (const auto& e : client.events)
            if (e.name == name)
                out.push_back(e.info);
        return true;
    });
    return out;
}

bool wait_events(test::RecordingClient& client, const std::string& name, std::size_t n)
{
    return client.wait_until([&] {
        std::size_t seen = 0;
        for (const auto& e : client.events) seen += e.name == name;
        return seen >= n;
    });
}

// Over UDP, TCP and TCP through an authenticating squid: the exact events to CONNECTED, the pushed
// addresses on the tun side, packets through the tunnel reflected by the server, the counters and the
// connection facts; stop() from another thread tells a UDP server that the client leaves.
TEST(FacadeConnected, ConnectedCarriesDataAndStopsCleanly)
{
    enum Path { UDP, TCP, SQUID };
    for (const Path path : {UDP, TCP, SQUID}) {
        SCOPED_TRACE(path == UDP ? "UDP" : path == TCP ? "TCP" : "TCP through squid");
        std::optional<test::Squid> squid;
        if (path == SQUID)
            squid.emplace(test::squid_basic_auth, "alice", "s3cret-proxy-pw");
        FacadeLoopback f(path != UDP, answering());
        f.config.content += "auth-user-pass\n";
        if (squid) {
            f.config.proxy_host = "127.0.0.1";
            f.config.proxy_port = std::to_string(squid->port);
            f.config.proxy_username = "alice";
            f.config.proxy_password = SecretString("s3cret-proxy-pw");
            f.config.proxy_allow_cleartext_auth = true;
        }
        ASSERT_NO_FATAL_FAILURE(f.start());
        ASSERT_TRUE(f.client.wait_event("CONNECTED")) << f.client.log_text();

        // Through squid the first request is refused for want of credentials, and the second one carries
        // them.
        const std::vector<std::string> head =
            path == SQUID
                ? std::vector<std::string>{"WAIT_PROXY", "WAIT",       "WAIT_PROXY", "WAIT",
                                           "CONNECTING", "GET_CONFIG", "ASSIGN_IP",  "CONNECTED"}
                : std::vector<std::string>{"WAIT", "CONNECTING", "GET_CONFIG", "ASSIGN_IP", "CONNECTED"};
        EXPECT_EQ(without_resolve(f.client.event_names()), head);
        const auto pending = f.system.last_config();
        using PC = TunConfigBuilder::PendingConfig;
        EXPECT_EQ(pending.ipv4_addresses, (std::vector<PC::IPv4Address>{{"10.8.0.2", "255.255.255.0"}}));
        EXPECT_EQ(pending.ipv6_addresses, (std::vector<PC::IPv6Address>{{"fd00:8::2", 64}}));

        const ClientAPI::ConnectionInfo info = f.client.connection_info();
        EXPECT_TRUE(info.defined);
        EXPECT_EQ(info.user, "alice");
        EXPECT_EQ(info.server_port, std::to_string(f.peer->port()));
        EXPECT_EQ(info.server_proto, path == UDP ? "UDP" : path == TCP ? "TCP" : "TCPv4-via-HTTP");
        EXPECT_EQ(info.vpn_ip4, "10.8.0.2");
        EXPECT_EQ(info.vpn_ip6, "fd00:8::2");

        constexpr std::size_t n = 10;
        std::vector<Bytes> sent;
        ISystemInterface::PacketList batch;
        for (std::size_t i = 0; i < n; ++i) {
            sent.push_back(test::ipv4_packet(20 + 8 + 200 + i, static_cast<std::uint8_t>(i)));
            batch.push_back(std::make_shared<test::FakePacket>(sent.back()));
        }
        f.system.deliver(std::move(batch));
        // The tunnel counts a batch once the device has taken it: the counters may trail the writes.
        ASSERT_TRUE(eventually([&] {
            return f.system.written().size() >= n &&
                   f.client.tunnel_statistics().packets_in >= static_cast<std::int64_t>(n);
        })) << f.client.log_text();
        const auto written = f.system.written();
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(written[i].bytes, sent[i]) << i;
        EXPECT_EQ(f.peer->record().data_in, n);
        EXPECT_EQ(f.peer->record().data_out, n);
        const ClientAPI::TunnelCounters tun = f.client.tunnel_statistics();
        EXPECT_EQ(tun.packets_out, static_cast<std::int64_t>(n));
        EXPECT_EQ(tun.packets_in, static_cast<std::int64_t>(n));
        EXPECT_GT(f.client.transport_statistics().bytes_in, tun.bytes_in);

        std::thread([&] { f.client.stop(); }).join();
        const auto result = f.wait_result();
        ASSERT_TRUE(result) << f.client.log_text();
        EXPECT_FALSE(result->error) << result->message;
        EXPECT_EQ(f.client.event_names().back(), "DISCONNECTED");
        if (path == UDP) {
            EXPECT_TRUE(f.peer->wait_until([](const peer::PeerRecord& r) { return r.client_left; }));
        }
        EXPECT_FALSE(f.client.connection_info().defined);
        const std::string log = f.client.log_text();
        EXPECT_EQ(log.find(PASSWORD), std::string::npos);
        EXPECT_EQ(log.find("s3cret-proxy-pw"), std::string::npos);
    }
}

// The server ends the session: AUTH_FAILED and HALT stop the client with their event, and connect
// returns.
TEST(FacadeConnected, AuthFailedAndHaltEndTheConnect)
{
    {
        peer::PeerHooks hooks;
        hooks.authenticate = [](const std::string&, const std::string&) {
            return std::optional<std::string>("AUTH_FAILED,wrong password");
        };
        FacadeLoopback f(false, answering(hooks));
        ASSERT_NO_FATAL_FAILURE(f.start());
        const auto result = f.wait_result();
        ASSERT_TRUE(result) << f.client.log_text();
        EXPECT_EQ(infos(f.client, "AUTH_FAILED"), std::vector<std::string>{"wrong password"});
        EXPECT_EQ(f.client.event_names().back(), "DISCONNECTED");
        EXPECT_EQ(count(f.client.event_names(), "CONNECTED"), 0u);
    }
    {
        FacadeLoopback f(false, answering());
        ASSERT_NO_FATAL_FAILURE(f.start());
        ASSERT_TRUE(f.client.wait_event("CONNECTED")) << f.client.log_text();
        f.peer->send_control("HALT,going down");
        const auto result = f.wait_result();
        ASSERT_TRUE(result) << f.client.log_text();
        EXPECT_EQ(infos(f.client, "CLIENT_HALT"), std::vector<std::string>{"going down"});
        EXPECT_EQ(f.client.event_names().back(), "DISCONNECTED");
        EXPECT_EQ(count(f.client.event_names(), "RECONNECTING"), 0u);
    }
}

// A dynamic challenge ends the first connect; a new client answers it through submit_credentials, the
// server sees the challenge answer as the password, and CONNECTED follows.
TEST(FacadeConnected, DynamicChallengeAnsweredByANewClient)
{
    const std::string challenge = "CRV1:R,E:c3RhdGU=:YWxpY2U=:Enter the code";
    SeenAuth auth;
    FacadeLoopback f(false, auth.hooks([&](const std::string& password) -> std::optional<std::string> {
        if (password == "CRV1::c3RhdGU=::424242")
            return std::nullopt;
        return "AUTH_FAILED," + challenge;
    }));
    f.config.content += "auth-user-pass\n";
    ASSERT_NO_FATAL_FAILURE(f.start());
    ASSERT_TRUE(f.wait_result()) << f.client.log_text();
    const std::vector<std::string> challenges = infos(f.client, "DYNAMIC_CHALLENGE");
    ASSERT_EQ(challenges, std::vector<std::string>{challenge});
    ClientAPI::ChallengeInfo parsed;
    ASSERT_TRUE(ClientAPI::CorvaneClient::parse_challenge_cookie(challenges[0], parsed));
    EXPECT_EQ(parsed.challenge, "Enter the code");

    test::RecordingClient second;
    second.tun_factory = [&](const ExternalTunSettings& settings) {
        return TunClientFactory::Ptr(new CoreTunClientFactory(settings, f.system));
    };
    ASSERT_FALSE(second.evaluate_config(f.config).error);
    ClientAPI::Credentials answer;
    answer.response = SecretString("424242");
    answer.dynamic_challenge_cookie = SecretString(challenges[0]);
    ASSERT_FALSE(second.submit_credentials(answer).error);
    auto connecting = std::async(std::launch::async, [&] { return second.connect(); });
    ASSERT_TRUE(second.wait_event("CONNECTED")) << second.log_text();
    ASSERT_EQ(auth.all().size(), 2u);
    EXPECT_EQ(auth.all()[1], (std::pair<std::string, std::string>{"alice", "CRV1::c3RhdGU=::424242"}));
    second.stop();
    ASSERT_EQ(connecting.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(connecting.get().error);
    EXPECT_EQ(second.log_text().find("424242"), std::string::npos);
}

// A pushed token is read by session_token and, after "RESTART,[P]:", is the next session's password.
TEST(FacadeConnected, PushedTokenReusedAfterARestart)
{
    SeenAuth auth;
    FacadeLoopback f(false, auth.hooks(), test::loopback_profile("udp-tls-crypt.crvn", false),
                     peer::Protection::TLS_CRYPT, false,
                     [](peer::PeerOptions& po) { po.push = po.push_reply() + ",auth-token SESS-TOKEN-7"; });
    f.config.content += "auth-user-pass\n";
    ClientAPI::SessionToken token;
    EXPECT_FALSE(f.client.session_token(token));
    ASSERT_NO_FATAL_FAILURE(f.start());
    ASSERT_TRUE(f.client.wait_event("CONNECTED")) << f.client.log_text();
    ASSERT_TRUE(f.client.session_token(token));
    EXPECT_EQ(token.username, "alice");
    EXPECT_EQ(std::string(token.session_id.view()), "SESS-TOKEN-7");

    f.peer->send_control("RESTART,[P]:come back");
    ASSERT_TRUE(wait_events(f.client, "CONNECTED", 2)) << f.client.log_text();
    ASSERT_EQ(auth.all().size(), 2u);
    EXPECT_EQ(auth.all()[1], (std::pair<std::string, std::string>{"alice", "SESS-TOKEN-7"}));
    EXPECT_EQ(infos(f.client, "CLIENT_RESTART"), std::vector<std::string>{"come back"});
    EXPECT_EQ(count(f.client.event_names(), "RECONNECTING"), 1u);
    EXPECT_EQ(f.client.log_text().find("SESS-TOKEN-7"), std::string::npos);
}

// INFO, INFO_PRE and the announced protocols as events; an application message only through
// on_app_control_message; PUSH_UPDATE reaching the tun side.
TEST(FacadeConnected, InfoAppControlAndPushUpdate)
{
    FacadeLoopback f(
        false, answering(), test::loopback_profile("udp-tls-crypt.crvn", false), peer::Protection::TLS_CRYPT,
        false, [](peer::PeerOptions& po) { po.push = po.push_reply() + ",custom-control 2048 6:A dpc1"; });
    f.config.info = true;
    f.config.app_custom_protocols = "dpc1";
    ASSERT_NO_FATAL_FAILURE(f.start());
    ASSERT_TRUE(f.client.wait_event("CONNECTED")) << f.client.log_text();
    ASSERT_TRUE(f.client.wait_until([&] { return !f.client.app_messages.empty(); })) << f.client.log_text();

    f.peer->send_control("INFO,hello");
    f.peer->send_control("INFO_PRE,early");
    f.peer->send_control("ACC,dpc1,5,A,howdy");
    f.peer->send_control("PUSH_UPDATE,route 10.30.0.0 255.255.0.0");
    ASSERT_TRUE(f.client.wait_until([&] { return f.client.app_messages.size() == 2; }))
        << f.client.log_text();
    ASSERT_TRUE(wait_events(f.client, "INFO", 2)) << f.client.log_text();
    ASSERT_TRUE(eventually([&] {
        for (const auto& r : f.system.last_config().routes)
            if (r.address == "10.30.0.0")
                return true;
        return false;
    })) << f.client.log_text();
    // INFO is held for a second after CONNECTED, INFO_PRE never: either may come first.
    std::vector<std::string> info = infos(f.client, "INFO");
    std::sort(info.begin(), info.end());
    EXPECT_EQ(info, (std::vector<std::string>{"early", "hello"}));
    f.client.wait_until([&] {
        EXPECT_EQ(f.client.app_messages[0].protocol, "internal:supported_protocols");
        EXPECT_EQ(f.client.app_messages[0].payload, "dpc1");
        EXPECT_EQ(f.client.app_messages[1].protocol, "dpc1");
        EXPECT_EQ(f.client.app_messages[1].payload, "howdy");
        return true;
    });
    EXPECT_EQ(count(f.client.event_names(), "CUSTOM_CONTROL"), 0u);

    // And the other way.
    f.client.send_app_control_channel_msg("dpc1", "from the app");
    EXPECT_TRUE(f.peer->wait_until([](const peer::PeerRecord& r) {
        return std::find(r.control_messages.begin(), r.control_messages.end(),
                         "ACC,dpc1,12,A,from the app") != r.control_messages.end();
    }));
}

// A server that drops the session gets the client back on the same entry; one that stays down is left
// for the next entry.
TEST(FacadeConnected, ReconnectAfterTheServerDropsTheSession)
{
    peer::PeerOptions second_options;
    second_options.transport = peer::Transport::TCP;
    second_options.protection = peer::Protection::TLS_CRYPT;
    peer::TestPeer second(second_options);
    second.start();

    FacadeLoopback f(true, answering());
    f.config.content = test::replaced(f.config.content, "remote 127.0.0.1 1194\n",
                                      "remote 127.0.0.1 " + std::to_string(f.peer->port()) +
                                          "\nremote 127.0.0.1 " + std::to_string(second.port()) + "\n");
    f.config.port_override.clear();
    ASSERT_NO_FATAL_FAILURE(f.start());
    ASSERT_TRUE(f.client.wait_event("CONNECTED")) << f.client.log_text();

    f.peer->drop();
    ASSERT_TRUE(wait_events(f.client, "CONNECTED", 2)) << f.client.log_text();
    EXPECT_EQ(f.peer->record().sessions, 2u);
    EXPECT_EQ(second.record().sessions, 0u);
    EXPECT_EQ(f.client.connection_info().server_port, std::to_string(f.peer->port()));

    f.peer->stop();
    ASSERT_TRUE(wait_events(f.client, "CONNECTED", 3)) << f.client.log_text();
    EXPECT_EQ(second.record().sessions, 1u);
    EXPECT_EQ(f.client.connection_info().server_port, std::to_string(second.port()));
    EXPECT_GE(count(f.client.event_names(), "RECONNECTING"), 2u);
}

// A server that falls silent after CONNECTED: the keepalive time-out ends the session and the client
// connects again once the server answers.
TEST(FacadeConnected, KeepaliveTimeoutWithASilentServer)
{
    auto silent = std::make_shared<std::atomic<bool>>(false);
    peer::PeerHooks hooks;
    hooks.to_client = peer::drop_while(silent);
    FacadeLoopback f(false, answering(hooks), test::loopback_profile("udp-tls-crypt.crvn", false),
                     peer::Protection::TLS_CRYPT, false, [](peer::PeerOptions& po) {
                         po.ping_sec = 1;
                         po.ping_restart_sec = 2;
                     });
    ASSERT_NO_FATAL_FAILURE(f.start());
    ASSERT_TRUE(f.client.wait_event("CONNECTED")) << f.client.log_text();
    silent->store(true);
    ASSERT_TRUE(f.client.wait_event("RECONNECTING")) << f.client.log_text();
    EXPECT_NE(f.client.log_text().find("Session invalidated: KEEPALIVE_TIMEOUT\n"), std::string::npos)
        << f.client.log_text();
    silent->store(false);
    ASSERT_TRUE(wait_events(f.client, "CONNECTED", 2)) << f.client.log_text();
    for (int i = 0; i < ClientAPI::CorvaneClient::stats_count(); ++i)
        if (ClientAPI::CorvaneClient::statistic_name(i) == "KEEPALIVE_TIMEOUT") {
            EXPECT_EQ(f.client.statistic_value(i), 1);
        }
}

// The certificate check with the application's key: the certificate comes from slot 30, the
// handshake's signature from slot 31, and a TLS server behind the test server's "cck1" messages that
// requires a client certificate verifies it.
TEST(FacadeConnected, CertCheckSignsThroughTheApplication)
{
    test::ServerAcc acc;
    peer::PeerHooks hooks;
    hooks.control_message = [&acc](const std::string& msg, const peer::SendText& send) {
        return acc.take(msg, send);
    };
    FacadeLoopback f(false, answering(hooks), test::loopback_profile("udp-tls-crypt.crvn", false),
                     peer::Protection::TLS_CRYPT, false, [](peer::PeerOptions& po) {
                         po.push = po.push_reply() + ",custom-control 2048 6:A cck1";
                     });
    f.answer_with_test_key();
    // After the client, whose process set-up the server's TLS session needs.
    const OpenSSLContext::Ptr server_context = test::tls_context(test::tls_server_config());
    test::TlsSide server(server_context->ssl());
    server.ssl->start_handshake();
    acc.set_on_message(
        [&server](const std::string& protocol, const std::string& payload, const peer::SendText& send) {
            if (protocol == "cck1")
                for (const std::string& t : test::ServerAcc::check_answer(server, payload)) send(t);
        });
    ASSERT_NO_FATAL_FAILURE(f.start());
    ASSERT_TRUE(f.client.wait_event("CONNECTED")) << f.client.log_text();

    f.client.start_cert_check_epki("check-key", std::nullopt);
    ASSERT_TRUE(eventually([&] {
        return acc.locked([&] { return server.ssl->auth_cert() && server.ssl->auth_cert()->defined; });
    })) << f.client.log_text();
    acc.locked([&] {
        EXPECT_EQ(server.ssl->auth_cert()->cn, "client1");
        EXPECT_FALSE(server.ssl->auth_cert()->is_fail());
        EXPECT_EQ(server.error, "");
    });
    f.client.stop();
    ASSERT_TRUE(f.wait_result());
    acc.set_on_message({});
    EXPECT_EQ(f.client.cert_requests, 1);
    ASSERT_GE(f.client.sign_requests, 1);
    EXPECT_EQ(f.sign_aliases.front(), "check-key");
    EXPECT_EQ(f.client.log_text().find("App custom control cert check exception"), std::string::npos);
    for (const auto& m : f.client.app_messages) EXPECT_NE(m.protocol, "cck1");
}

}  // namespace
}  // namespace corvane
