// Building a TLS context from a configuration: options, versions, security level, verification, trust
// store, chain and DH parameters, groups, the info callback, an external key, and every construction
// failure with its text.

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/corvane/openssl/util/openssl_exception.hpp"
#include "tests/core/openssl/ssl/sslctx_test_util.hpp"
#include "tests/support/data_files.hpp"
#include "tests/support/expect_what.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/tls_test_util.hpp"
#include "tests/support/xkey_test_util.hpp"

namespace corvane {
namespace {

using test::client_config;
using test::Config;
using test::FakeTickets;
using test::LogCapture;
using test::read_data;
using test::server_config;
using test::SSLPtr;
using test::tls_context;

TEST(OpenSSLContext, OptionsCarryTheFixedBitsAndTicketsFollowTheSwitch)
{
    constexpr std::uint64_t fixed = 0x42020000;  // no renegotiation, no SSLv3, no compression
    {
        auto ctx = tls_context(client_config());
        const std::uint64_t opts = SSL_CTX_get_options(ctx->raw_ctx());
        // Masked, because the library may set further option bits by itself.
        EXPECT_EQ(opts & fixed, fixed);
        // With the switch off, three things agree: no tickets are asked for, the library caches
        // nothing and the context has no cache of its own.
        EXPECT_TRUE(opts & SSL_OP_NO_TICKET);
        EXPECT_EQ(SSL_CTX_get_session_cache_mode(ctx->raw_ctx()), SSL_SESS_CACHE_OFF);
        EXPECT_FALSE(ctx->session_cache());
    }
    {
        auto c = client_config();
        c->set_client_session_tickets(true);
        auto ctx = tls_context(c);
        const std::uint64_t opts = SSL_CTX_get_options(ctx->raw_ctx());
        EXPECT_EQ(opts & fixed, fixed);
        EXPECT_FALSE(opts & SSL_OP_NO_TICKET);
        EXPECT_EQ(SSL_CTX_get_session_cache_mode(ctx->raw_ctx()), SSL_SESS_CACHE_CLIENT);
        ASSERT_TRUE(ctx->session_cache());
        // The cache is created with the context but stays empty until a session is stored.
        EXPECT_TRUE(ctx->session_cache()->map().empty());
    }
    {
        // A server without a ticket handler gets the same settings as a client with the switch
        // off.
        auto ctx = tls_context(server_config());
        EXPECT_TRUE(SSL_CTX_get_options(ctx->raw_ctx()) & SSL_OP_NO_TICKET);
        EXPECT_EQ(SSL_CTX_get_session_cache_mode(ctx->raw_ctx()), SSL_SESS_CACHE_OFF);
        EXPECT_FALSE(ctx->session_cache());
    }
}

TEST(OpenSSLContext, ProtocolVersions)
{
    OpenSSLPtr<SSL_CTX, SSL_CTX_free> plain(SSL_CTX_new(TLS_client_method()));
    // Read from an untouched context instead of being fixed here, since the floor can depend on
    // how the library was built and configured.
    const long library_min = SSL_CTX_get_min_proto_version(plain.get());
    // Plain numbers, so that values outside the enumeration can be tried. 1 to 4 stand for TLS 1.0
    // to 1.3, and a wanted maximum of 0 is the library's way of saying that no limit is set. The
    // value 5 is ignored as a maximum, but as a minimum it makes construction fail, as the failure
    // table below shows.
    const struct {
        std::uint32_t min, max;
        long want_min, want_max;
    } cases[] = {
        {0, 0, library_min, 0},
        {1, 0, library_min, 0},          // TLS 1.0 as minimum leaves the library's floor
        {2, 0, TLS1_1_VERSION, 0},
        {3, 4, TLS1_2_VERSION, TLS1_3_VERSION},
        {4, 0, TLS1_3_VERSION, 0},
        {0, 1, library_min, TLS1_VERSION},
        {2, 2, TLS1_1_VERSION, TLS1_1_VERSION},
        {3, 3, TLS1_2_VERSION, TLS1_2_VERSION},
        {3, 5, TLS1_2_VERSION, 0},       // an unknown maximum sets no maximum
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(testing::Message() << tc.min << "/" << tc.max);
        auto c = client_config();
        c->set_tls_version_min(static_cast<TLSVersion::Type>(tc.min));
        c->set_tls_version_max(static_cast<TLSVersion::Type>(tc.max));
        auto ctx = tls_context(c);
        EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx->raw_ctx()), tc.want_min);
        EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx->raw_ctx()), tc.want_max);
    }
}

