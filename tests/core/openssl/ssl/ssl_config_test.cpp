#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "core/corvane/openssl/ssl/ssl_config.hpp"
#include "core/corvane/openssl/util/openssl_exception.hpp"
#include "tests/support/data_files.hpp"
#include "tests/support/expect_what.hpp"

namespace corvane {
namespace {

using Config = OpenSSLContext::Config;
using test::expect_what;
using test::read_data;

Config::Ptr make_config()
{
    return Config::Ptr(new Config());
}

TEST(SSLConfig, DefaultsMatchTheDocumentedValues)
{
    auto c = make_config();
    EXPECT_EQ(c->mode, SSLConfigAPI::CLIENT);
    EXPECT_EQ(c->tls_version_min, TLSVersion::V1_2);
    EXPECT_EQ(c->tls_version_max, TLSVersion::UNDEF);
    EXPECT_EQ(c->tls_cert_profile, TLSCertProfile::UNDEF);
    EXPECT_TRUE(c->local_cert_enabled);
    EXPECT_FALSE(c->client_session_tickets);
    EXPECT_EQ(c->flags, 0u);
    EXPECT_EQ(c->lib_ctx_flags, 0u);
    EXPECT_FALSE(c->lib_ctx);
    EXPECT_EQ(c->private_key_type(), SSLConfigAPI::PK_NONE);
}

TEST(SSLConfig, LibContextsAreSharedPerFlagsAndKeptAfterTheLastHolder)
{
    std::weak_ptr<Config::LibContext> first;
    {
        auto a = make_config();
        auto b = make_config();
        a->ensure_lib_context();
        b->ensure_lib_context();
        ASSERT_TRUE(a->lib_ctx);
        EXPECT_EQ(a->lib_ctx, b->lib_ctx);
        EXPECT_EQ(a->lib_ctx->provider_count(), 0u);
        first = a->lib_ctx;

        // A second call keeps the context already held.
        const auto held = a->lib_ctx;
        a->ensure_lib_context();
        EXPECT_EQ(a->lib_ctx, held);

        auto legacy = make_config();
        legacy->enable_legacy_algorithms(true);
        legacy->ensure_lib_context();
        EXPECT_NE(legacy->lib_ctx, a->lib_ctx);
        EXPECT_EQ(legacy->lib_ctx->provider_count(), 2u);
        EXPECT_EQ(OSSL_PROVIDER_available(legacy->lib_ctx_raw(), "legacy"), 1);
        EXPECT_EQ(OSSL_PROVIDER_available(legacy->lib_ctx_raw(), "default"), 1);
    }
    // Threads that used the context keep state of it until they end, so it outlives its last holder.
    ASSERT_FALSE(first.expired());
    auto c = make_config();
    c->ensure_lib_context();
    EXPECT_EQ(c->lib_ctx, first.lock());
}

TEST(SSLConfig, LegacySwitchSetsAndClearsBitZero)
{
    auto c = make_config();
    c->lib_ctx_flags = 0x8;
    c->enable_legacy_algorithms(true);
    EXPECT_EQ(c->lib_ctx_flags, 0x9);
    c->enable_legacy_algorithms(false);
    EXPECT_EQ(c->lib_ctx_flags, 0x8);
}

TEST(SSLConfig, TlsVersionMinOverride)
{
    const struct {
        TLSVersion::Type before;
        const char* text;
        TLSVersion::Type after;
    } cases[] = {
        {TLSVersion::V1_0, "tls_1_2", TLSVersion::V1_2}, {TLSVersion::V1_3, "tls_1_2", TLSVersion::V1_3},
        {TLSVersion::V1_2, "disabled", TLSVersion::UNDEF}, {TLSVersion::V1_1, "", TLSVersion::V1_1},
        {TLSVersion::V1_1, "default", TLSVersion::V1_1},   {TLSVersion::UNDEF, "tls_1_0", TLSVersion::V1_0},
        {TLSVersion::V1_2, "tls_1_3", TLSVersion::V1_3},   {TLSVersion::V1_2, "tls_1_1", TLSVersion::V1_2},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.text);
        auto c = make_config();
        c->set_tls_version_min(tc.before);
        c->set_tls_version_min_override(tc.text);
        EXPECT_EQ(c->tls_version_min, tc.after);
    }
    auto c = make_config();
    for (const char* bad : {"1.2", "TLS_1_2", "tls_1_4"}) {
        expect_what<option_error>([&] { c->set_tls_version_min_override(bad); },
                                  "ERR_INVALID_OPTION_CRYPTO: option_error: tls-version-min: unrecognized override string");
    }
    EXPECT_EQ(c->tls_version_min, TLSVersion::V1_2);
}

TEST(SSLConfig, TlsCertProfileOverride)
{
    const struct {
        TLSCertProfile::Type before;
        const char* text;
        TLSCertProfile::Type after;
    } cases[] = {
        {TLSCertProfile::UNDEF, "legacy-default", TLSCertProfile::LEGACY},
        {TLSCertProfile::PREFERRED, "legacy-default", TLSCertProfile::PREFERRED},
        {TLSCertProfile::PREFERRED, "legacy", TLSCertProfile::LEGACY},
        {TLSCertProfile::LEGACY, "suiteb", TLSCertProfile::SUITEB},
        {TLSCertProfile::UNDEF, "insecure-default", TLSCertProfile::INSECURE},
        {TLSCertProfile::UNDEF, "preferred-default", TLSCertProfile::PREFERRED},
        {TLSCertProfile::SUITEB, "insecure", TLSCertProfile::INSECURE},
        {TLSCertProfile::SUITEB, "", TLSCertProfile::SUITEB},
        {TLSCertProfile::INSECURE, "default", TLSCertProfile::INSECURE},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.text);
        auto c = make_config();
        c->set_tls_cert_profile(tc.before);
        c->set_tls_cert_profile_override(tc.text);
        EXPECT_EQ(c->tls_cert_profile, tc.after);
    }
    auto c = make_config();
    expect_what<option_error>([&] { c->set_tls_cert_profile_override("suiteb-default"); },
                              "ERR_INVALID_OPTION_CRYPTO: option_error: tls-cert-profile: unrecognized override string");
}

