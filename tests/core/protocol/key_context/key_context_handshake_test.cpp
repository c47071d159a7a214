// A client and a server primary negotiate a key with real TLS sessions (TLS 1.2 and 1.3, with and
// without a client certificate, under each control-channel protection) over a link that loses,
// duplicates and reorders packets, on a manual clock: retransmissions fill the gaps until both are
// ACTIVE, the server has seen the client's credentials and peer information, and a text control
// message passes each way. A certificate the client rejects ends its key with the alert sent first.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <openssl/ssl.h>

#include "tests/core/protocol/key_context/key_context_fixture.hpp"
#include "tests/support/lossy_link.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/tls_test_util.hpp"

namespace corvane {
namespace {

using test::KeyContext;
using test::Mode;
using test::ProtoEnd;

struct Case {
    const char* name;
    TLSVersion::Type version;
    bool client_cert;
    Mode mode;
    std::uint32_t seed;
};

SSLFactoryAPI::Ptr tls_factory(bool server, const Case& c)
{
    OpenSSLContext::Config::Ptr config =
        server ? test::tls_server_config("server", c.client_cert ? 0u : std::uint32_t{SSLConst::PEER_CERT_OPTIONAL})
               : test::tls_client_config(0, c.client_cert);
    config->set_tls_version_min(c.version);
    config->set_tls_version_max(c.version);
    return config->new_factory();
}

// A client and a server end on one manual clock, joined by a lossy link each way.
struct Session {
    // `server_tls`: the server's TLS factory when the test needs its own.
    explicit Session(const Case& c, test::LossyLink::Odds odds = {20, 10, 20}, SSLFactoryAPI::Ptr server_tls = {})
        : client(false, tls_factory(false, c), c.mode),
          server(true, server_tls ? server_tls : tls_factory(true, c), c.mode),
          to_server(c.seed, odds),
          to_client(c.seed + 1, odds)
    {
        sync_time();
        client.cb.client_auth_writer = [](Buffer& b) {
            KeyContext::write_auth_string("alice", b);
            KeyContext::write_auth_string("s3cret", b);
        };
        test::start_session(client, server);
    }

    void sync_time()
    {
        client.now = Time::now();
        server.now = client.now;
    }

    // One round: what each side sent crosses the link, then half a second passes and due messages
    // are resent.
    void round()
    {
        for (const std::string& p : to_server.carry(client.cb.take_sent()))
            server.receive(p);
        for (const std::string& p : to_client.carry(server.cb.take_sent()))
            client.receive(p);
        clock.advance(std::chrono::milliseconds(500));
        sync_time();
        for (ProtoEnd* e : {&client, &server}) {
            e->key().retransmit();
            e->key().send_pending_acks();
        }
    }

    bool both_active() { return client.key().state() == KeyContext::ACTIVE && server.key().state() == KeyContext::ACTIVE; }

    // Runs rounds until `done` or a key context fails; false when 300 rounds were not enough.
    template <typename Done>
    bool run_until(Done done)
    {
        for (int i = 0; i < 300; ++i) {
            if (done())
                return true;
            if (client.key().invalidated() || server.key().invalidated())
                return false;
            round();
        }
        return false;
    }