TEST(OpenSSLContext, SecurityLevelFollowsTheCertificateProfile)
{
    // From 1 upwards the level is the profile minus one, so 4 gives 3. An undefined profile, 0,
    // gives level 1, the same as profile 2.
    const struct {
        std::uint32_t profile;
        int level;
    } cases[] = {{0, 1}, {1, 0}, {2, 1}, {3, 2}, {4, 3}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.profile);
        auto c = client_config();
        // The RSA test certificate would be refused at level 3 before the level could be read.
        c->set_local_cert_enabled(false);
        c->set_tls_cert_profile(static_cast<TLSCertProfile::Type>(tc.profile));
        auto ctx = tls_context(c);
        EXPECT_EQ(SSL_CTX_get_security_level(ctx->raw_ctx()), tc.level);
    }
}

TEST(OpenSSLContext, VerifyModeDepthAndCallbackPerFlags)
{
    // PEER_CERT_OPTIONAL only drops the demand for a certificate; one that is sent is still
    // verified. NO_VERIFY_PEER wins when both are set. Depth -1 is the library's value when none
    // was set, so those rows show that the depth is left alone.
    const struct {
        bool server;
        std::uint32_t flags;
        int mode;
        int depth;
    } cases[] = {
        {false, 0, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, 16},
        {false, SSLConst::PEER_CERT_OPTIONAL, SSL_VERIFY_PEER, 16},
        {false, SSLConst::NO_VERIFY_PEER, SSL_VERIFY_NONE, -1},
        {false, SSLConst::NO_VERIFY_PEER | SSLConst::PEER_CERT_OPTIONAL, SSL_VERIFY_NONE, -1},
        {true, 0, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, 16},
        {true, SSLConst::PEER_CERT_OPTIONAL, SSL_VERIFY_PEER, 16},
        {true, SSLConst::NO_VERIFY_PEER, SSL_VERIFY_NONE, -1},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(testing::Message() << tc.server << " " << tc.flags);
        auto ctx = tls_context(tc.server ? server_config(tc.flags) : client_config(tc.flags));
        EXPECT_EQ(SSL_CTX_get_verify_mode(ctx->raw_ctx()), tc.mode);
        EXPECT_EQ(SSL_CTX_get_verify_depth(ctx->raw_ctx()), tc.depth);
        // The callback depends on the role, and no callback is installed when nothing is verified.
        SSL_verify_cb want = nullptr;
        if (tc.mode != SSL_VERIFY_NONE)
            want = tc.server ? OpenSSLContext::verify_callback_server : OpenSSLContext::verify_callback_client;
        EXPECT_EQ(SSL_CTX_get_verify_callback(ctx->raw_ctx()), want);
    }
}

TEST(OpenSSLContext, TrustStoreIsTheConfiguredCaList)
{
    auto c = client_config();
    c->load_crl(read_data("pki/crl.pem"));
    auto ctx = tls_context(c);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx->raw_ctx());
    // Borrowed from the store, so it is not freed here. Certificates and CRLs share this one list,
    // which is why they are counted by type.
    STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store);
    int certs = 0, crls = 0;
    for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i) {
        const X509_LOOKUP_TYPE t = X509_OBJECT_get_type(sk_X509_OBJECT_value(objs, i));
        certs += t == X509_LU_X509;
        crls += t == X509_LU_CRL;
    }
    EXPECT_EQ(certs, 1);
    EXPECT_EQ(crls, 1);

    // Without CA certificates the context builds only when verification needs none.
    for (std::uint32_t flags : {SSLConst::NO_VERIFY_PEER, SSLConst::VERIFY_PEER_FINGERPRINT}) {
        // Neither CA, certificate nor key. With the local certificate switched off, the missing CA
        // is the only thing that could stop the build; without one of these flags it does, as the
        // "no CA" row below shows.
        Config::Ptr bare(new Config());
        bare->set_flags(flags);
        bare->set_local_cert_enabled(false);
        EXPECT_NO_THROW(tls_context(bare));
    }
}

