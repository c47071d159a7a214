/*
 * Builds TLS contexts from small in-memory configurations and checks the resulting OpenSSL state,
 * callbacks, log lines and exceptions through the raw library handles. Most tests take a fresh
 * client or server configuration, change one setting, build a context from it and read the outcome
 * back with OpenSSL getters. Others call the static callbacks and parsers directly, or push
 * hand-made ClientHello bytes and complete handshakes through memory BIOs. Tests whose callbacks
 * look up the context from a session first create an InitProcess::Init, because the slot index
 * used there must be registered beforehand. The TLS logger's level is shared static state, so code
 * that changes it puts the old value back.
 */
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/corvane/openssl/ssl/server_hooks.hpp"
#include "core/corvane/openssl/ssl/ssl_config.hpp"
#include "core/corvane/openssl/util/openssl_exception.hpp"
#include "tests/support/data_files.hpp"
#include "tests/support/expect_what.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/core/openssl/tls_test_util.hpp"
#include "tests/core/openssl/xkey_test_util.hpp"

namespace corvane {
namespace {

using Config = OpenSSLContext::Config;
using test::LogCapture;
using test::read_data;

// Gives a new configuration on each call, so a test may alter it before building without affecting
// other tests. It holds one CA certificate, which the trust store test counts on.
Config::Ptr client_config(std::uint32_t flags = 0)
{
    Config::Ptr c(new Config());
    c->set_mode(SSLConfigAPI::CLIENT);
    c->set_flags(flags);
    c->load_ca(read_data("pki/ca.crt"), true);
    c->load_cert(read_data("pki/client.crt"));
    c->load_private_key(read_data("pki/client.key"));
    return c;
}

// Loads two CA certificates in a fixed order, ca.crt and then sub-ca.crt. The client CA list test
// expects two names in this order.
Config::Ptr server_config(std::uint32_t flags = 0)
{
    Config::Ptr c(new Config());
    c->set_mode(SSLConfigAPI::SERVER);
    c->set_flags(flags);
    c->load_ca(read_data("pki/ca.crt") + read_data("pki/sub-ca.crt"), true);
    c->load_cert(read_data("pki/server.crt"));
    c->load_private_key(read_data("pki/server.key"));
    return c;
}

// Makes the counted pointer from the raw one while f still holds the object, so the context
// survives when f is released on return. The static_cast is unchecked and relies on this Config
// type producing an OpenSSLContext. Construction errors pass through to the caller as exceptions.
OpenSSLContext::Ptr build(const Config::Ptr& c)
{
    SSLFactoryAPI::Ptr f = c->new_factory();
    return OpenSSLContext::Ptr(static_cast<OpenSSLContext*>(f.get()));
}

using SSLPtr = OpenSSLPtr<SSL, SSL_free>;

// Prepares a session the way the context's callbacks expect it. The accept state gives
// SSL_do_handshake its role, and the ex-data slot lets a callback get from the SSL back to its
// context. The slot holds a plain pointer without a reference, so the caller must keep ctx alive
// as long as the session.
SSLPtr server_session(const OpenSSLContext::Ptr& ctx)
{
    SSLPtr s(SSL_new(ctx->raw_ctx()));
    SSL_set_accept_state(s.get());
    SSL_set_ex_data(s.get(), OpenSSLContext::context_data_index, ctx.get());
    return s;
}

std::vector<std::string> cipher_names(SSL_CTX* ctx)
{
    std::vector<std::string> names;
    STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i)
        names.emplace_back(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i)));
    return names;
}

// Lets the library expand a cipher string in a context of its own, so tests need not spell out
// suites that depend on how OpenSSL was built. SSL_CTX_get_ciphers does not filter by security
// level, so contexts at different levels can be compared with this one.
std::vector<std::string> reference_cipher_names(const std::string& list)
{
    OpenSSLPtr<SSL_CTX, SSL_CTX_free> ref(SSL_CTX_new(TLS_client_method()));
    EXPECT_EQ(SSL_CTX_set_cipher_list(ref.get(), list.c_str()), 1);
    return cipher_names(ref.get());
}

TEST(OpenSSLContext, OptionsCarryTheFixedBitsAndTicketsFollowTheSwitch)
{
    constexpr std::uint64_t fixed = 0x42020000;  // no renegotiation, no SSLv3, no compression
    {
        auto ctx = build(client_config());
        const std::uint64_t opts = SSL_CTX_get_options(ctx->raw_ctx());
        // Masking and comparing with the full mask demands that the three bits are set together. A
        // plain truth test of the masked value would pass with just one of them.
        EXPECT_EQ(opts & fixed, fixed);
        EXPECT_TRUE(opts & SSL_OP_NO_TICKET);
        EXPECT_EQ(SSL_CTX_get_session_cache_mode(ctx->raw_ctx()), SSL_SESS_CACHE_OFF);
        EXPECT_FALSE(ctx->session_cache());
    }
    {
        auto c = client_config();
        // Turning the switch on has three effects that belong together: the no-ticket bit goes
        // away, the library's cache mode becomes client, and the context gets its own, still
        // empty, session cache.
        c->set_client_session_tickets(true);
        auto ctx = build(c);
        const std::uint64_t opts = SSL_CTX_get_options(ctx->raw_ctx());
        EXPECT_EQ(opts & fixed, fixed);
        EXPECT_FALSE(opts & SSL_OP_NO_TICKET);
        EXPECT_EQ(SSL_CTX_get_session_cache_mode(ctx->raw_ctx()), SSL_SESS_CACHE_CLIENT);
        // Must stop the test on failure, since the next line dereferences the cache pointer.
        ASSERT_TRUE(ctx->session_cache());
        EXPECT_TRUE(ctx->session_cache()->map().empty());
    }
    {
        // A server without a ticket handler keeps tickets off. The ticket key test further down
        // shows the bit cleared once a handler is set.
        auto ctx = build(server_config());
        EXPECT_TRUE(SSL_CTX_get_options(ctx->raw_ctx()) & SSL_OP_NO_TICKET);
        EXPECT_EQ(SSL_CTX_get_session_cache_mode(ctx->raw_ctx()), SSL_SESS_CACHE_OFF);
        EXPECT_FALSE(ctx->session_cache());
    }
}

