#include <openssl/err.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/corvane/openssl/util/openssl_exception.hpp"
#include "tests/support/tls_test_util.hpp"
#include "tests/support/data_files.hpp"
#include "tests/support/expect_what.hpp"

namespace corvane {
namespace {

using test::TlsSide;

struct FixedTickets : TLSSessionTicketBase {
    std::string session_id_context() const override { return "session-test"; }
    Status create_session_ticket_key(Name& name, Key& key) const override
    {
        std::memset(name.value, 0x5a, sizeof name.value);
        std::memset(key.cipher_value, 0x01, sizeof key.cipher_value);
        std::memset(key.hmac_value, 0x02, sizeof key.hmac_value);
        return TICKET_AVAILABLE;
    }
    Status lookup_session_ticket_key(const Name&, Key& key) const override
    {
        std::memset(key.cipher_value, 0x01, sizeof key.cipher_value);
        std::memset(key.hmac_value, 0x02, sizeof key.hmac_value);
        return TICKET_AVAILABLE;
    }
};

OpenSSLContext::Ptr client_context(TLSVersion::Type version_max, bool tickets = false)
{
    auto cc = test::tls_client_config();
    cc->set_tls_version_max(version_max);
    cc->set_client_session_tickets(tickets);
    return test::tls_context(cc);
}

TEST(TlsSession, HandshakesOverMemoryQueuesAndExchangesCleartext)
{
    InitProcess::Init init;
    for (const auto version : {TLSVersion::V1_2, TLSVersion::V1_3}) {
        SCOPED_TRACE(version);
        auto client_ctx = client_context(version);
        auto server_ctx = test::tls_context(test::tls_server_config());
        const std::string host = "vpn01";
        TlsSide client(client_ctx->ssl(&host, nullptr));
        TlsSide server(server_ctx->ssl());

        ASSERT_EQ(test::tls_handshake(client, server), "");
        const std::string details = client.ssl->ssl_handshake_details();
        EXPECT_TRUE(details.starts_with("peer certificate: CN=vpn01, 2048 bit RSA, cipher: ")) << details;
        EXPECT_NE(details.find(version == TLSVersion::V1_2 ? "TLSv1.2" : "TLSv1.3"), std::string::npos) << details;
        EXPECT_EQ(details.find("[REUSED]"), std::string::npos);
        EXPECT_EQ(server.ssl->ssl_handshake_details().rfind("peer certificate: CN=client1, 2048 bit RSA", 0), 0u);

        EXPECT_TRUE(client.ssl->did_full_handshake());
        EXPECT_FALSE(client.ssl->did_full_handshake());

        // RFC 5705: both ends derive the same bytes for a label, different bytes for another.
        unsigned char a[64], b[64], other[64];
        ASSERT_TRUE(client.ssl->export_keying_material("EXPORTER-test", a, sizeof a));
        ASSERT_TRUE(server.ssl->export_keying_material("EXPORTER-test", b, sizeof b));
        ASSERT_TRUE(server.ssl->export_keying_material("EXPORTER-other", other, sizeof other));
        EXPECT_EQ(std::memcmp(a, b, sizeof a), 0);
        EXPECT_NE(std::memcmp(a, other, sizeof a), 0);

        // The server's record of the client certificate; a client has none.
        EXPECT_FALSE(client.ssl->auth_cert());
        const auto& ac = server.ssl->auth_cert();
        ASSERT_TRUE(ac);
        EXPECT_TRUE(ac->defined);
        EXPECT_EQ(ac->cn, "client1");
        EXPECT_NE(ac->serial, (std::array<std::uint8_t, 20>{}));

        // Larger cleartext crosses in several records.
        const std::string big(40000, 'x');
        test::tls_send(client, server, big);
        EXPECT_EQ(server.received, "ping" + big);
    }
}

TEST(TlsSession, HandshakeDetailsNameAnEcKeyByItsGroup)
{
    InitProcess::Init init;
    auto cc = test::tls_client_config();
    cc->load_cert(test::read_data("pki/client-ec.crt"));
    cc->load_private_key(test::read_data("pki/client-ec.key"));
    auto client_ctx = test::tls_context(cc);
    auto server_ctx = test::tls_context(test::tls_server_config());
    TlsSide client(client_ctx->ssl());
    TlsSide server(server_ctx->ssl());
    ASSERT_EQ(test::tls_handshake(client, server), "");
    const std::string details = server.ssl->ssl_handshake_details();
    EXPECT_TRUE(details.starts_with("peer certificate: CN=client-ec, 256 bit EC, group:prime256v1, cipher: "))
        << details;
}

TEST(TlsSession, HostNameIsCheckedAgainstThePeerCertificate)
{
    InitProcess::Init init;
    auto client_ctx = test::tls_context(test::tls_client_config());
    auto server_ctx = test::tls_context(test::tls_server_config());
    const std::string wrong = "vpn02";
    TlsSide client(client_ctx->ssl(&wrong, nullptr));
    TlsSide server(server_ctx->ssl());
    const std::string error = test::tls_handshake(client, server);
    EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << error;
    EXPECT_NE(error.find("[hostname mismatch at depth 0]"), std::string::npos) << error;

    // Flag 0x8 turns the host check off.
    auto lax_ctx = test::tls_context(test::tls_client_config(SSLConst::NO_VERIFY_HOSTNAME));
    TlsSide lax(lax_ctx->ssl(&wrong, nullptr));
    TlsSide server2(server_ctx->ssl());
    EXPECT_EQ(test::tls_handshake(lax, server2), "");
}

TEST(TlsSession, ReadsRetryUntilCiphertextArrivesAndExportNeedsAFinishedHandshake)
{
    InitProcess::Init init;
    auto client_ctx = test::tls_context(test::tls_client_config());
    auto server_ctx = test::tls_context(test::tls_server_config());
    TlsSide client(client_ctx->ssl());
    TlsSide server(server_ctx->ssl());
    unsigned char buf[64];
    EXPECT_FALSE(client.ssl->export_keying_material("EXPORTER-test", buf, sizeof buf));
    EXPECT_EQ(client.ssl->read_cleartext(buf, sizeof buf), SSLAPI::SHOULD_RETRY);
    EXPECT_EQ(client.ssl->write_cleartext(buf, 4), SSLAPI::SHOULD_RETRY);
    EXPECT_FALSE(client.ssl->read_cleartext_ready());

    // The ClientHello is out, the handshake is not finished.
    ASSERT_TRUE(client.ssl->read_ciphertext_ready());
    EXPECT_FALSE(client.ssl->export_keying_material("EXPORTER-test", buf, sizeof buf));
    server.ssl->write_ciphertext(client.ssl->read_ciphertext());
    EXPECT_TRUE(server.ssl->read_cleartext_ready());
    EXPECT_FALSE(client.ssl->read_ciphertext_ready());
    EXPECT_FALSE(client.ssl->read_ciphertext());
}

TEST(TlsSession, EmptyCiphertextBufferIsNotTheEndOfTheStream)
{
    InitProcess::Init init;
    auto client_ctx = test::tls_context(test::tls_client_config());
    auto server_ctx = test::tls_context(test::tls_server_config());
    TlsSide client(client_ctx->ssl());
    TlsSide server(server_ctx->ssl());
    ASSERT_EQ(test::tls_handshake(client, server), "");

    // A buffer without bytes, alone in the queue or ahead of a record, carries nothing: the reader
    // waits for more instead of taking it for the peer's end of data.
    unsigned char buf[64];
    server.ssl->write_ciphertext(BufferPtr(new BufferAllocatedRc()));
    EXPECT_EQ(server.ssl->read_cleartext(buf, sizeof buf), SSLAPI::SHOULD_RETRY);
    server.ssl->write_ciphertext(BufferPtr(new BufferAllocatedRc()));
    test::tls_send(client, server, "after");
    EXPECT_EQ(server.error, "");
    EXPECT_TRUE(server.received.ends_with("after")) << server.received;
}

TEST(TlsSession, KeyingMaterialIsExportedOnlyFromAFinishedHandshake)
{
    InitProcess::Init init;
    for (const auto version : {TLSVersion::V1_2, TLSVersion::V1_3}) {
        SCOPED_TRACE(version);
        auto client_ctx = client_context(version);
        auto server_ctx = test::tls_context(test::tls_server_config());
        TlsSide client(client_ctx->ssl());
        TlsSide server(server_ctx->ssl());
        unsigned char buf[64];
        // The server has answered the hello, and in TLS 1.2 holds no master secret yet.
        client.ssl->start_handshake();
        server.ssl->write_ciphertext(client.ssl->read_ciphertext());
        EXPECT_EQ(server.ssl->read_cleartext(buf, sizeof buf), SSLAPI::SHOULD_RETRY);
        EXPECT_FALSE(server.ssl->export_keying_material("EXPORTER-test", buf, sizeof buf));
        ASSERT_EQ(test::tls_handshake(client, server), "");
        EXPECT_TRUE(server.ssl->export_keying_material("EXPORTER-test", buf, sizeof buf));

        // A refused export (TLS 1.2 reserves its own labels; TLS 1.3 caps the length) answers false and
        // leaves nothing queued that the session's next read would take for its own failure.
        std::vector<unsigned char> big(70000);
        EXPECT_FALSE(server.ssl->export_keying_material(version == TLSVersion::V1_2 ? "key expansion" : "EXPORTER-test",
                                                        big.data(), big.size()));
        EXPECT_EQ(ERR_peek_error(), 0u);
        EXPECT_EQ(server.ssl->read_cleartext(buf, sizeof buf), SSLAPI::SHOULD_RETRY);
        test::tls_send(client, server, "after");
        EXPECT_EQ(server.error, "");
        EXPECT_TRUE(server.received.ends_with("after"));
    }
}

TEST(TlsSession, SixtyFifthQueuedCiphertextBufferOverflows)
{
    InitProcess::Init init;
    auto server_ctx = test::tls_context(test::tls_server_config());
    const unsigned char junk[5] = {0x16, 0x03, 0x01, 0x00, 0x01};
    for (const bool buffered : {true, false}) {
        SCOPED_TRACE(buffered);
        auto below = server_ctx->ssl();
        auto over = server_ctx->ssl();
        for (int i = 0; i < 64; ++i) {
            below->write_ciphertext(BufferPtr(new BufferAllocatedRc(junk, sizeof junk)));
            over->write_ciphertext(BufferPtr(new BufferAllocatedRc(junk, sizeof junk)));
        }
        if (buffered)
            over->write_ciphertext(BufferPtr(new BufferAllocatedRc(junk, sizeof junk)));
        else
            over->write_ciphertext_unbuffered(junk, sizeof junk);
        unsigned char buf[64];
        // 64 buffers are still read (and fail as the records they are); the 65th fails the session.
        EXPECT_THROW(below->read_cleartext(buf, sizeof buf), OpenSSLException);
        EXPECT_THROW(over->read_cleartext(buf, sizeof buf), SSLFactoryAPI::ssl_ciphertext_in_overflow);
        EXPECT_THROW(over->read_cleartext(buf, sizeof buf), SSLFactoryAPI::ssl_ciphertext_in_overflow);
    }
}

TEST(TlsSession, CacheKeyResumesAFinishedSessionOnly)
{
    InitProcess::Init init;
    for (const auto version : {TLSVersion::V1_2, TLSVersion::V1_3}) {
        SCOPED_TRACE(version);
        auto client_ctx = client_context(version, true);
        FixedTickets tickets;
        auto sc = test::tls_server_config();
        sc->set_session_ticket_handler(&tickets);
        auto server_ctx = test::tls_context(sc);
        const auto& cache = client_ctx->session_cache()->map();
        const std::string host = "vpn01", key = "vpn01:1194";

        // A session that never finished its handshake leaves nothing behind.
        {
            auto half = client_ctx->ssl(&host, &key);
            half->start_handshake();
        }
        EXPECT_TRUE(cache.empty());

        {
            TlsSide client(client_ctx->ssl(&host, &key));
            TlsSide server(server_ctx->ssl());
            ASSERT_EQ(test::tls_handshake(client, server), "");
            EXPECT_TRUE(client.ssl->did_full_handshake());
        }
        ASSERT_EQ(cache.size(), 1u);
        EXPECT_EQ(cache.begin()->first, key);

        {
            TlsSide client(client_ctx->ssl(&host, &key));
            EXPECT_TRUE(cache.empty());  // taken out for this session
            TlsSide server(server_ctx->ssl());
            ASSERT_EQ(test::tls_handshake(client, server), "");
            EXPECT_TRUE(client.ssl->ssl_handshake_details().ends_with(" [REUSED]"));
            EXPECT_FALSE(client.ssl->did_full_handshake());
            client.ssl->mark_no_cache();
        }
        EXPECT_TRUE(cache.empty());
    }
}

TEST(TlsSession, ResumedServerSessionKeepsTheDeferredVerificationFailure)
{
    InitProcess::Init init;
    for (const auto version : {TLSVersion::V1_2, TLSVersion::V1_3}) {
        SCOPED_TRACE(version);
        auto cc = test::tls_client_config();
        cc->load_cert(test::read_data("pki/expired.crt"));
        cc->load_private_key(test::read_data("pki/expired.key"));
        cc->set_client_session_tickets(true);
        cc->set_tls_version_max(version);
        auto client_ctx = test::tls_context(cc);
        FixedTickets tickets;
        auto sc = test::tls_server_config("server", SSLConst::DEFERRED_CERT_VERIFY);
        sc->set_session_ticket_handler(&tickets);
        auto server_ctx = test::tls_context(sc);
        const std::string host = "vpn01", key = "vpn01:1194";

        for (const bool resumed : {false, true}) {
            SCOPED_TRACE(resumed ? "resumed" : "full");
            TlsSide client(client_ctx->ssl(&host, &key));
            TlsSide server(server_ctx->ssl());
            ASSERT_EQ(test::tls_handshake(client, server), "");
            ASSERT_EQ(server.ssl->ssl_handshake_details().ends_with(" [REUSED]"), resumed);
            // The resumed session's certificate was never verified again: the failure the first
            // handshake deferred must still reach the server's authentication step.
            const auto& ac = server.ssl->auth_cert();
            ASSERT_TRUE(ac);
            EXPECT_EQ(ac->cn, "expired");
            ASSERT_TRUE(ac->is_fail());
            EXPECT_EQ(ac->failure->type(), AuthCert::Failure::EXPIRED);
            EXPECT_EQ(ac->failure->reasons(), std::vector<std::string>{"certificate has expired"});
        }
    }
}

TEST(TlsSession, ConstructionFailuresLeaveNothingBehind)
{
    InitProcess::Init init;
    const std::string E = "ssl_context_error: ";
    {
        auto c = test::tls_client_config();
        c->set_sni_name(std::string(300, 'a'));
        auto ctx = test::tls_context(c);
        try {
            ctx->ssl();
            ADD_FAILURE() << "no exception";
        } catch (const OpenSSLException& e) {
            EXPECT_EQ(std::string(e.what()).rfind("OpenSSLContext::SSL: SSL_set_tlsext_host_name failed (sni_name)", 0), 0u);
        }
        c->sni_name.clear();
        const std::string host(300, 'b');
        auto sni = test::tls_context(test::tls_client_config(SSLConst::ENABLE_CLIENT_SNI | SSLConst::NO_VERIFY_HOSTNAME));
        EXPECT_THROW(sni->ssl(&host, nullptr), OpenSSLException);
    }
    {
        auto c = test::tls_client_config();
        auto ctx = test::tls_context(c);
        c->mode = 7;  // changed behind the context's back
        test::expect_what<SSLFactoryAPI::ssl_context_error>([&] { ctx->ssl(); },
                                                            E + "OpenSSLContext::SSL: unknown client/server mode");
    }
    auto ctx = test::tls_context(test::tls_client_config());
    for (int* index : {&OpenSSLContext::ssl_data_index, &OpenSSLContext::context_data_index}) {
        const int saved = *index;
        *index = -1;
        test::expect_what<SSLFactoryAPI::ssl_context_error>(
            [&] { ctx->ssl(); }, E + (index == &OpenSSLContext::ssl_data_index
                                          ? "OpenSSLContext::SSL: ssl_data_index is uninitialized"
                                          : "OpenSSLContext::SSL: context_data_index is uninitialized"));
        *index = saved;
    }
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(TlsSession, WithoutAFrameTheFirstRecordFails)
{
    InitProcess::Init init;
    auto c = test::tls_client_config();
    c->set_frame(Frame::Ptr());
    auto ctx = test::tls_context(c);
    auto s = ctx->ssl();
    s->start_handshake();
    EXPECT_FALSE(s->read_ciphertext_ready());
    unsigned char buf[16];
    EXPECT_THROW(s->write_cleartext(buf, sizeof buf), OpenSSLException);
}

TEST(SessionCache, EmptySetAndRefusedSessionAreErrors)
{
    struct Exposed : OpenSSLSessionCache {
        Map& raw() { return map_; }
    };
    OpenSSLSessionCache::Ptr cache(new Exposed());
    auto& map = static_cast<Exposed&>(*cache).raw();
    map["k"];
    OpenSSLPtr<SSL_CTX, SSL_CTX_free> ctx(SSL_CTX_new(TLS_client_method()));
    OpenSSLPtr<SSL, SSL_free> ssl(SSL_new(ctx.get()));
    test::expect_what<OpenSSLSessionCache::openssl_sess_cache_error>(
        [&] { cache->extract("k", ssl.get()); }, "openssl_sess_cache_error: internal error: SessionSet is empty");
    cache->extract("absent", ssl.get());  // nothing

    SSL_SESSION* sess = SSL_SESSION_new();
    cache->insert("k", OpenSSLSessionCache::SessionPtr(sess));
    SSL_SESSION_up_ref(sess);
    cache->insert("k", OpenSSLSessionCache::SessionPtr(sess));  // the same session again: only the extra reference goes
    EXPECT_EQ(map["k"].size(), 1u);
    cache->extract("k", ssl.get());
    EXPECT_EQ(SSL_get_session(ssl.get()), sess);
    EXPECT_TRUE(map.empty());
}

}  // namespace
}  // namespace corvane