TEST(OpenSSLContext, ServerTakesDhParametersAndAnnouncesClientCAs)
{
    auto c = server_config(SSLConst::SEND_CLIENT_CA_LIST);
    c->load_dh(read_data("pki/dh.pem"));
    auto ctx = tls_context(c);
    // Building the context takes the DH parameters out of the configuration, so they must be
    // loaded again before it can supply them to another context.
    EXPECT_FALSE(c->dh.defined());
    STACK_OF(X509_NAME)* cas = SSL_CTX_get_client_CA_list(ctx->raw_ctx());
    // server_config loads two CA certificates, and their names are announced in the order they
    // were loaded.
    ASSERT_EQ(sk_X509_NAME_num(cas), 2);
    EXPECT_EQ(X509_NAME_cmp(sk_X509_NAME_value(cas, 0), X509_get_subject_name(c->ca.certs[0].obj())), 0);
    EXPECT_EQ(X509_NAME_cmp(sk_X509_NAME_value(cas, 1), X509_get_subject_name(c->ca.certs[1].obj())), 0);

    // The same CAs are trusted here, but without the flag none of them is announced.
    auto quiet = tls_context(server_config());
    EXPECT_EQ(sk_X509_NAME_num(SSL_CTX_get_client_CA_list(quiet->raw_ctx())), 0);
}

TEST(OpenSSLContext, ExtraChainCertificatesAreAddedInOrder)
{
    auto c = client_config();
    // The extra certificates come as one text holding two PEM blocks; their order there is the
    // order expected in the chain.
    c->load_cert_and_extra_certs(read_data("pki/leaf-sub.crt"), read_data("pki/sub-ca.crt") + read_data("pki/ca.crt"));
    c->load_private_key(read_data("pki/leaf-sub.key"));
    auto ctx = tls_context(c);
    STACK_OF(X509)* chain = nullptr;
    // Hands out the context's own stack, which is valid only while `ctx` lives and must not be
    // freed.
    ASSERT_EQ(SSL_CTX_get_extra_chain_certs(ctx->raw_ctx(), &chain), 1);
    ASSERT_EQ(sk_X509_num(chain), 2);
    // X509_cmp compares the certificates' contents; the last check of this test compares
    // addresses.
    EXPECT_EQ(X509_cmp(sk_X509_value(chain, 0), c->extra_certs[0].obj()), 0);
    EXPECT_EQ(X509_cmp(sk_X509_value(chain, 1), c->extra_certs[1].obj()), 0);
    // Duplicates, not the configuration's own objects.
    EXPECT_NE(sk_X509_value(chain, 0), c->extra_certs[0].obj());
}

// One way to make construction fail. `make` builds a fresh configuration for each row, so no row
// sees the changes of another.
struct ConstructionFailure {
    const char* name;
    std::function<Config::Ptr()> make;
    std::string what;  // exact text, or the required beginning for OpenSSLException
    // Selects the expected exception type, and with it whether `what` is matched as a beginning or
    // in full.
    bool openssl;
};