    InitProcess::Init init;
    test::ManualClock clock{std::chrono::seconds(1'800'000'000)};
    ProtoEnd client;
    ProtoEnd server;
    test::LossyLink to_server;
    test::LossyLink to_client;
};

class KeyContextHandshake : public testing::TestWithParam<Case> {};

TEST_P(KeyContextHandshake, ReachesActiveOverALossyLink)
{
    Session s(GetParam());
    ASSERT_TRUE(s.run_until([&] { return s.both_active(); }))
        << "client " << KeyContext::state_string(s.client.key().state()) << " invalidated "
        << s.client.key().invalidated() << ", server " << KeyContext::state_string(s.server.key().state())
        << " invalidated " << s.server.key().invalidated();
    EXPECT_GT(s.to_server.lost + s.to_client.lost, 0u);
    EXPECT_GT(s.to_server.duplicated + s.to_client.duplicated, 0u);
    EXPECT_GT(s.to_server.reordered + s.to_client.reordered, 0u);

    ASSERT_EQ(s.server.cb.server_auths.size(), 1u);
    const auto& auth = s.server.cb.server_auths[0];
    EXPECT_EQ(auth.username, "alice");
    EXPECT_EQ(auth.password, "s3cret");
    EXPECT_EQ(auth.peer_info, s.client.config->peer_info_string(true));
    ASSERT_TRUE(auth.auth_cert);
    EXPECT_EQ(auth.auth_cert->defined, GetParam().client_cert);

    for (ProtoEnd* e : {&s.client, &s.server}) {
        // The flush that followed the activation took the event and told the owner.
        EXPECT_EQ(e->key().event(), KeyContext::KEV_NONE);
        EXPECT_EQ(e->cb.activations, std::vector<bool>{true});
        EXPECT_EQ(e->key().next_event(), KeyContext::KEV_BECOME_PRIMARY);
        EXPECT_EQ(e->key().next_event_time(), e->key().activation_time() + Time::seconds(5));
        EXPECT_GT(e->proto.slowest_handshake(), Time());
    }

    // Text control messages now pass both ways, also over the lossy link.
    s.client.key().control_send(test::text_buffer(std::string("PUSH_REQUEST", 13)));
    s.server.key().control_send(test::text_buffer(std::string("INFO,hello", 11)));
    s.client.proto.flush(true);
    s.server.proto.flush(true);
    ASSERT_TRUE(s.run_until([&] { return !s.server.cb.received.empty() && !s.client.cb.received.empty(); }));
    EXPECT_EQ(s.server.cb.received[0], std::string("PUSH_REQUEST", 13));
    EXPECT_EQ(s.client.cb.received[0], std::string("INFO,hello", 11));
}

INSTANTIATE_TEST_SUITE_P(
    Tls, KeyContextHandshake,
    testing::Values(Case{"tls12_cert_none", TLSVersion::V1_2, true, Mode::NONE, 1},
                    Case{"tls12_nocert_tlsauth", TLSVersion::V1_2, false, Mode::TLS_AUTH, 2},
                    Case{"tls13_cert_tlscrypt", TLSVersion::V1_3, true, Mode::TLS_CRYPT, 3},
                    Case{"tls13_nocert_v2", TLSVersion::V1_3, false, Mode::TLS_CRYPT_V2, 5}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The library session behind the server's last TLS session, caught by an info callback.
thread_local ::SSL* server_native = nullptr;

// A real TLS session never answers a read with PEER_CLOSED: the peer's close_notify is a read failure,
// counted and ending the key as SSL_ERROR, not the orderly halt a PEER_CLOSED answer gives.
TEST(KeyContextHandshakeFailure, RealCloseNotifyIsAReadFailure)
{
    const Case c{"close", TLSVersion::V1_3, true, Mode::NONE, 9};
    SSLFactoryAPI::Ptr server_tls = tls_factory(true, c);
    SSL_CTX_set_info_callback(static_cast<OpenSSLContext*>(server_tls.get())->raw_ctx(),
                              [](const ::SSL* ssl, int, int) { server_native = const_cast<::SSL*>(ssl); });
    Session s(c, {0, 0, 0}, server_tls);
    ASSERT_TRUE(s.run_until([&] { return s.both_active(); }));
    ASSERT_NE(server_native, nullptr);

    SSL_shutdown(server_native);
    s.server.key().mark_dirty();
    s.server.proto.flush(true);
    std::string what;
    bool halted = false;
    try {
        test::pass(s.server, s.client);
    } catch (const ExceptionCode& e) {
        what = e.what();
        halted = e.code() == Error::CLIENT_HALT;
    } catch (const std::exception& e) {
        what = e.what();
    }
    EXPECT_FALSE(what.empty());
    EXPECT_FALSE(halted) << what;
    EXPECT_TRUE(s.client.key().invalidated());
    EXPECT_EQ(s.client.key().invalidation_reason(), Error::SSL_ERROR);
    EXPECT_EQ(s.client.errors(Error::SSL_ERROR), 1u);
}

// A server certificate from another CA: the client's TLS read fails with an alert error type, the
// alert goes out to the server before the client's key context is invalidated with SSL_ERROR, and the
// server's TLS session then fails on the alert.
TEST(KeyContextHandshakeFailure, RejectedCertificateSendsTheAlertFirst)
{
    InitProcess::Init init;
    const Case c{"selfsigned", TLSVersion::V1_3, true, Mode::NONE, 7};
    OpenSSLContext::Config::Ptr server_tls = test::tls_server_config("selfsigned");
    ProtoEnd client(false, tls_factory(false, c));
    ProtoEnd server(true, server_tls->new_factory());
    test::start_session(client, server);

    std::string failure;
    for (int i = 0; i < 20 && failure.empty(); ++i) {
        test::pass(client, server);
        for (const std::string& p : server.cb.take_sent()) {
            try {
                client.receive(p);
            } catch (const ExceptionCode& e) {
                failure = e.what();
                EXPECT_EQ(e.code(), Error::CERT_VERIFY_FAIL);
            }
        }
    }
    ASSERT_FALSE(failure.empty());
    EXPECT_TRUE(client.key().invalidated());
    EXPECT_EQ(client.key().invalidation_reason(), Error::SSL_ERROR);
    EXPECT_EQ(client.errors(Error::SSL_ERROR), 1u);
    ASSERT_FALSE(client.cb.sent.empty());  // the alert, sent before the invalidation stopped all output

    std::string server_failure;
    try {
        test::pass(client, server);
    } catch (const std::exception& e) {
        server_failure = e.what();
    }
    EXPECT_FALSE(server_failure.empty());
    EXPECT_TRUE(server.key().invalidated());
}

}  // namespace
}  // namespace corvane