TEST(OpenSSLContext, ProtocolVersions)
{
    OpenSSLPtr<SSL_CTX, SSL_CTX_free> plain(SSL_CTX_new(TLS_client_method()));
    // The library's own minimum can come from its build or the system's configuration, so it is
    // read from an untouched context rather than written down as a constant.
    const long library_min = SSL_CTX_get_min_proto_version(plain.get());
    // In the inputs 2 stands for TLS 1.1, 3 for TLS 1.2 and 4 for TLS 1.3, and 0 sets no limit. A
    // wanted maximum of 0 is how OpenSSL reports that none is set. An unknown maximum of 5 is
    // tolerated here, while an unknown minimum of 5 makes construction throw, as the failure table
    // below shows.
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
        auto ctx = build(c);
        EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx->raw_ctx()), tc.want_min);
        EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx->raw_ctx()), tc.want_max);
    }
}

TEST(OpenSSLContext, SecurityLevelFollowsTheCertificateProfile)
{
    // Profile 0, where none was chosen, gives the same level as profile 2. Profile 1 is the one
    // that goes down to level 0.
    const struct {
        std::uint32_t profile;
        int level;
    } cases[] = {{0, 1}, {1, 0}, {2, 1}, {3, 2}, {4, 3}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.profile);
        auto c = client_config();
        // The local certificate must be left out, because level 3 refuses the 2048-bit RSA client
        // certificate and the last row could then not build.
        c->set_local_cert_enabled(false);
        c->set_tls_cert_profile(static_cast<TLSCertProfile::Type>(tc.profile));
        auto ctx = build(c);
        EXPECT_EQ(SSL_CTX_get_security_level(ctx->raw_ctx()), tc.level);
    }
}

TEST(OpenSSLContext, CipherListFromProfileAndTlsCipher)
{
    const std::string def(OpenSSLContext::DEFAULT_CIPHER_LIST);
    // Pins the length of the default list, so an edit to it is noticed here even though the rows
    // below are derived from the same constant and would follow it.
    ASSERT_EQ(def.size(), 75u);
    const struct {
        std::uint32_t profile;
        const char* tls_cipher;
        std::string expected;
    } cases[] = {
        {TLSCertProfile::UNDEF, "", def},
        {TLSCertProfile::LEGACY, "", def},
        {TLSCertProfile::PREFERRED, "", def + ":!SHA1"},
        {TLSCertProfile::SUITEB, "", def + ":!SHA1"},
        // tls-cipher replaces the whole list; the SHA-1 exclusion is not added to it.
        {TLSCertProfile::PREFERRED, "TLS-ECDHE-RSA-WITH-AES-128-GCM-SHA256:ECDHE-RSA-AES128-SHA",
         "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-SHA"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.expected);
        auto c = client_config();
        c->set_local_cert_enabled(false);
        c->set_tls_cert_profile(static_cast<TLSCertProfile::Type>(tc.profile));
        c->set_tls_cipher_list(tc.tls_cipher);
        auto ctx = build(c);
        // Compares the expanded lists and not the strings. For the last row this also shows that
        // the IANA spelling was translated, since the reference list uses the library's name for
        // the same suite.
        EXPECT_EQ(cipher_names(ctx->raw_ctx()), reference_cipher_names(tc.expected));
    }
    // The SHA-1 exclusion is visible: the default list has SHA-1 suites, the preferred one none.
    const auto with_sha1 = reference_cipher_names(def);
    const auto without = reference_cipher_names(def + ":!SHA1");
    EXPECT_NE(std::find(with_sha1.begin(), with_sha1.end(), "ECDHE-RSA-AES128-SHA"), with_sha1.end());
    EXPECT_EQ(std::find(without.begin(), without.end(), "ECDHE-RSA-AES128-SHA"), without.end());

    // TLS 1.3 suites are configured apart from the cipher list, so this part uses its own
    // configuration and leaves the older suites at their default.
    auto c = client_config();
    c->set_tls_ciphersuite_list("TLS_CHACHA20_POLY1305_SHA256");
    auto ctx = build(c);
    const auto names = cipher_names(ctx->raw_ctx());
    EXPECT_EQ(names.front(), "TLS_CHACHA20_POLY1305_SHA256");
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. OpenSSL's names for TLS 1.3 suites begin with TLS_ and those of older suites do not,
    // so a count of 1 means the given suite replaced the default ones instead of joining them.
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.rfind("TLS_", 0) == 0; }), 1);
}

TEST(OpenSSLContext, VerifyModeDepthAndCallbackPerFlags)
{
    // PEER_CERT_OPTIONAL just drops the bit that makes a missing certificate fatal; a certificate
    // that is sent is still verified. NO_VERIFY_PEER wins when both flags are given. A depth of -1
    // is what OpenSSL reports when no depth was set, so the limit of 16 is applied only along with
    // verification.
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
        auto ctx = build(tc.server ? server_config(tc.flags) : client_config(tc.flags));
        EXPECT_EQ(SSL_CTX_get_verify_mode(ctx->raw_ctx()), tc.mode);
        EXPECT_EQ(SSL_CTX_get_verify_depth(ctx->raw_ctx()), tc.depth);
        // With verification off no callback may be installed, so the expected value stays null.
        // Otherwise the role decides which of the two callbacks is wanted.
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
    auto ctx = build(c);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx->raw_ctx());
    // The returned stack belongs to the store and must not be freed here.
    STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store);
    int certs = 0, crls = 0;
    for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i) {
        const X509_LOOKUP_TYPE t = X509_OBJECT_get_type(sk_X509_OBJECT_value(objs, i));
        // The comparison yields 0 or 1, so each object raises at most one of the two counters.
        certs += t == X509_LU_X509;
        crls += t == X509_LU_CRL;
    }
    EXPECT_EQ(certs, 1);
    EXPECT_EQ(crls, 1);

    // Without CA certificates the context builds only when verification needs none.
    for (std::uint32_t flags : {SSLConst::NO_VERIFY_PEER, SSLConst::VERIFY_PEER_FINGERPRINT}) {
        // The local certificate is switched off as well, because otherwise construction would fail
        // on the missing certificate and say nothing about the CA rule.
        Config::Ptr bare(new Config());
        bare->set_flags(flags);
        bare->set_local_cert_enabled(false);
        EXPECT_NO_THROW(build(bare));
    }
}