TEST(OpenSSLContext, EveryConstructionFailureHasItsText)
{
    // Static, so that the lambda of the last row can take its address without a capture, which
    // keeps it the same shape as the others.
    static FakeTickets long_sid;
    // One more than the 32 bytes the library accepts as a session id context.
    long_sid.sid = std::string(33, 'x');
    const std::string E = "ssl_context_error: ";
    const ConstructionFailure cases[] = {
        {"mode", [] { auto c = client_config(); c->set_mode(2); return c; }, E + "OpenSSLContext: unknown config->mode", false},
        {"no CA", [] { Config::Ptr c(new Config()); c->set_local_cert_enabled(false); return c; },
         E + "OpenSSLContext: CA not defined", false},
        {"no cert", [] { Config::Ptr c(new Config()); c->load_ca(read_data("pki/ca.crt"), true); return c; },
         E + "OpenSSLContext: cert not defined", false},
        {"no key",
         [] {
             // Has everything but the key, so the checks for the CA and the certificate pass
             // first.
             Config::Ptr c(new Config());
             c->load_ca(read_data("pki/ca.crt"), true);
             c->load_cert(read_data("pki/client.crt"));
             return c;
         },
         E + "OpenSSLContext: private key not defined", false},
        // The library compares key and certificate as it takes the key.
        {"key mismatch", [] { auto c = client_config(); c->load_private_key(read_data("pki/server.key")); return c; },
         "OpenSSLContext: SSL_CTX_use_PrivateKey failed", true},
        {"groups", [] { auto c = client_config(); c->set_tls_groups("foo"); return c; },
         E + "OpenSSLContext: SSL_CTX_set1_groups failed", false},
        {"ciphersuites", [] { auto c = client_config(); c->set_tls_ciphersuite_list("BOGUS"); return c; },
         E + "OpenSSLContext: SSL_CTX_set_ciphersuites_list failed", false},
        {"cipher list", [] { auto c = client_config(); c->set_tls_cipher_list("FOO:BAR"); return c; },
         E + "OpenSSLContext: SSL_CTX_set_cipher_list failed", false},
        {"profile", [] { auto c = client_config(); c->set_tls_cert_profile(static_cast<TLSCertProfile::Type>(5)); return c; },
         E + "OpenSSLContext: unexpected tls-cert-profile value", false},
        {"version min",
         [] { auto c = client_config(); c->set_tls_version_min(static_cast<TLSVersion::Type>(5)); return c; },
         E + "OpenSSLContext: unexpected tls-version-min value", false},
        // Security level 3 refuses a 2048-bit RSA certificate.
        {"certificate", [] { auto c = client_config(); c->set_tls_cert_profile(TLSCertProfile::SUITEB); return c; },
         "OpenSSLContext: SSL_CTX_use_certificate failed", true},
        {"session id context", [] { auto c = server_config(); c->set_session_ticket_handler(&long_sid); return c; },
         "OpenSSLContext: SSL_CTX_set_session_id_context failed", true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Holds the only reference to the configuration, which the use count after the failure
        // relies on.
        auto c = tc.make();
        try {
            tls_context(c);
            ADD_FAILURE() << "no exception";
        } catch (const OpenSSLException& e) {
            EXPECT_TRUE(tc.openssl);
            // rfind with position 0 is a test for the beginning; the library's error details
            // follow that text and are not compared.
            EXPECT_EQ(std::string(e.what()).rfind(tc.what, 0), 0u) << e.what();
        } catch (const SSLFactoryAPI::ssl_context_error& e) {
            EXPECT_FALSE(tc.openssl);
            EXPECT_EQ(e.what(), tc.what);
        }
        EXPECT_EQ(c->use_count(), 1);  // the failed context let go of the configuration
        // Entries left in the queue would be blamed on the next library call of this thread.
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

TEST(OpenSSLContext, LibCtxIsTheConfigurationsAndModeIsRead)
{
    auto c = client_config();
    auto ctx = tls_context(c);
    EXPECT_EQ(ctx->lib_ctx(), c->lib_ctx_raw());
    // Compares addresses: mode() refers to the configuration's own value and not to a copy.
    EXPECT_EQ(&ctx->mode(), &c->get_mode());
    EXPECT_EQ(tls_context(server_config())->mode(), SSLConfigAPI::SERVER);
}

// The supported_groups extension (RFC 8446 section 4.2.7) of the ClientHello a session of `ctx` sends.
std::vector<int> groups_of(const OpenSSLContext::Ptr& ctx)
{
    SSLPtr cl(SSL_new(ctx->raw_ctx()));
    // Kept as a plain pointer for reading the output; the session owns it after SSL_set_bio.
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(cl.get(), BIO_new(BIO_s_mem()), out);
    // The info callback logs nothing while the level is 0.
    const int saved = SSLFactoryAPI::log_.level();
    SSLFactoryAPI::log_.set_level(0);
    // Writes the ClientHello and then stops, since its input is empty.
    SSL_connect(cl.get());
    SSLFactoryAPI::log_.set_level(saved);
    ERR_clear_error();
    std::vector<unsigned char> h(static_cast<std::size_t>(BIO_pending(out)));
    BIO_read(out, h.data(), static_cast<int>(h.size()));
    // Uses at(), so a short or misread hello throws and fails the test instead of reading past the
    // end.
    auto be16 = [&](std::size_t i) { return (std::size_t{h.at(i)} << 8) | h.at(i + 1); };
    // record header, handshake header, version, random; then session id, suites, compression
    std::size_t p = 5 + 4 + 2 + 32;
    // Skips the session id with its one-byte length: p starts at 43, and a 32-byte id moves it to
    // 76. The suites have a two-byte length, the compression methods a one-byte length again.
    p += 1 + h.at(p);
    p += 2 + be16(p);
    p += 1 + h.at(p);
    // p is at the two-byte size of the extension block, so the end lies that many bytes after
    // those two.
    const std::size_t end = p + 2 + be16(p);
    std::vector<int> groups;
    // Each extension is a two-byte type, a two-byte length and the body, so the step is 4 plus the
    // length.
    for (p += 2; p + 4 <= end; p += 4 + be16(p + 2)) {
        if (be16(p) != 10)
            continue;
        // The body begins with its own size in bytes, not entries. The groups follow from p + 6,
        // two bytes each.
        const std::size_t n = be16(p + 4);
        for (std::size_t i = 0; i < n; i += 2)
            groups.push_back(static_cast<int>(be16(p + 6 + i)));
    }
    return groups;
}

TEST(OpenSSLContext, GroupsAreAppliedInOrderSkippingUnknownOnes)
{
    LogCapture log;
    auto c = client_config();
    c->set_tls_groups("secp256r1:X25519");
    EXPECT_EQ(groups_of(tls_context(c)), (std::vector<int>{23, 29}));  // secp256r1, x25519
    EXPECT_TRUE(log.lines.empty());

    // The same configuration is changed and used again; each call builds a new context, so only
    // the later one sees the change. X448 stays ahead of secp384r1, which shows that the order is
    // the configured one and not sorted by number.
    c->set_tls_groups("foo:X448:secp384r1");
    EXPECT_EQ(groups_of(tls_context(c)), (std::vector<int>{30, 24}));  // x448, secp384r1
    EXPECT_EQ(log.lines, std::vector<std::string>{"OpenSSL -- warning ignoring unknown group 'foo' in tls-groups\n"});

    log.lines.clear();
    // With its only entry skipped the group list is empty, and that is an error and not a fall
    // back to the library's defaults. The warning is still logged before the throw.
    c->set_tls_groups("foo");
    test::expect_what<SSLFactoryAPI::ssl_context_error>([&] { tls_context(c); },
                                                        "ssl_context_error: OpenSSLContext: SSL_CTX_set1_groups failed");
    EXPECT_EQ(log.lines, std::vector<std::string>{"OpenSSL -- warning ignoring unknown group 'foo' in tls-groups\n"});
}

TEST(OpenSSLContext, InfoCallbackFollowsTheLevelAtBuildTimeAndLogsStatesAndAlerts)
{
    // The logger is shared by all tests of the process, so its level is put back at the end.
    const int saved = SSLFactoryAPI::log_.level();
    SSLFactoryAPI::log_.set_level(0);
    auto silent = tls_context(client_config());
    EXPECT_EQ(SSL_CTX_get_info_callback(silent->raw_ctx()), nullptr);
    SSLFactoryAPI::log_.set_level(1);
    EXPECT_EQ(SSL_CTX_get_info_callback(silent->raw_ctx()), nullptr);  // not added afterwards
    auto ctx = tls_context(client_config());
    EXPECT_EQ(SSL_CTX_get_info_callback(ctx->raw_ctx()), &OpenSSLContext::info_callback);

    LogCapture log;
    SSLPtr s(SSL_new(ctx->raw_ctx()));
    // The callback is called directly with made-up events. The role comes from the SSL_ST_ bits
    // alone, and with neither bit set it is logged as undefined. The session has not started, so
    // the state text is the same each time.
    OpenSSLContext::info_callback(s.get(), SSL_CB_LOOP | SSL_ST_CONNECT, 1);
    OpenSSLContext::info_callback(s.get(), SSL_CB_LOOP | SSL_ST_ACCEPT, 1);
    OpenSSLContext::info_callback(s.get(), SSL_CB_LOOP, 1);
    // An alert value carries the level in its high byte and the description in its low byte.
    OpenSSLContext::info_callback(s.get(), SSL_CB_ALERT | SSL_CB_READ, (SSL3_AL_FATAL << 8) | SSL_AD_HANDSHAKE_FAILURE);
    OpenSSLContext::info_callback(s.get(), SSL_CB_ALERT | SSL_CB_WRITE, (SSL3_AL_WARNING << 8) | SSL_AD_CLOSE_NOTIFY);
    // Logs nothing: the six calls give five lines.
    OpenSSLContext::info_callback(s.get(), SSL_CB_HANDSHAKE_DONE, 1);
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "SSL state (connect): before SSL initialization\n",
                             "SSL state (accept): before SSL initialization\n",
                             "SSL state (undefined): before SSL initialization\n",
                             "SSL alert (read): fatal: handshake failure\n",
                             "SSL alert (write): warning: close notify\n",
                         }));
    log.lines.clear();
    SSLFactoryAPI::log_.set_level(0);
    // The level is checked on each call too, so lowering it silences a context that was built with
    // the callback.
    OpenSSLContext::info_callback(s.get(), SSL_CB_LOOP | SSL_ST_CONNECT, 1);
    EXPECT_TRUE(log.lines.empty());
    SSLFactoryAPI::log_.set_level(saved);
}

