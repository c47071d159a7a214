// The transport the client options choose, run against real peers on loopback: socat echoing over UDP
// and TCP, openssl s_server for TLS over TCP checked against the profile's "tls-ca", and squid with Basic
// authentication for the proxy profile, with the proxy credentials submitted after construction.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <string>
#include <vector>

#include "core/corvane/init_process.hpp"
#include "tests/extension/client_options/client_options_fixture.hpp"
#include "tests/support/data_files.hpp"
#include "tests/support/proxy_peers.hpp"
#include "tests/support/s_server.hpp"
#include "tests/support/socat_echo.hpp"
#include "tests/support/transport_fakes.hpp"
#include "tests/support/transport_loop.hpp"

namespace corvane {
namespace {

using test::run_until;

// A profile's text with every `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

class ClientOptionsPeers : public test::ClientOptionsTest {
protected:
    ~ClientOptionsPeers() override
    {
        if (client)
            client->stop();
        client.reset();
        test::drain(io);
    }

    // Starts a client of the chosen factory; true once it is connected (or its proxy tunnel stands).
    bool connect(const ClientOptions& co)
    {
        parent.calls.clear();
        parent.packets.clear();
        error.clear();
        if (client)
            client->stop();
        client = co.transport_factory()->create_client(io, &parent);
        client->start();
        const auto connected = [&] {
            return !parent.calls.empty() && parent.calls.back() == "transport_connecting";
        };
        return run_until(io, [&] { return ended() || connected(); }) && !ended();
    }
    // Whether the parent heard a final error; its call line is `error` then.
    bool ended()
    {
        for (const std::string& c : parent.calls)
            if (c.rfind("transport_error", 0) == 0 || c.rfind("proxy_error", 0) == 0) {
                error = c;
                return true;
            }
        return false;
    }
    // Sends `packet` and waits until it comes back.
    void echo(const std::string& packet)
    {
        const std::size_t before = parent.packets.size();
        ASSERT_TRUE(test::send_packet(*client, packet));
        ASSERT_TRUE(run_until(io, [&] { return parent.packets.size() > before || ended(); })) << error;
        ASSERT_FALSE(ended()) << error;
        EXPECT_EQ(parent.packets.back(), packet);
    }

    InitProcess::Init init;
    asio::io_context io;
    test::RecordingTransportParent parent;
    TransportClient::Ptr client;
    std::string error;
};

TEST_F(ClientOptionsPeers, UdpAndTcpReachSocat)
{
    struct Case {
        test::SocatEcho::Kind kind;
        std::string profile;
        ClientOptions::TransportKind chosen;
    };
    const std::string udp = test::read_data("profiles/udp-tls-crypt.crvn");
    const Case cases[] = {
        {test::SocatEcho::Kind::UDP, udp, ClientOptions::TransportKind::UDP},
        {test::SocatEcho::Kind::TCP, replaced(udp, "proto udp\n", "proto tcp-client\n"),
         ClientOptions::TransportKind::TCP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.chosen));
        test::SocatEcho peer(c.kind);
        config.clientconf.port_override = std::to_string(peer.port());
        const ClientOptions::Ptr co = build_text(c.profile);
        ASSERT_EQ(co->transport_kind(), c.chosen);
        ASSERT_TRUE(connect(*co)) << error;
        echo("first packet");
        echo("second, longer packet");
    }
}

TEST_F(ClientOptionsPeers, TlsOverTcpIsCheckedAgainstTheProfilesTlsCa)
{
    // s_server with the corpus server's certificate, which the profile's "tls-ca" signed.
    {
        test::SServer server({}, "../profiles/keys/server");
        config.clientconf.port_override = std::to_string(server.port());
        const ClientOptions::Ptr co = build("tls-over-tcp.crvn");
        ASSERT_EQ(co->transport_kind(), ClientOptions::TransportKind::TLS);
        ASSERT_TRUE(connect(*co)) << error;
        ASSERT_TRUE(test::send_packet(*client, "hello through tls"));
        ASSERT_TRUE(run_until(io, [&] {
            server.poll_output(0);
            return server.output().find("hello through tls") != std::string::npos || ended();
        })) << error;
        ASSERT_FALSE(ended()) << error;
        server.type(test::framed("answer"));
        ASSERT_TRUE(run_until(io, [&] { return !parent.packets.empty() || ended(); })) << error;
        EXPECT_EQ(parent.packets, std::vector<std::string>{"answer"});
    }
    // A server certificate from another CA is refused.
    {
        test::SServer server({}, "server");
        config.clientconf.port_override = std::to_string(server.port());
        const ClientOptions::Ptr co = build("tls-over-tcp.crvn");
        ASSERT_TRUE(connect(*co)) << error;
        ASSERT_TRUE(test::send_packet(*client, "hello"));
        ASSERT_TRUE(run_until(io, [&] { return ended(); }));
        EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << error;
    }
}

TEST_F(ClientOptionsPeers, ProxyProfileThroughSquidWithSubmittedCredentials)
{
    const std::string user = "alice";
    const std::string password = "s3cret-pw";
    test::Squid squid(test::squid_basic_auth, user, password);
    const std::string profile =
        replaced(test::read_data("profiles/tcp-http-proxy.crvn"), "http-proxy 127.0.0.1 3128",
                 "http-proxy 127.0.0.1 " + std::to_string(squid.port));

    // Locked credentials (an autologin profile) and open ones: the submitted proxy credentials are used
    // either way, where the profile's own are refused by the proxy.
    for (const std::string& extra : {std::string(), std::string("auth-user-pass\n")}) {
        SCOPED_TRACE(extra);
        test::SocatEcho server(test::SocatEcho::Kind::TCP);  // one connection each
        config.clientconf.port_override = std::to_string(server.port());
        const ClientOptions::Ptr co = build_text(profile + extra);
        ASSERT_EQ(co->transport_kind(), ClientOptions::TransportKind::HTTP_PROXY);
        EXPECT_EQ(co->creds_locked(), extra.empty());

        EXPECT_FALSE(connect(*co));
        EXPECT_NE(error.find("proxy_error(PROXY_NEED_CREDS, "), std::string::npos) << error;

        ClientCreds::Ptr creds(new ClientCreds());
        creds->set_http_proxy_username(user);
        creds->set_http_proxy_password(SecretString(std::string_view(password)));
        co->submit_creds(creds);
        ASSERT_TRUE(connect(*co)) << error;
        echo("through the proxy");
    }
}

}  // namespace
}  // namespace corvane