TEST(SSLConfig, RemoteCertTlsResetsKeyUsage)
{
    auto c = make_config();
    c->set_remote_cert_tls(RemoteCertTLS::SERVER);
    EXPECT_EQ(c->ku, std::vector<unsigned int>{0xffff});
    EXPECT_EQ(c->eku, "TLS Web Server Authentication");
    c->set_remote_cert_tls(RemoteCertTLS::CLIENT);
    EXPECT_EQ(c->ku, std::vector<unsigned int>{0xffff});
    EXPECT_EQ(c->eku, "TLS Web Client Authentication");
    c->ku = {0xa0, 0x08};
    c->set_remote_cert_tls(RemoteCertTLS::NONE);
    EXPECT_TRUE(c->ku.empty());
    EXPECT_TRUE(c->eku.empty());
}

TEST(SSLConfig, EmptyCipherAndGroupTextsKeepThePreviousOnes)
{
    auto c = make_config();
    c->set_tls_cipher_list("AES128-SHA");
    c->set_tls_ciphersuite_list("TLS_AES_128_GCM_SHA256");
    c->set_tls_groups("X25519");
    c->set_tls_cipher_list("");
    c->set_tls_ciphersuite_list("");
    c->set_tls_groups("");
    EXPECT_EQ(c->tls_cipher_list, "AES128-SHA");
    EXPECT_EQ(c->tls_ciphersuite_list, "TLS_AES_128_GCM_SHA256");
    EXPECT_EQ(c->tls_groups, "X25519");
}

TEST(SSLConfig, LoadsAndExtractsPkiMaterial)
{
    auto c = make_config();
    const std::string ca = read_data("pki/ca.crt");
    const std::string sub = read_data("pki/sub-ca.crt");
    const std::string crl = read_data("pki/crl.pem");
    c->load_ca(ca + crl, true);
    c->load_crl(sub);  // the CRL directive accepts certificates too
    EXPECT_EQ(c->ca.certs.size(), 2u);
    EXPECT_EQ(c->ca.crls.size(), 1u);
    EXPECT_EQ(c->extract_ca(), c->validate_cert(ca) + c->validate_cert(sub));
    EXPECT_EQ(c->extract_crl(), c->validate_crl(crl));

    EXPECT_EQ(c->extract_cert(), "");
    c->load_cert_and_extra_certs(read_data("pki/leaf-sub.crt"), sub + ca);
    EXPECT_EQ(c->extract_cert(), c->validate_cert(read_data("pki/leaf-sub.crt")));
    const auto extra = c->extract_extra_certs();
    ASSERT_EQ(extra.size(), 2u);
    EXPECT_EQ(extra[0], c->validate_cert(sub));
    EXPECT_EQ(extra[1], c->validate_cert(ca));

    // Certificates first, then CRLs, whatever the input order.
    EXPECT_EQ(c->validate_cert_list(crl + ca), c->validate_cert(ca) + c->validate_crl(crl));

    EXPECT_EQ(c->extract_dh(), "");
    c->load_dh(read_data("pki/dh.pem"));
    EXPECT_EQ(c->extract_dh(), c->validate_dh(read_data("pki/dh.pem")));
}

