// Session tickets of a server context: the ticket-key callback through the provider, and resumption with
// the tickets it issued.

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/corvane/init_process.hpp"
#include "tests/core/openssl/ssl/sslctx_test_util.hpp"

namespace corvane {
namespace {

using test::FakeTickets;
using test::server_config;
using test::server_session;
using test::SSLPtr;
using test::tls_context;

// Calls the ticket-key callback directly, without a handshake. The keys it sets up are checked by
// running the same data through independently keyed contexts, then a table maps provider results
// to callback results.
TEST(TicketKeyCallback, CreatesAndLooksUpKeysThroughTheProvider)
{
    InitProcess::Init init;  // registers the ex-data slots the callbacks read
    // The configuration gets the provider by address, so it is declared first and outlives the
    // configuration, context and sessions below.
    FakeTickets tickets;
    auto c = server_config();
    c->set_session_ticket_handler(&tickets);
    auto ctx = tls_context(c);
    // Ticket support must still be on in the context, or OpenSSL would not call the callback in a
    // real handshake.
    EXPECT_FALSE(SSL_CTX_get_options(ctx->raw_ctx()) & SSL_OP_NO_TICKET);
    SSLPtr s = server_session(ctx);

    OpenSSLPtr<EVP_MAC, EVP_MAC_free> hmac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    // Puts `enc` first and fixes the session. OpenSSL passes 1 to have a new ticket protected and
    // 0 to have a received one opened.
    auto run = [&](int enc, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cctx, EVP_MAC_CTX* mctx) {
        return OpenSSLContext::tls_ticket_key_callback(s.get(), name, iv, cctx, mctx, enc);
    };

    // Creating a ticket key: name copied out, fresh IV, AES-256-CBC and HMAC-SHA256 keyed.
    {
        // The IV starts as zeros so that the comparison below can tell whether the callback filled
        // it.
        unsigned char name[16] = {}, iv[EVP_MAX_IV_LENGTH] = {}, zero_iv[EVP_MAX_IV_LENGTH] = {};
        OpenSSLPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> cctx(EVP_CIPHER_CTX_new());
        OpenSSLPtr<EVP_MAC_CTX, EVP_MAC_CTX_free> mctx(EVP_MAC_CTX_new(hmac.get()));
        ASSERT_EQ(run(1, name, iv, cctx.get(), mctx.get()), 1);
        EXPECT_EQ(std::vector<unsigned char>(name, name + 16), std::vector<unsigned char>(16, 0x11));
        EXPECT_NE(std::memcmp(iv, zero_iv, 16), 0);
        EXPECT_EQ(EVP_CIPHER_CTX_is_encrypting(cctx.get()), 1);

        const unsigned char block[16] = {'t', 'i', 'c', 'k', 'e', 't'};
        unsigned char got[32], want[32];
        int n = 0;
        // In CBC mode one full block comes out of the update at once; padding is added only by a
        // final call, which is not needed here.
        ASSERT_EQ(EVP_EncryptUpdate(cctx.get(), got, &n, block, 16), 1);
        OpenSSLPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> ref(EVP_CIPHER_CTX_new());
        // Only 16 bytes of the HMAC key are expected to be used. HMAC pads a short key with zeros,
        // so 32 bytes of 0x33 would give a different tag.
        const std::vector<unsigned char> cipher_key(32, 0x22), mac_key(16, 0x33);
        // The reference uses the IV the callback wrote, so equal ciphertext shows that both the
        // key and that IV reached the callback's cipher context.
        EVP_EncryptInit_ex(ref.get(), EVP_aes_256_cbc(), nullptr, cipher_key.data(), iv);
        EVP_EncryptUpdate(ref.get(), want, &n, block, 16);
        EXPECT_EQ(std::memcmp(got, want, 16), 0);

        unsigned char mac[32], want_mac[32];
        std::size_t mac_len = 0;
        EVP_MAC_update(mctx.get(), block, sizeof(block));
        // No key is given here: the tag comes out only if the callback has already keyed the MAC
        // context.
        ASSERT_EQ(EVP_MAC_final(mctx.get(), mac, &mac_len, sizeof(mac)), 1);
        ASSERT_NE(EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, mac_key.data(), mac_key.size(), block,
                            sizeof(block), want_mac, sizeof(want_mac), &mac_len),
                  nullptr);
        EXPECT_EQ(std::memcmp(mac, want_mac, 32), 0);
    }

