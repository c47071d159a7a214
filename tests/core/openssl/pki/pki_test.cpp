#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>

#include "core/corvane/openssl/pki/cert_crl_list.hpp"
#include "core/corvane/openssl/pki/pkey.hpp"
#include "core/corvane/openssl/pki/x509_store.hpp"
#include "core/corvane/openssl/util/openssl_exception.hpp"
#include "tests/support/data_files.hpp"

namespace corvane {
namespace {

using test::read_data;

std::string parse_error_of(const std::string& text, bool with_crls = true)
{
    CertCRLList list;
    try {
        CertCRLList::from_string(text, "ca", &list.certs, with_crls ? &list.crls : nullptr);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no throw)";
}

TEST(CertCRLList, SplitsCertsAndCRLsInOrderIgnoringComments)
{
    const std::string text = "# our roots\n" + read_data("pki/ca.crt") + "some comment\n" + read_data("pki/crl.pem") +
                             "; another\n" + read_data("pki/sub-ca.crt");
    CertCRLList list(text, "ca");
    ASSERT_EQ(list.certs.size(), 2u);
    ASSERT_EQ(list.crls.size(), 1u);
    EXPECT_EQ(list.certs[0].render_pem(), read_data("pki/ca.crt"));
    EXPECT_EQ(list.certs[1].render_pem(), read_data("pki/sub-ca.crt"));
    EXPECT_EQ(list.crls.render_pem(), read_data("pki/crl.pem"));
    EXPECT_EQ(list.certs.render_pem(), read_data("pki/ca.crt") + read_data("pki/sub-ca.crt"));
}

TEST(CertCRLList, RecognisesIndentedMarkersAndCrLf)
{
    std::string text;
    std::istringstream in(read_data("pki/ca.crt"));
    for (std::string line; std::getline(in, line);)
        text += "   " + line + " \r\n";
    CertCRLList list(text, "ca");
    ASSERT_EQ(list.certs.size(), 1u);
    EXPECT_EQ(list.certs[0].render_pem(), read_data("pki/ca.crt"));
}

TEST(CertCRLList, ErrorTexts)
{
    const std::string ca = read_data("pki/ca.crt");
    std::string corrupt = ca;
    corrupt[100] = corrupt[100] == 'A' ? 'B' : 'A';
    corrupt.insert(90, "!!!!");
    const auto ca_lines = std::count(ca.begin(), ca.end(), '\n');

    EXPECT_EQ(parse_error_of("x\n" + read_data("pki/crl.pem"), false),
              "parse_cert_crl_error: ca:2 : not expecting a CRL");
    EXPECT_EQ(parse_error_of(ca.substr(0, 200)),
              "parse_cert_crl_error: ca : CERT/CRL content ended unexpectedly without END marker");

    const std::string err = parse_error_of("\n" + corrupt);
    const std::string prefix = "parse_cert_crl_error: ca:" + std::to_string(ca_lines + 1) +
                               " : error parsing CERT: X509::parse_pem: error in ca:";
    EXPECT_EQ(err.substr(0, prefix.size()), prefix) << err;
    EXPECT_GT(err.size(), prefix.size());  // the OpenSSL queue text follows
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(CertCRLList, EarlierItemsStayWhenALaterOneFails)
{
    CertCRLList list;
    EXPECT_THROW(CertCRLList::from_string(read_data("pki/ca.crt") + "-----BEGIN CERTIFICATE-----\n", "ca",
                                          &list.certs, &list.crls),
                 CertCRLList::parse_cert_crl_error);
    EXPECT_EQ(list.certs.size(), 1u);

    // A certificate that fails to parse leaves no empty holder behind.
    std::string corrupt = read_data("pki/sub-ca.crt");
    corrupt.insert(90, "!!!!");
    EXPECT_THROW(CertCRLList::from_string(corrupt, "ca", &list.certs, &list.crls), CertCRLList::parse_cert_crl_error);
    ASSERT_EQ(list.certs.size(), 1u);
    EXPECT_TRUE(list.certs[0].defined());
    EXPECT_NO_THROW(OpenSSLPKI::X509Store store(list));
}

TEST(PKey, PasswordHandling)
{
    struct Case {
        const char* name;
        const char* file;
        const char* password;
        bool ok;
    };
    const Case cases[] = {
        {"pkcs8 right", "pki/client-enc.key", "testpass", true},
        {"pkcs8 wrong", "pki/client-enc.key", "nope", false},
        {"pkcs8 missing", "pki/client-enc.key", "", false},
        {"traditional right", "pki/client-enc-trad.key", "testpass", true},
        {"traditional wrong", "pki/client-enc-trad.key", "nope", false},
        {"traditional missing", "pki/client-enc-trad.key", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string enc = read_data(c.file);
        OpenSSLPKI::PKey key;
        key.set_private_key_password(c.password);
        if (c.ok) {
            key.parse_pem(enc, "key", nullptr);
            EXPECT_TRUE(key.defined());
            continue;
        }
        try {
            key.parse_pem(enc, "key", nullptr);
            ADD_FAILURE() << "no throw";
        } catch (const OpenSSLException& e) {
            EXPECT_EQ(e.code(), Error::PEM_PASSWORD_FAIL) << e.what();
            EXPECT_TRUE(e.fatal());
            EXPECT_EQ(std::string(e.what()).rfind("PKey::parse_pem: error in key:", 0), 0u) << e.what();
        }
        EXPECT_FALSE(key.defined());
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

TEST(PKey, RendersUnencryptedAndKeepsOldKeyOnFailure)
{
    OpenSSLPKI::PKey key(read_data("pki/client.key"), "key", nullptr);
    const std::string pem = key.render_pem();
    EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    EXPECT_THROW(key.parse_pem("garbage", "key", nullptr), OpenSSLException);
    EXPECT_EQ(key.render_pem(), pem);
    EXPECT_EQ(OpenSSLPKI::PKey().render_pem(), "");
}

TEST(PKey, PasswordCallbackFillsAndTerminates)
{
    OpenSSLPKI::PKey key;
    key.set_private_key_password("secret");
    char buf[16];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(OpenSSLPKI::PKey::pem_password_callback(buf, sizeof buf, 0, &key), 6);
    EXPECT_STREQ(buf, "secret");
    EXPECT_EQ(buf[15], '\0');
    char small[4];
    EXPECT_EQ(OpenSSLPKI::PKey::pem_password_callback(small, sizeof small, 0, &key), 3);
    EXPECT_STREQ(small, "sec");
    EXPECT_EQ(OpenSSLPKI::PKey::pem_password_callback(nullptr, 16, 0, &key), 0);
}

TEST(PkiHolders, RoundTripAndEmptyRender)
{
    OpenSSLPKI::DH dh(read_data("pki/dh.pem"));
    EXPECT_EQ(dh.render_pem(), read_data("pki/dh.pem"));
    OpenSSLPKI::CRL crl(read_data("pki/crl.pem"));
    OpenSSLPKI::CRL copy = crl;
    EXPECT_EQ(copy.render_pem(), read_data("pki/crl.pem"));
    EXPECT_EQ(OpenSSLPKI::X509().render_pem(), "");
    EXPECT_EQ(OpenSSLPKI::CRL().render_pem(), "");
    EXPECT_EQ(OpenSSLPKI::DH().render_pem(), "");

    struct Case {
        const char* name;
        std::function<void()> parse;
        const char* prefix;
    };
    const Case cases[] = {
        {"x509", [] { OpenSSLPKI::X509("junk", "cert"); }, "X509::parse_pem: error in cert:"},
        {"crl", [] { OpenSSLPKI::CRL("junk"); }, "CRL::parse_pem"},
        {"dh", [] { OpenSSLPKI::DH("junk"); }, "DH::parse_pem"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.parse();
            ADD_FAILURE() << "no throw";
        } catch (const OpenSSLException& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << e.what();
        }
    }
}

TEST(X509Store, CrlFlagsOnlyWithCrls)
{
    CertCRLList without(read_data("pki/ca.crt"), "ca");
    OpenSSLPKI::X509Store a(without);
    EXPECT_EQ(X509_VERIFY_PARAM_get_flags(X509_STORE_get0_param(a.obj())) &
                  (X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL),
              0u);
    CertCRLList with(read_data("pki/ca.crt") + read_data("pki/crl.pem"), "ca");
    OpenSSLPKI::X509Store b(with);
    EXPECT_EQ(X509_VERIFY_PARAM_get_flags(X509_STORE_get0_param(b.obj())) &
                  (X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL),
              static_cast<unsigned long>(X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL));

    // The store really verifies against its CRL: the revoked certificate fails, the server passes.
    auto verify = [&](const char* file) {
        OpenSSLPKI::X509 cert(read_data(file), file);
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        X509_STORE_CTX_init(ctx, b.obj(), cert.obj(), nullptr);
        const int ok = X509_verify_cert(ctx);
        const int err = X509_STORE_CTX_get_error(ctx);
        X509_STORE_CTX_free(ctx);
        ERR_clear_error();
        return ok == 1 ? 0 : err;
    };
    EXPECT_EQ(verify("pki/server.crt"), 0);
    EXPECT_EQ(verify("pki/revoked.crt"), X509_V_ERR_CERT_REVOKED);
}

TEST(OpenSSLException, DrainsQueueKeepsEightDescribesAll)
{
    for (int i = 0; i < 10; ++i)
        ERR_put_error(ERR_LIB_EVP, 0, 100 + i, __FILE__, __LINE__);
    OpenSSLException e("msg");
    EXPECT_EQ(e.len(), 8u);
    EXPECT_EQ(ERR_peek_error(), 0u);
    const std::string t = e.what();
    EXPECT_EQ(t.rfind("msg: ", 0), 0u);
    EXPECT_EQ(std::count(t.begin(), t.end(), '/'), 9) << t;  // nine " / " separators for ten codes
    EXPECT_EQ(e.code_word(), 0u);

    EXPECT_STREQ(OpenSSLException().what(), "OpenSSL");
    EXPECT_STREQ(OpenSSLException("only").what(), "only");
}

TEST(OpenSSLException, ReasonMapping)
{
    struct Case {
        const char* name;
        int lib;
        int reason;
        Error::Type want;
        const char* text_part;
    };
    const Case cases[] = {
        {"pem bad decrypt", ERR_LIB_PEM, 101, Error::PEM_PASSWORD_FAIL, ""},
        {"pem bad password read", ERR_LIB_PEM, 104, Error::PEM_PASSWORD_FAIL, ""},
        {"ssl verify failed", ERR_LIB_SSL, 134, Error::CERT_VERIFY_FAIL, ""},
        {"ssl unsupported protocol", ERR_LIB_SSL, 258, Error::TLS_VERSION_MIN, ""},
        {"ssl ca md too weak", ERR_LIB_SSL, 398, Error::SSL_CA_MD_TOO_WEAK, ""},
        {"alert unknown ca", ERR_LIB_SSL, 1048, Error::TLS_ALERT_UNKNOWN_CA, "[unknown CA]"},
        {"alert cert required", ERR_LIB_SSL, 1116, Error::TLS_ALERT_CERTIFICATE_REQUIRED, ""},
        {"other alert", ERR_LIB_SSL, 1020, Error::TLS_ALERT_MISC, "[bad record mac]"},
        {"same reason other library", ERR_LIB_EVP, 101, Error::SUCCESS, ""},
        {"ssl reason 104 is not a password", ERR_LIB_SSL, 104, Error::SUCCESS, ""},
        {"provider bad decrypt", ERR_LIB_PROV, 100, Error::PEM_PASSWORD_FAIL, ""},
        {"system ECONNRESET", ERR_LIB_SYS, 104, Error::SUCCESS, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ERR_put_error(c.lib, 0, c.reason, __FILE__, __LINE__);
        OpenSSLException e("x");
        EXPECT_EQ(e.code(), c.want) << e.what();
        EXPECT_EQ(e.fatal(), c.want != Error::SUCCESS);
        EXPECT_NE(std::string(e.what()).find(c.text_part), std::string::npos) << e.what();
    }

    // A later mapped reason replaces an earlier one.
    ERR_put_error(ERR_LIB_SSL, 0, 134, __FILE__, __LINE__);
    ERR_put_error(ERR_LIB_SSL, 0, 1048, __FILE__, __LINE__);
    EXPECT_EQ(OpenSSLException("x").code(), Error::TLS_ALERT_UNKNOWN_CA);
}

}  // namespace
}  // namespace corvane