TEST(OpenSSLContext, ServerTakesDhParametersAndAnnouncesClientCAs)
{
    auto c = server_config(SSLConst::SEND_CLIENT_CA_LIST);
    c->load_dh(read_data("pki/dh.pem"));
    auto ctx = build(c);
    // Building moves the DH parameters out of the configuration. A further context built from the
    // same configuration would therefore find none.
    EXPECT_FALSE(c->dh.defined());
    STACK_OF(X509_NAME)* cas = SSL_CTX_get_client_CA_list(ctx->raw_ctx());
    // The comparisons below index into both lists, so the count has to be right before they run.
    // They also fix the order, which is the one in which the certificates were loaded.
    ASSERT_EQ(sk_X509_NAME_num(cas), 2);
    EXPECT_EQ(X509_NAME_cmp(sk_X509_NAME_value(cas, 0), X509_get_subject_name(c->ca.certs[0].obj())), 0);
    EXPECT_EQ(X509_NAME_cmp(sk_X509_NAME_value(cas, 1), X509_get_subject_name(c->ca.certs[1].obj())), 0);

    auto quiet = build(server_config());
    // For a null stack this call gives -1, so 0 means that the list exists and is empty.
    EXPECT_EQ(sk_X509_NAME_num(SSL_CTX_get_client_CA_list(quiet->raw_ctx())), 0);
}

TEST(OpenSSLContext, ExtraChainCertificatesAreAddedInOrder)
{
    auto c = client_config();
    // The extra certificates are given from the issuer upwards, sub-ca.crt and then ca.crt. The
    // chain read back must have that order.
    c->load_cert_and_extra_certs(read_data("pki/leaf-sub.crt"), read_data("pki/sub-ca.crt") + read_data("pki/ca.crt"));
    c->load_private_key(read_data("pki/leaf-sub.key"));
    auto ctx = build(c);
    STACK_OF(X509)* chain = nullptr;
    // The chain pointer is borrowed from the context and needs no release.
    ASSERT_EQ(SSL_CTX_get_extra_chain_certs(ctx->raw_ctx(), &chain), 1);
    ASSERT_EQ(sk_X509_num(chain), 2);
    // X509_cmp compares certificate contents, so it holds for copies too. The pointer comparison
    // at the end is what tells a duplicate from the original object.
    EXPECT_EQ(X509_cmp(sk_X509_value(chain, 0), c->extra_certs[0].obj()), 0);
    EXPECT_EQ(X509_cmp(sk_X509_value(chain, 1), c->extra_certs[1].obj()), 0);
    // Duplicates, not the configuration's own objects.
    EXPECT_NE(sk_X509_value(chain, 0), c->extra_certs[0].obj());
}

// Ticket provider with fixed, easily recognised key bytes. Creating and looking up fill in the
// same cipher and HMAC keys, which is why a ticket issued in one handshake can be opened in the
// next. The key is filled in whatever the result, so the callback's reaction depends on the
// returned status alone.
struct FakeTickets : TLSSessionTicketBase {
    std::string session_id_context() const override { return sid; }
    Status create_session_ticket_key(Name& name, Key& key) const override
    {
        ++creates;
        std::memset(name.value, 0x11, sizeof(name.value));
        std::memset(key.cipher_value, 0x22, sizeof(key.cipher_value));
        std::memset(key.hmac_value, 0x33, sizeof(key.hmac_value));
        return static_cast<Status>(create_result);
    }
    Status lookup_session_ticket_key(const Name& name, Key& key) const override
    {
        ++lookups;
        // Keeps the name that was asked for, so tests can check that the name in the ticket
        // reached the provider unchanged.
        seen = name;
        std::memset(key.cipher_value, 0x22, sizeof(key.cipher_value));
        std::memset(key.hmac_value, 0x33, sizeof(key.hmac_value));
        return static_cast<Status>(lookup_result);
    }

    std::string sid = "corvane-test";
    // Plain ints, so that a test can make the provider return values the enumeration does not
    // have, such as 7 or -3.
    int create_result = TICKET_AVAILABLE;
    int lookup_result = TICKET_AVAILABLE;
    // The provider methods are const, so the counters and the recorded name have to be mutable.
    mutable int creates = 0;
    mutable int lookups = 0;
    mutable Name seen;
};

struct ConstructionFailure {
    const char* name;
    // Makes the configuration when the case runs and hands over the sole reference to it. The use
    // count check after the failed build depends on that.
    std::function<Config::Ptr()> make;
    std::string what;  // exact text, or the required beginning for OpenSSLException
    // Tells which exception type is expected: OpenSSLException, whose text carries further library
    // detail, or the plain ssl_context_error, whose text is matched in full.
    bool openssl;
};