TEST(OpenSSLContext, ExternalKeySignsTheClientHandshake)
{
    InitProcess::Init init;  // registers the ex-data slots the callbacks read
    test::PKeyPtr key = test::load_key("pki/client.key");
    // Uses the key without owning it, so `key` is declared first and outlives the signer. The
    // configuration itself is never given this key.
    test::KeySigner signer(key.get());
    Config::Ptr c(new Config());
    c->load_ca(read_data("pki/ca.crt"), true);
    c->load_cert(read_data("pki/client.crt"));
    c->set_external_pki_callback(&signer, "my-alias");
    c->set_frame(Frame::Ptr(new Frame()));
    auto ctx = tls_context(c);  // no private key needed
    // The context still holds a key object, although none was loaded into the configuration.
    EXPECT_NE(SSL_CTX_get0_privatekey(ctx->raw_ctx()), nullptr);

    auto server = tls_context(test::tls_server_config());
    test::TlsSide cl(ctx->ssl());
    test::TlsSide sv(server->ssl());
    // An empty text means that the handshake completed.
    ASSERT_EQ(test::tls_handshake(cl, sv), "");
    // Proves that the signature was asked of the callback; a completed handshake alone would not
    // show who signed.
    ASSERT_FALSE(signer.requests.empty());
    EXPECT_EQ(signer.requests[0].alias, "my-alias");
    // Seen from the server: it accepted the signature and took the identity from the client's
    // certificate.
    ASSERT_TRUE(sv.ssl->auth_cert());
    EXPECT_EQ(sv.ssl->auth_cert()->cn, "client1");
}

}  // namespace
}  // namespace corvane