TEST(SSLConfig, ExtraCertsRefuseACrl)
{
    auto c = make_config();
    const std::string sub = read_data("pki/sub-ca.crt");
    const std::string extra = sub + read_data("pki/crl.pem");
    // The CRL's BEGIN line follows the certificate's lines.
    const auto crl_line = std::count(sub.begin(), sub.end(), '\n') + 1;
    expect_what<CertCRLList::parse_cert_crl_error>(
        [&] { c->load_cert_and_extra_certs(read_data("pki/client.crt"), extra); },
        "parse_cert_crl_error: extra-certs:" + std::to_string(crl_line) + " : not expecting a CRL");
    // The certificate was loaded before the extra text failed.
    EXPECT_TRUE(c->cert.defined());
}

TEST(SSLConfig, PrivateKeyTypeLengthAndPassword)
{
    const struct {
        const char* file;
        SSLConfigAPI::PKType type;
    } cases[] = {
        {"pki/client.key", SSLConfigAPI::PK_RSA},
        {"pki/client-ec.key", SSLConfigAPI::PK_EC},
        {"pki/client-ed25519.key", SSLConfigAPI::PK_UNKNOWN},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.file);
        auto c = make_config();
        c->load_private_key(read_data(tc.file));
        EXPECT_EQ(c->private_key_type(), tc.type);
        EXPECT_EQ(c->private_key_length(), static_cast<std::size_t>(i2d_PrivateKey(c->pkey.obj(), nullptr)) * 8);
        // The key lives in the configuration's library context.
        EXPECT_TRUE(c->lib_ctx);
    }

    auto c = make_config();
    c->set_private_key_password("testpass");
    c->load_private_key(read_data("pki/client-enc.key"));
    EXPECT_EQ(c->private_key_type(), SSLConfigAPI::PK_RSA);
    const SecretString plain = c->extract_private_key();
    EXPECT_EQ(std::string(plain.data(), plain.size()).rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);

    // validate uses an empty password whatever the configuration holds.
    try {
        c->validate_private_key(read_data("pki/client-enc.key"));
        ADD_FAILURE() << "no exception";
    } catch (const OpenSSLException& e) {
        EXPECT_EQ(e.code(), Error::PEM_PASSWORD_FAIL);
    }
    const SecretString validated = c->validate_private_key(read_data("pki/client.key"));
    EXPECT_EQ(validated, c->validate_private_key(std::string(plain.data(), plain.size())));
}

TEST(SSLConfig, WrongPasswordFailsAndKeepsNoKey)
{
    auto c = make_config();
    c->set_private_key_password("wrong");
    try {
        c->load_private_key(read_data("pki/client-enc.key"));
        ADD_FAILURE() << "no exception";
    } catch (const OpenSSLException& e) {
        EXPECT_EQ(e.code(), Error::PEM_PASSWORD_FAIL);
        EXPECT_EQ(std::string(e.what()).rfind("PKey::parse_pem: error in private key:", 0), 0u);
    }
    EXPECT_EQ(c->private_key_type(), SSLConfigAPI::PK_NONE);
    EXPECT_EQ(c->extract_private_key(), "");
}

TEST(SSLConfig, DebugLevelIsProcessWide)
{
    auto a = make_config();
    auto b = make_config();
    a->set_debug_level(0);
    EXPECT_EQ(SSLFactoryAPI::log_.level(), 0);
    b->set_debug_level(3);
    EXPECT_EQ(SSLFactoryAPI::log_.level(), 3);
    a->set_debug_level(SSLFactoryAPI::default_log_level);
}

}  // namespace
}  // namespace corvane