TEST(OpenSSLContext, EveryConstructionFailureHasItsText)
{
    // Static, so that the lambda in the table can name it without a capture. It also outlives the
    // configuration that is given its address.
    static FakeTickets long_sid;
    // OpenSSL allows at most 32 bytes of session id context, so 33 is the shortest length that
    // fails.
    long_sid.sid = std::string(33, 'x');
    const std::string E = "ssl_context_error: ";
    // The rows begin with either a working configuration that gets one bad value or an empty one
    // that is filled just far enough to reach the check in question. The row without a CA, for
    // example, turns the local certificate off, and the row without a key has everything before
    // it.
    const ConstructionFailure cases[] = {
        {"mode", [] { auto c = client_config(); c->set_mode(2); return c; }, E + "OpenSSLContext: unknown config->mode", false},
        {"no CA", [] { Config::Ptr c(new Config()); c->set_local_cert_enabled(false); return c; },
         E + "OpenSSLContext: CA not defined", false},
        {"no cert", [] { Config::Ptr c(new Config()); c->load_ca(read_data("pki/ca.crt"), true); return c; },
         E + "OpenSSLContext: cert not defined", false},
        {"no key",
         [] {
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
        auto c = tc.make();
        try {
            build(c);
            ADD_FAILURE() << "no exception";
        } catch (const OpenSSLException& e) {
            EXPECT_TRUE(tc.openssl);
            // Searching backwards from position 0 gives 0 only if the text begins with the
            // expected words. Whatever the library adds after them is left open.
            EXPECT_EQ(std::string(e.what()).rfind(tc.what, 0), 0u) << e.what();
        } catch (const SSLFactoryAPI::ssl_context_error& e) {
            EXPECT_FALSE(tc.openssl);
            EXPECT_EQ(e.what(), tc.what);
        }
        EXPECT_EQ(c->use_count(), 1);  // the failed context let go of the configuration
        // OpenSSL's error queue belongs to the thread and outlives the exception. An entry left
        // behind could be taken for the failure of a later, unrelated call.
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

TEST(OpenSSLContext, LibCtxIsTheConfigurationsAndModeIsRead)
{
    auto c = client_config();
    auto ctx = build(c);
    EXPECT_EQ(ctx->lib_ctx(), c->lib_ctx_raw());
    // Compares addresses, not values: the context refers to the configuration's own mode object
    // and keeps no copy.
    EXPECT_EQ(&ctx->mode(), &c->get_mode());
    EXPECT_EQ(build(server_config())->mode(), SSLConfigAPI::SERVER);
}

TEST(CipherNames, MapsIanaNamesAndWarnsAboutLibraryNames)
{
    LogCapture log;
    // Shows the three outcomes for a name. A library name is kept but gives a warning, an IANA
    // name is replaced by the library's name, and an unknown name passes through silently. That is
    // why one log line is expected for three names.
    EXPECT_EQ(OpenSSLContext::map_cipher_names("AES128-SHA:TLS-RSA-WITH-AES-256-CBC-SHA:FOO"), "AES128-SHA:AES256-SHA:FOO");
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0],
              "OpenSSLContext: Deprecated cipher suite name 'AES128-SHA' please use IANA name ' "
              "TLS-RSA-WITH-AES-128-CBC-SHA'\n");

    log.lines.clear();
    // Empty parts are dropped while nothing has been output yet and at the very end, but a doubled
    // colon between two names stays. A name with a prefix such as "+" is not found in the table
    // and is therefore left as it is.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"::TLS-RSA-WITH-NULL-SHA", "NULL-SHA"},
        {"TLS-RSA-WITH-NULL-SHA::FOO", "NULL-SHA::FOO"},
        {"TLS-RSA-WITH-NULL-SHA:", "NULL-SHA"},
        {"tls-rsa-with-null-sha", "tls-rsa-with-null-sha"},  // case matters
        {"TLS-DH-DSS-EXPORT-WITH-DES40-CBC-SHA", "EXP-EDH-DSS-DES-CBC-SHA"},
        {"!aNULL:+TLS-ECDHE-ECDSA-WITH-AES-128-GCM-SHA256", "!aNULL:+TLS-ECDHE-ECDSA-WITH-AES-128-GCM-SHA256"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.in);
        EXPECT_EQ(OpenSSLContext::map_cipher_names(tc.in), tc.out);
    }
    EXPECT_TRUE(log.lines.empty());
}

TEST(CipherNames, TableRowsAreUniqueAndFoundByEitherName)
{
    ASSERT_EQ(OpenSSLContext::cipher_name_count(), 124u);
    // This row's address serves as the start of the table in the loop below, so it has to be row
    // 0. If another row is ever placed before it, its name must be used here, or the loop would
    // run past the last row.
    const auto* first = OpenSSLContext::find_cipher_name("ADH-SEED-SHA");
    ASSERT_NE(first, nullptr);
    for (std::size_t i = 0; i < OpenSSLContext::cipher_name_count(); ++i) {
        const auto& row = first[i];
        // Comparing addresses also proves uniqueness. If two rows shared a name, the lookup could
        // return just one of them and the check would fail for the other.
        EXPECT_EQ(OpenSSLContext::find_cipher_name(row.openssl_name), &row) << row.openssl_name;
        EXPECT_EQ(OpenSSLContext::find_cipher_name(row.iana_name), &row) << row.iana_name;
    }
    EXPECT_STREQ(first[123].openssl_name, "SRP-RSA-AES-256-CBC-SHA");
}

// The supported_groups extension (RFC 8446 section 4.2.7) of the ClientHello a session of `ctx` sends.
std::vector<int> groups_of(const OpenSSLContext::Ptr& ctx)
{
    SSLPtr cl(SSL_new(ctx->raw_ctx()));
    // SSL_set_bio hands both BIOs to the session, so they are not freed here, and out stays usable
    // while cl lives.
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(cl.get(), BIO_new(BIO_s_mem()), out);
    // The info callback logs nothing while the level is 0.
    const int saved = SSLFactoryAPI::log_.level();
    SSLFactoryAPI::log_.set_level(0);
    // Writes the ClientHello and then stops, because the read BIO is empty. The failed return is
    // expected and its value is not needed.
    SSL_connect(cl.get());
    SSLFactoryAPI::log_.set_level(saved);
    ERR_clear_error();
    std::vector<unsigned char> h(static_cast<std::size_t>(BIO_pending(out)));
    BIO_read(out, h.data(), static_cast<int>(h.size()));
    // Uses at(), so a cut-off or unexpected message ends in an exception and not in a read past
    // the buffer.
    auto be16 = [&](std::size_t i) { return (std::size_t{h.at(i)} << 8) | h.at(i + 1); };
    // record header, handshake header, version, random; then session id, suites, compression
    std::size_t p = 5 + 4 + 2 + 32;
    // Starts at offset 43, where the session id's length byte is. With a 32-byte id this moves p
    // by 33 to 76. The suites have a two-byte length and the compression methods a one-byte
    // length, hence the different steps below.
    p += 1 + h.at(p);
    p += 2 + be16(p);
    p += 1 + h.at(p);
    const std::size_t end = p + 2 + be16(p);
    std::vector<int> groups;
    // An extension is a two-byte type, a two-byte length and the body, so the step is 4 plus the
    // length. A body of 6 bytes moves p by 10.
    for (p += 2; p + 4 <= end; p += 4 + be16(p + 2)) {
        if (be16(p) != 10)
            continue;
        // The body has its own two-byte length before the two-byte group ids. For 00 0a 00 06 00
        // 04 00 17 00 1d, n is 4 and the loop reads 23 and 29.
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
    EXPECT_EQ(groups_of(build(c)), (std::vector<int>{23, 29}));  // secp256r1, x25519
    EXPECT_TRUE(log.lines.empty());

    // Unknown names are skipped with a warning as long as a known one remains. The order of the
    // others is kept: X448 before secp384r1 gives 30 and then 24.
    c->set_tls_groups("foo:X448:secp384r1");
    EXPECT_EQ(groups_of(build(c)), (std::vector<int>{30, 24}));  // x448, secp384r1
    EXPECT_EQ(log.lines, std::vector<std::string>{"OpenSSL -- warning ignoring unknown group 'foo' in tls-groups\n"});

    log.lines.clear();
    // With no known group left there is nothing to apply, so the build fails. The warning still
    // comes first and names the group.
    c->set_tls_groups("foo");
    test::expect_what<SSLFactoryAPI::ssl_context_error>([&] { build(c); },
                                                        "ssl_context_error: OpenSSLContext: SSL_CTX_set1_groups failed");
    EXPECT_EQ(log.lines, std::vector<std::string>{"OpenSSL -- warning ignoring unknown group 'foo' in tls-groups\n"});
}

TEST(OpenSSLContext, InfoCallbackFollowsTheLevelAtBuildTimeAndLogsStatesAndAlerts)
{
    const int saved = SSLFactoryAPI::log_.level();
    // Whether a context gets the info callback is decided when it is built, so the level is set
    // before each build. The raised level must not change the context that already exists.
    SSLFactoryAPI::log_.set_level(0);
    auto silent = build(client_config());
    EXPECT_EQ(SSL_CTX_get_info_callback(silent->raw_ctx()), nullptr);
    SSLFactoryAPI::log_.set_level(1);
    EXPECT_EQ(SSL_CTX_get_info_callback(silent->raw_ctx()), nullptr);  // not added afterwards
    auto ctx = build(client_config());
    EXPECT_EQ(SSL_CTX_get_info_callback(ctx->raw_ctx()), &OpenSSLContext::info_callback);

    LogCapture log;
    SSLPtr s(SSL_new(ctx->raw_ctx()));
    // Calls the callback directly with made-up event bits, so no handshake is needed. The session
    // has not started, which is why its state text reads "before SSL initialization" in the three
    // state lines.
    OpenSSLContext::info_callback(s.get(), SSL_CB_LOOP | SSL_ST_CONNECT, 1);
    OpenSSLContext::info_callback(s.get(), SSL_CB_LOOP | SSL_ST_ACCEPT, 1);
    OpenSSLContext::info_callback(s.get(), SSL_CB_LOOP, 1);
    // OpenSSL passes an alert as one number, with the level in the high byte and the description
    // in the low byte. Fatal (2) and handshake failure (40) give 0x0228.
    OpenSSLContext::info_callback(s.get(), SSL_CB_ALERT | SSL_CB_READ, (SSL3_AL_FATAL << 8) | SSL_AD_HANDSHAKE_FAILURE);
    OpenSSLContext::info_callback(s.get(), SSL_CB_ALERT | SSL_CB_WRITE, (SSL3_AL_WARNING << 8) | SSL_AD_CLOSE_NOTIFY);
    // This event is neither a state step nor an alert and gives no line, so six calls leave five
    // lines.
    OpenSSLContext::info_callback(s.get(), SSL_CB_HANDSHAKE_DONE, 1);
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "SSL state (connect): before SSL initialization\n",
                             "SSL state (accept): before SSL initialization\n",
                             "SSL state (undefined): before SSL initialization\n",
                             "SSL alert (read): fatal: handshake failure\n",
                             "SSL alert (write): warning: close notify\n",
                         }));
    log.lines.clear();
    // The callback also looks at the current level when it runs, so a context built while logging
    // was on can still be silenced later.
    SSLFactoryAPI::log_.set_level(0);
    OpenSSLContext::info_callback(s.get(), SSL_CB_LOOP | SSL_ST_CONNECT, 1);
    EXPECT_TRUE(log.lines.empty());
    // The logger is static and shared with the other tests, so its former level has to be
    // restored.
    SSLFactoryAPI::log_.set_level(saved);
}

