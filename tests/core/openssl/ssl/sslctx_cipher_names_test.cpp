// The cipher lists a context takes from the certificate profile and tls-cipher, and the mapping of IANA
// cipher-suite names to the library's names.

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/core/openssl/ssl/sslctx_test_util.hpp"
#include "tests/support/log_capture.hpp"

namespace corvane {
namespace {

using test::client_config;
using test::LogCapture;
using test::tls_context;

// The context's names in preference order, so comparing two results checks the order as well as
// the content.
std::vector<std::string> cipher_names(SSL_CTX* ctx)
{
    std::vector<std::string> names;
    STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i)
        names.emplace_back(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i)));
    return names;
}

// Lets the library expand `list` on a plain context. The expected values are therefore cipher
// strings rather than spelled-out suites, and stay right when the library's own set of suites
// differs.
std::vector<std::string> reference_cipher_names(const std::string& list)
{
    OpenSSLPtr<SSL_CTX, SSL_CTX_free> ref(SSL_CTX_new(TLS_client_method()));
    EXPECT_EQ(SSL_CTX_set_cipher_list(ref.get(), list.c_str()), 1);
    return cipher_names(ref.get());
}

TEST(OpenSSLContext, CipherListFromProfileAndTlsCipher)
{
    const std::string def(OpenSSLContext::DEFAULT_CIPHER_LIST);
    // Pins the length, so an edit to the default list has to be made here too.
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
        // The SUITEB profile raises the security level so far that the 2048-bit RSA client
        // certificate is refused; without a local certificate each profile in the table can build.
        c->set_local_cert_enabled(false);
        c->set_tls_cert_profile(static_cast<TLSCertProfile::Type>(tc.profile));
        c->set_tls_cipher_list(tc.tls_cipher);
        auto ctx = tls_context(c);
        EXPECT_EQ(cipher_names(ctx->raw_ctx()), reference_cipher_names(tc.expected));
    }
    // The SHA-1 exclusion is visible: the default list has SHA-1 suites, the preferred one none.
    const auto with_sha1 = reference_cipher_names(def);
    const auto without = reference_cipher_names(def + ":!SHA1");
    // Keeps the table above meaningful: if the exclusion removed nothing, the rows with and
    // without it would expect the same suites.
    EXPECT_NE(std::find(with_sha1.begin(), with_sha1.end(), "ECDHE-RSA-AES128-SHA"), with_sha1.end());
    EXPECT_EQ(std::find(without.begin(), without.end(), "ECDHE-RSA-AES128-SHA"), without.end());

    auto c = client_config();
    c->set_tls_ciphersuite_list("TLS_CHACHA20_POLY1305_SHA256");
    auto ctx = tls_context(c);
    const auto names = cipher_names(ctx->raw_ctx());
    // The library lists TLS 1.3 suites ahead of the older ones, and only their names begin with
    // TLS_. A count of one shows that the configured suite replaced the library's default set
    // instead of joining it.
    EXPECT_EQ(names.front(), "TLS_CHACHA20_POLY1305_SHA256");
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.rfind("TLS_", 0) == 0; }), 1);
}

TEST(CipherNames, MapsIanaNamesAndWarnsAboutLibraryNames)
{
    LogCapture log;
    // Three kinds of entry in one list: a library name is kept but warned about, an IANA name is
    // translated, and an unknown name passes through in silence. Hence one log line for three
    // entries.
    EXPECT_EQ(OpenSSLContext::map_cipher_names("AES128-SHA:TLS-RSA-WITH-AES-256-CBC-SHA:FOO"), "AES128-SHA:AES256-SHA:FOO");
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0],
              "OpenSSLContext: Deprecated cipher suite name 'AES128-SHA' please use IANA name ' "
              "TLS-RSA-WITH-AES-128-CBC-SHA'\n");

    log.lines.clear();
    // Leading and trailing colons are dropped, while an empty entry in the middle stays. An
    // operator such as + makes the entry differ from the table's name, so it is left as it is.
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
    // Taken as the first row, so that first[i] walks the whole table. A row placed ahead of it
    // would push the last index past the end.
    const auto* first = OpenSSLContext::find_cipher_name("ADH-SEED-SHA");
    ASSERT_NE(first, nullptr);
    for (std::size_t i = 0; i < OpenSSLContext::cipher_name_count(); ++i) {
        const auto& row = first[i];
        // Compares addresses, not text: if two rows shared a name, the lookup could return only
        // one of them and the other row would fail here.
        EXPECT_EQ(OpenSSLContext::find_cipher_name(row.openssl_name), &row) << row.openssl_name;
        EXPECT_EQ(OpenSSLContext::find_cipher_name(row.iana_name), &row) << row.iana_name;
    }
    EXPECT_STREQ(first[123].openssl_name, "SRP-RSA-AES-256-CBC-SHA");
}

}  // namespace
}  // namespace corvane