    // When creating, an expiring key counts as no key (0). When looking up, it still opens the
    // ticket, and 2 asks OpenSSL to issue a renewed one. Values outside the known results, such as
    // 7 and -3, become -1.
    const struct {
        int enc;
        int provider_result;
        int callback_result;
    } cases[] = {
        {1, TLSSessionTicketBase::NO_TICKET, 0},        {1, TLSSessionTicketBase::TICKET_EXPIRING, 0},
        {1, 7, -1},                                     {0, TLSSessionTicketBase::NO_TICKET, 0},
        {0, TLSSessionTicketBase::TICKET_AVAILABLE, 1}, {0, TLSSessionTicketBase::TICKET_EXPIRING, 2},
        {0, -3, -1},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(testing::Message() << tc.enc << " " << tc.provider_result);
        // Both results are set because a row uses just one of them, depending on `enc`.
        tickets.create_result = tickets.lookup_result = tc.provider_result;
        unsigned char name[16], iv[EVP_MAX_IV_LENGTH] = {};
        // Bytes 0 to 15 all differ, so a shortened or shifted name would be noticed in the lookup.
        for (int i = 0; i < 16; ++i)
            name[i] = static_cast<unsigned char>(i);
        OpenSSLPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> cctx(EVP_CIPHER_CTX_new());
        OpenSSLPtr<EVP_MAC_CTX, EVP_MAC_CTX_free> mctx(EVP_MAC_CTX_new(hmac.get()));
        EXPECT_EQ(run(tc.enc, name, iv, cctx.get(), mctx.get()), tc.callback_result);
        if (!tc.enc) {
            // Holds for failing lookups too, since the provider records the name before it returns
            // its result.
            EXPECT_EQ(std::memcmp(tickets.seen.value, name, 16), 0);
            // Only results 1 and 2 promise a usable cipher context, and it must then be set up for
            // decryption.
            if (tc.callback_result > 0) {
                EXPECT_EQ(EVP_CIPHER_CTX_is_encrypting(cctx.get()), 0);
            }
        }
    }

    // Without a context in the session, or without a provider in its configuration: -1.
    unsigned char name[16] = {}, iv[EVP_MAX_IV_LENGTH] = {};
    OpenSSLPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> cctx(EVP_CIPHER_CTX_new());
    OpenSSLPtr<EVP_MAC_CTX, EVP_MAC_CTX_free> mctx(EVP_MAC_CTX_new(hmac.get()));
    // Made with plain SSL_new, so its ex-data slot does not lead to the context as it does after
    // server_session.
    SSLPtr orphan(SSL_new(ctx->raw_ctx()));
    EXPECT_EQ(OpenSSLContext::tls_ticket_key_callback(orphan.get(), name, iv, cctx.get(), mctx.get(), 1), -1);
    auto plain = tls_context(server_config());
    // This session does find its context, but no ticket handler was set in that configuration.
    SSLPtr no_provider = server_session(plain);
    EXPECT_EQ(OpenSSLContext::tls_ticket_key_callback(no_provider.get(), name, iv, cctx.get(), mctx.get(), 1), -1);
}

// Runs both handshakes over a BIO pair until both finish.
bool handshake(SSL* client, SSL* server)
{
    // The two BIOs are joined in memory, so what one side writes the other reads. Each SSL takes
    // ownership of its BIO, and size 0 selects the default buffer size.
    BIO *a = nullptr, *b = nullptr;
    BIO_new_bio_pair(&a, 0, &b, 0);
    SSL_set_bio(client, a, a);
    SSL_set_bio(server, b, b);
    SSL_set_connect_state(client);
    // The client goes first because it sends the opening message. A finished side keeps returning
    // 1, so the loop ends once both are done, and 20 rounds bound a handshake that is stuck or has
    // failed.
    for (int i = 0; i < 20; ++i) {
        const int rc = SSL_do_handshake(client);
        const int rs = SSL_do_handshake(server);
        if (rc == 1 && rs == 1)
            return true;
    }
    return false;
}

// Makes a full handshake to obtain a ticket, then offers it in a second connection. The provider's
// counters show which of its methods each handshake used.
TEST(TicketKeyCallback, TicketsIssuedByTheProviderResumeASession)
{
    InitProcess::Init init;  // registers the ex-data slots the callbacks read
    FakeTickets tickets;
    // The client below has no certificate, so the server must not ask for one.
    auto c = server_config(SSLConst::NO_VERIFY_PEER);
    c->set_session_ticket_handler(&tickets);
    auto ctx = tls_context(c);

    OpenSSLPtr<SSL_CTX, SSL_CTX_free> cctx(SSL_CTX_new(TLS_client_method()));
    // In TLS 1.2 the ticket arrives within the handshake. In TLS 1.3 it would come afterwards, and
    // the session taken below would have none yet.
    SSL_CTX_set_max_proto_version(cctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(cctx.get(), SSL_VERIFY_NONE, nullptr);

    SSLPtr c1(SSL_new(cctx.get()));
    SSLPtr s1 = server_session(ctx);
    ASSERT_TRUE(handshake(c1.get(), s1.get()));
    EXPECT_EQ(tickets.creates, 1);
    // Takes a reference of its own, which the smart pointer releases, so the session does not
    // depend on `c1`.
    OpenSSLPtr<SSL_SESSION, SSL_SESSION_free> session(SSL_get1_session(c1.get()));
    ASSERT_TRUE(session);
    ASSERT_EQ(SSL_SESSION_has_ticket(session.get()), 1);

    SSLPtr c2(SSL_new(cctx.get()));
    SSL_set_session(c2.get(), session.get());
    SSLPtr s2 = server_session(ctx);
    ASSERT_TRUE(handshake(c2.get(), s2.get()));
    // Resumption needs the provider to return on lookup the same keys it gave on creation, which
    // FakeTickets does with its fixed bytes.
    EXPECT_EQ(SSL_session_reused(c2.get()), 1);
    EXPECT_EQ(tickets.lookups, 1);
    // The name in the ticket the client sent back is the one handed out when the ticket was
    // created.
    EXPECT_EQ(std::vector<unsigned char>(tickets.seen.value, tickets.seen.value + 16),
              std::vector<unsigned char>(16, 0x11));
}

}  // namespace
}  // namespace corvane