// Takes ints, so that characters and byte values can be mixed in one list; each is narrowed to a
// byte.
std::vector<unsigned char> bytes(std::initializer_list<int> b)
{
    std::vector<unsigned char> v;
    for (int x : b)
        v.push_back(static_cast<unsigned char>(x));
    return v;
}

TEST(ClientHelloSni, ParsesTheFirstHostNameAndRejectsEveryMalformedForm)
{
    // Taken from the exception class itself, so the rows for short input follow its wording.
    const std::string buf_err = BufferException(BufferException::buffer_underflow).what();
    // The extension is a two-byte list length, a one-byte name type, a two-byte name length and
    // the name. For "vpn01" the list length is 1 + 2 + 5 = 8. It must equal the number of bytes
    // that follow, whereas the name may be shorter than what is left: in "name shorter than the
    // rest" the final 'x' is ignored. A list size of 0 passes the size check and then fails for
    // lack of a type byte.
    const struct {
        const char* name;
        std::vector<unsigned char> ext;
        std::string result_or_error;
        bool ok;
    } cases[] = {
        {"host name", bytes({0, 8, 0, 0, 5, 'v', 'p', 'n', '0', '1'}), "vpn01", true},
        {"empty name", bytes({0, 3, 0, 0, 0}), "", true},
        {"second name ignored", bytes({0, 9, 0, 0, 1, 'a', 0, 0, 2, 'b', 'c'}), "a", true},
        {"name shorter than the rest", bytes({0, 5, 0, 0, 1, 'a', 'x'}), "a", true},
        {"length 0", bytes({}), buf_err, false},
        {"length 1", bytes({0}), buf_err, false},
        {"list size mismatch", bytes({0, 9, 0, 0, 5, 'v', 'p', 'n', '0', '1'}), "bad name list size", false},
        {"list size zero", bytes({0, 0}), buf_err, false},
        {"name type", bytes({0, 3, 1, 0, 0}), "expecting TLSEXT_NAMETYPE_host_name", false},
        {"length 3", bytes({0, 1, 0}), buf_err, false},
        {"length 4", bytes({0, 2, 0, 0}), buf_err, false},
        {"name size", bytes({0, 5, 0, 0, 3, 'a', 'b'}), "bad name size", false},
        {"control char", bytes({0, 5, 0, 0, 2, 'a', 0x1b}), "invalid UTF-8", false},
        {"NUL", bytes({0, 5, 0, 0, 2, 'a', 0}), "invalid UTF-8", false},
        {"broken UTF-8", bytes({0, 5, 0, 0, 2, 0xc3, 0x28}), "invalid UTF-8", false},
        {"UTF-8", bytes({0, 6, 0, 0, 3, 'x', 0xc3, 0xa9}), "x\xc3\xa9", true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        try {
            // Returning and throwing are both legal outcomes here, so each branch checks that it
            // was the expected one.
            const std::string name = OpenSSLContext::parse_sni_extension(tc.ext.data(), tc.ext.size());
            EXPECT_TRUE(tc.ok);
            EXPECT_EQ(name, tc.result_or_error);
        } catch (const std::exception& e) {
            EXPECT_FALSE(tc.ok);
            EXPECT_EQ(e.what(), tc.result_or_error);
        }
    }

    // 1024 characters pass, 1025 do not.
    for (std::size_t n : {1024u, 1025u}) {
        // Begins with a zeroed five-byte header whose lengths are filled in afterwards. For n =
        // 1024 the list length is 1027, giving bytes 4 and 3, and the name length gives 4 and 0.
        // The type byte at index 2 stays 0.
        std::vector<unsigned char> ext = bytes({0, 0, 0, 0, 0});
        ext.insert(ext.end(), n, 'a');
        ext[0] = static_cast<unsigned char>((n + 3) >> 8);
        ext[1] = static_cast<unsigned char>(n + 3);
        ext[3] = static_cast<unsigned char>(n >> 8);
        ext[4] = static_cast<unsigned char>(n);
        // A name that is too long is reported with the same text as one with bad characters.
        if (n == 1024)
            EXPECT_EQ(OpenSSLContext::parse_sni_extension(ext.data(), ext.size()).size(), n);
        else
            test::expect_what<Exception>([&] { OpenSSLContext::parse_sni_extension(ext.data(), ext.size()); },
                                         "invalid UTF-8");
    }
}

// Built while the TLS logger is off, so that no info callback adds state lines to a captured log.
OpenSSLContext::Ptr build_quiet(const Config::Ptr& c)
{
    const int saved = SSLFactoryAPI::log_.level();
    SSLFactoryAPI::log_.set_level(0);
    auto ctx = build(c);
    SSLFactoryAPI::log_.set_level(saved);
    return ctx;
}

// Records what it was asked and then either throws throw_text, if that is set, or returns an empty
// factory pointer, which the callback treats as an unknown name. The recording comes before the
// throw, so a failing call leaves its trace as well.
struct FakeSni : SNI::HandlerBase {
    RCPtr<SSLFactoryAPI> sni_hello(const std::string& name, std::unique_ptr<SNI::Metadata>&,
                                   RCPtr<SSLConfigAPI> config) override
    {
        names.push_back(name);
        seen_config = config.get();
        if (!throw_text.empty())
            throw Exception(throw_text);
        return {};
    }
    std::vector<std::string> names;
    SSLConfigAPI* seen_config = nullptr;
    std::string throw_text;
};

// The ClientHello record a client sends for `host` (none when empty).
std::vector<unsigned char> client_hello(const std::string& host)
{
    // Uses a plain library context, so the hello does not depend on the client configuration under
    // test and adds nothing to the captured log.
    OpenSSLPtr<SSL_CTX, SSL_CTX_free> cctx(SSL_CTX_new(TLS_client_method()));
    SSLPtr cl(SSL_new(cctx.get()));
    if (!host.empty())
        SSL_set_tlsext_host_name(cl.get(), host.c_str());
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(cl.get(), in, out);
    // Stops after writing the hello, since the read BIO is empty. What lies in out is then the
    // complete first message.
    SSL_connect(cl.get());
    std::vector<unsigned char> hello(static_cast<std::size_t>(BIO_pending(out)));
    BIO_read(out, hello.data(), static_cast<int>(hello.size()));
    return hello;
}

// Feeds `hello` to a new server session of `ctx`; returns the alert it sent (-1 when none).
int server_alert_for(const OpenSSLContext::Ptr& ctx, const std::vector<unsigned char>& hello)
{
    SSLPtr s = server_session(ctx);
    // The BIO reads the vector's memory in place without copying, so hello must outlive the
    // session. It does, as s ends with this function.
    BIO* in = BIO_new_mem_buf(hello.data(), static_cast<int>(hello.size()));
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(s.get(), in, out);
    SSL_do_handshake(s.get());
    ERR_clear_error();
    // An unencrypted alert record is seven bytes: type, two of version, two of length, then level
    // and description. The description is therefore at index 6. A server that accepts the hello
    // writes a handshake record first, whose type differs, and the result is -1.
    unsigned char rec[7] = {};
    if (BIO_read(out, rec, sizeof(rec)) == 7 && rec[0] == SSL3_RT_ALERT)
        return rec[6];
    return -1;
}

TEST(ClientHelloCallback, MalformedServerNameAbortsWithInternalError)
{
    InitProcess::Init init;  // registers the ex-data slots the callbacks read
    // The configuration is given just the address of the handler, so the handler is declared first
    // and is destroyed after the context.
    FakeSni sni;
    auto c = server_config();
    c->set_sni_handler(&sni);
    auto ctx = build_quiet(c);

    std::vector<unsigned char> hello = client_hello("vpn01");
    const auto it = std::search(hello.begin(), hello.end(), std::begin("vpn01"), std::end("vpn01") - 1);
    ASSERT_NE(it, hello.end());
    // The five bytes before the name are 00 08, 00 and 00 05, so this turns the list length 8 into
    // 9 while 8 bytes follow. The extension's outer length is untouched, so the hello can still be
    // taken apart up to this point.
    ++*(it - 4);  // low byte of the server_name list length

    LogCapture log;
    EXPECT_EQ(server_alert_for(ctx, hello), SSL_AD_INTERNAL_ERROR);
    // The name in the log line is blank because parsing failed before there was one. For the same
    // reason the handler is not asked.
    EXPECT_EQ(log.lines, std::vector<std::string>{"SNI exception in OpenSSLContext, SNI= : bad name list size\n"});
    EXPECT_TRUE(sni.names.empty());
}

TEST(ClientHelloCallback, HandlerOutcomesDecideTheAlert)
{
    InitProcess::Init init;  // registers the ex-data slots the callbacks read
    FakeSni sni;
    auto c = server_config();
    c->set_sni_handler(&sni);
    auto ctx = build_quiet(c);
    LogCapture log;

    // Unknown name: unrecognized_name, nothing logged.
    EXPECT_EQ(server_alert_for(ctx, client_hello("vpn01")), SSL_AD_UNRECOGNIZED_NAME);
    EXPECT_EQ(sni.names, std::vector<std::string>{"vpn01"});
    EXPECT_EQ(sni.seen_config, c.get());
    EXPECT_TRUE(log.lines.empty());

    // A throwing handler: its text is logged and the hello refused with internal_error.
    sni.throw_text = "boom";
    EXPECT_EQ(server_alert_for(ctx, client_hello("vpn02")), SSL_AD_INTERNAL_ERROR);
    EXPECT_EQ(log.lines, std::vector<std::string>{"SNI HANDLER ERROR: boom\n"});

    // No server_name: the handler is not asked and the handshake goes on (no alert yet).
    sni.names.clear();
    EXPECT_EQ(server_alert_for(ctx, client_hello("")), -1);
    EXPECT_TRUE(sni.names.empty());
}

TEST(TicketKeyCallback, CreatesAndLooksUpKeysThroughTheProvider)
{
    InitProcess::Init init;  // registers the ex-data slots the callbacks read
    FakeTickets tickets;
    auto c = server_config();
    c->set_session_ticket_handler(&tickets);
    auto ctx = build(c);
    // Setting a ticket handler is what enables tickets on a server.
    EXPECT_FALSE(SSL_CTX_get_options(ctx->raw_ctx()) & SSL_OP_NO_TICKET);
    SSLPtr s = server_session(ctx);

    OpenSSLPtr<EVP_MAC, EVP_MAC_free> hmac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    // Fixes the session and puts the arguments in a handier order. An enc of 1 asks for a key for
    // a new ticket, and 0 asks for the key of a ticket that was received.
    auto run = [&](int enc, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cctx, EVP_MAC_CTX* mctx) {
        return OpenSSLContext::tls_ticket_key_callback(s.get(), name, iv, cctx, mctx, enc);
    };

    // Creating a ticket key: name copied out, fresh IV, AES-256-CBC and HMAC-SHA256 keyed.
    {
        unsigned char name[16] = {}, iv[EVP_MAX_IV_LENGTH] = {}, zero_iv[EVP_MAX_IV_LENGTH] = {};
        OpenSSLPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> cctx(EVP_CIPHER_CTX_new());
        // The MAC context has neither a key nor a digest yet, so the results below can match only
        // if the callback supplied both.
        OpenSSLPtr<EVP_MAC_CTX, EVP_MAC_CTX_free> mctx(EVP_MAC_CTX_new(hmac.get()));
        ASSERT_EQ(run(1, name, iv, cctx.get(), mctx.get()), 1);
        EXPECT_EQ(std::vector<unsigned char>(name, name + 16), std::vector<unsigned char>(16, 0x11));
        EXPECT_NE(std::memcmp(iv, zero_iv, 16), 0);
        EXPECT_EQ(EVP_CIPHER_CTX_is_encrypting(cctx.get()), 1);

        const unsigned char block[16] = {'t', 'i', 'c', 'k', 'e', 't'};
        unsigned char got[32], want[32];
        int n = 0;
        // One full block comes out of the update call at once, so no final call is needed and
        // padding plays no part.
        ASSERT_EQ(EVP_EncryptUpdate(cctx.get(), got, &n, block, 16), 1);
        OpenSSLPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> ref(EVP_CIPHER_CTX_new());
        const std::vector<unsigned char> cipher_key(32, 0x22), mac_key(16, 0x33);
        // Encrypts with the IV that the callback returned. Equal output therefore shows that this
        // IV was really used, besides confirming the cipher and the key.
        EVP_EncryptInit_ex(ref.get(), EVP_aes_256_cbc(), nullptr, cipher_key.data(), iv);
        EVP_EncryptUpdate(ref.get(), want, &n, block, 16);
        EXPECT_EQ(std::memcmp(got, want, 16), 0);

        unsigned char mac[32], want_mac[32];
        std::size_t mac_len = 0;
        EVP_MAC_update(mctx.get(), block, sizeof(block));
        ASSERT_EQ(EVP_MAC_final(mctx.get(), mac, &mac_len, sizeof(mac)), 1);
        ASSERT_NE(EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, mac_key.data(), mac_key.size(), block,
                            sizeof(block), want_mac, sizeof(want_mac), &mac_len),
                  nullptr);
        EXPECT_EQ(std::memcmp(mac, want_mac, 32), 0);
    }

    // A new ticket needs an available key, so an expiring one gives 0, meaning no ticket. For a
    // received ticket an expiring key still works, and 2 asks OpenSSL to accept the ticket and
    // issue a fresh one. Statuses outside the enumeration give -1, an error.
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
        tickets.create_result = tickets.lookup_result = tc.provider_result;
        unsigned char name[16], iv[EVP_MAX_IV_LENGTH] = {};
        // Sixteen different bytes, so a shifted or shortened copy of the name would be noticed.
        for (int i = 0; i < 16; ++i)
            name[i] = static_cast<unsigned char>(i);
        OpenSSLPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> cctx(EVP_CIPHER_CTX_new());
        OpenSSLPtr<EVP_MAC_CTX, EVP_MAC_CTX_free> mctx(EVP_MAC_CTX_new(hmac.get()));
        EXPECT_EQ(run(tc.enc, name, iv, cctx.get(), mctx.get()), tc.callback_result);
        if (!tc.enc) {
            EXPECT_EQ(std::memcmp(tickets.seen.value, name, 16), 0);
            // The cipher context is looked at only when a key was accepted, since a refused lookup
            // need not have set it up.
            if (tc.callback_result > 0) {
                EXPECT_EQ(EVP_CIPHER_CTX_is_encrypting(cctx.get()), 0);
            }
        }
    }

    // Without a context in the session, or without a provider in its configuration: -1.
    unsigned char name[16] = {}, iv[EVP_MAX_IV_LENGTH] = {};
    OpenSSLPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> cctx(EVP_CIPHER_CTX_new());
    OpenSSLPtr<EVP_MAC_CTX, EVP_MAC_CTX_free> mctx(EVP_MAC_CTX_new(hmac.get()));
    // Made with SSL_new alone, so its ex-data slot is empty and the callback cannot find a
    // context.
    SSLPtr orphan(SSL_new(ctx->raw_ctx()));
    EXPECT_EQ(OpenSSLContext::tls_ticket_key_callback(orphan.get(), name, iv, cctx.get(), mctx.get(), 1), -1);
    auto plain = build(server_config());
    SSLPtr no_provider = server_session(plain);
    EXPECT_EQ(OpenSSLContext::tls_ticket_key_callback(no_provider.get(), name, iv, cctx.get(), mctx.get(), 1), -1);
}

// Runs both handshakes over a BIO pair until both finish.
bool handshake(SSL* client, SSL* server)
{
    BIO *a = nullptr, *b = nullptr;
    // A size of 0 selects OpenSSL's default buffer size for that side.
    BIO_new_bio_pair(&a, 0, &b, 0);
    // Using one BIO for reading and writing hands over a single reference, so each session frees
    // its own half of the pair.
    SSL_set_bio(client, a, a);
    SSL_set_bio(server, b, b);
    // Only the client's role is set here. The server session must already be in the accept state,
    // as server_session leaves it.
    SSL_set_connect_state(client);
    // A call goes on until it needs data from the other side, so the two take turns, the client
    // first. Once a side is done its call keeps returning 1. The limit turns a stalled or failed
    // handshake into false and not into an endless loop.
    for (int i = 0; i < 20; ++i) {
        const int rc = SSL_do_handshake(client);
        const int rs = SSL_do_handshake(server);
        if (rc == 1 && rs == 1)
            return true;
    }
    return false;
}

TEST(TicketKeyCallback, TicketsIssuedByTheProviderResumeASession)
{
    InitProcess::Init init;  // registers the ex-data slots the callbacks read
    FakeTickets tickets;
    // The client in this test has no certificate, so the server must not ask for one.
    auto c = server_config(SSLConst::NO_VERIFY_PEER);
    c->set_session_ticket_handler(&tickets);
    auto ctx = build(c);

    OpenSSLPtr<SSL_CTX, SSL_CTX_free> cctx(SSL_CTX_new(TLS_client_method()));
    // In TLS 1.2 the ticket is sent within the handshake. In TLS 1.3 it comes afterwards and a
    // server issues two by default, so the count of one and reading the session straight after the
    // handshake would not hold.
    SSL_CTX_set_max_proto_version(cctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(cctx.get(), SSL_VERIFY_NONE, nullptr);

    SSLPtr c1(SSL_new(cctx.get()));
    SSLPtr s1 = server_session(ctx);
    ASSERT_TRUE(handshake(c1.get(), s1.get()));
    EXPECT_EQ(tickets.creates, 1);
    // Takes a reference of its own, so the session stays valid independently of c1 and is released
    // by the smart pointer.
    OpenSSLPtr<SSL_SESSION, SSL_SESSION_free> session(SSL_get1_session(c1.get()));
    ASSERT_TRUE(session);
    ASSERT_EQ(SSL_SESSION_has_ticket(session.get()), 1);

    SSLPtr c2(SSL_new(cctx.get()));
    // Has to come before the handshake, because the ticket is offered in the ClientHello.
    SSL_set_session(c2.get(), session.get());
    SSLPtr s2 = server_session(ctx);
    ASSERT_TRUE(handshake(c2.get(), s2.get()));
    EXPECT_EQ(SSL_session_reused(c2.get()), 1);
    EXPECT_EQ(tickets.lookups, 1);
    // The name arriving at the lookup is the one the provider gave out on creation, which shows
    // that it travelled inside the ticket.
    EXPECT_EQ(std::vector<unsigned char>(tickets.seen.value, tickets.seen.value + 16),
              std::vector<unsigned char>(16, 0x11));
}

TEST(OpenSSLContext, ExternalKeySignsTheClientHandshake)
{
    InitProcess::Init init;  // registers the ex-data slots the callbacks read
    test::PKeyPtr key = test::load_key("pki/client.key");
    // The key, the signer and then the context are declared in this order, so the objects used for
    // signing are destroyed after the context that calls on them.
    test::KeySigner signer(key.get());
    Config::Ptr c(new Config());
    c->load_ca(read_data("pki/ca.crt"), true);
    c->load_cert(read_data("pki/client.crt"));
    c->set_external_pki_callback(&signer, "my-alias");
    c->set_frame(Frame::Ptr(new Frame()));
    auto ctx = build(c);  // no private key needed
    // The context holds a key object although no private key was loaded: the one standing for the
    // external signer.
    EXPECT_NE(SSL_CTX_get0_privatekey(ctx->raw_ctx()), nullptr);

    auto server = test::tls_context(test::tls_server_config());
    test::TlsSide cl(ctx->ssl());
    test::TlsSide sv(server->ssl());
    ASSERT_EQ(test::tls_handshake(cl, sv), "");
    // Together with the finished handshake, a recorded request shows that the signature came from
    // the callback. The alias must reach it unchanged.
    ASSERT_FALSE(signer.requests.empty());
    EXPECT_EQ(signer.requests[0].alias, "my-alias");
    // Looks from the server's side: the client certificate was received and accepted, and its
    // common name is the one in client.crt.
    ASSERT_TRUE(sv.ssl->auth_cert());
    EXPECT_EQ(sv.ssl->auth_cert()->cn, "client1");
}

}  // namespace
}  // namespace corvane
