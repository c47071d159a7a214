#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <cstring>

#include "core/corvane/init_process.hpp"
#include "core/corvane/openssl/xkey/xkey_external_pki.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/xkey_test_util.hpp"

namespace corvane {
namespace {

using namespace test;

struct SslCtxFree {
    void operator()(SSL_CTX* p) const noexcept { SSL_CTX_free(p); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// A TLS context keyed through an external key whose signer holds the real private key.
struct ExternalKeyed {
    ExternalKeyed(const std::string& key_fixture, X509Ptr cert_in = nullptr)
        : key(load_key(key_fixture)), signer(key.get()), cert(cert_in ? std::move(cert_in) : cert_for(key.get())),
          ctx(SSL_CTX_new(TLS_client_method()))
    {
        impl = XKeyExternalPKIImpl::create(ctx.get(), cert.get(), &signer, "my-alias");
    }
    ~ExternalKeyed() { ctx.reset(); }  // the usual order: the TLS context goes before its key object
    EVP_PKEY* external_key() const { return SSL_CTX_get0_privatekey(ctx.get()); }

    PKeyPtr key;
    KeySigner signer;
    X509Ptr cert;
    SslCtxPtr ctx;
    XKeyExternalPKIImpl::Ptr impl;
};

Bytes digest_sign(EVP_PKEY* key, const char* md, int padding, const Bytes& msg)
{
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    bool ok = EVP_DigestSignInit_ex(mctx, &pctx, md, nullptr, nullptr, key, nullptr) == 1;
    if (ok && padding)
        ok = EVP_PKEY_CTX_set_rsa_padding(pctx, padding) > 0;
    if (ok && padding == RSA_PKCS1_PSS_PADDING)
        ok = EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) > 0;
    std::size_t len = 0;
    ok = ok && EVP_DigestSign(mctx, nullptr, &len, msg.data(), msg.size()) == 1;
    Bytes sig(len);
    ok = ok && EVP_DigestSign(mctx, sig.data(), &len, msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(mctx);
    if (!ok)
        return {};
    sig.resize(len);
    return sig;
}

TEST(XKeyExternalPKI, DigestSignaturesVerifyWithTheDefaultProvider)
{
    InitProcess::Init init;  // as in a running client: the signing path encodes with its Base64 codecs
    struct Case {
        const char* key;
        const char* md;
        int padding;
        const char* algorithm;
        const char* hashalg;
        const char* saltlen;
    };
    const Case cases[] = {
        {"pki/client.key", "SHA256", RSA_PKCS1_PADDING, "RSA_PKCS1_PADDING", "SHA256", ""},
        {"pki/client-rsapss.key", "SHA384", RSA_PKCS1_PSS_PADDING, "RSA_PKCS1_PSS_PADDING", "SHA384", "digest"},
        {"pki/client-rsapss.key", "SHA2-256", RSA_PKCS1_PSS_PADDING, "RSA_PKCS1_PSS_PADDING", "SHA256", "digest"},
        {"pki/client-ec.key", "SHA256", 0, "ECDSA", "SHA256", ""},
        {"pki/client-ed25519.key", nullptr, 0, "ED25519", "none", ""},
    };
    const Bytes msg = {'h', 'a', 'n', 'd', 's', 'h', 'a', 'k', 'e'};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.algorithm);
        ExternalKeyed k(c.key);
        const Bytes sig = digest_sign(k.external_key(), c.md, c.padding, msg);
        ASSERT_FALSE(sig.empty());
        EXPECT_TRUE(verify(X509_get0_pubkey(k.cert.get()), c.md, c.padding, msg, sig));
        ASSERT_EQ(k.signer.requests.size(), 1u);
        const auto& r = k.signer.requests[0];
        EXPECT_EQ(r.alias, "my-alias");
        EXPECT_EQ(r.data, b64(msg));
        EXPECT_EQ(r.algorithm, c.algorithm);
        EXPECT_EQ(r.hashalg, c.hashalg);
        EXPECT_EQ(r.saltlen, c.saltlen);
    }
}

// RFC 8032 section 7.1, TEST 1 to 3: Ed25519 is deterministic, so the signature must match byte for byte.
TEST(XKeyExternalPKI, Ed25519ReproducesRfc8032Vectors)
{
    InitProcess::Init init;  // as in a running client: the signing path encodes with its Base64 codecs
    struct Vector {
        const char* secret;
        const char* message;
        const char* signature;
    };
    const Vector vectors[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.secret);
        const Bytes secret = hex(v.secret);
        PKeyPtr priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.data(), secret.size()));
        ASSERT_TRUE(priv);
        KeySigner signer(priv.get());
        X509Ptr cert = cert_for(priv.get());
        SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
        auto impl = XKeyExternalPKIImpl::create(ctx.get(), cert.get(), &signer, "ed");
        const Bytes msg = hex(v.message);
        EXPECT_EQ(digest_sign(SSL_CTX_get0_privatekey(ctx.get()), nullptr, 0, msg), hex(v.signature));
    }
}

// The texts handed to the signer for each kind of request, and what the signer gets as data.
TEST(XKeyExternalPKI, SigningRequestsBecomeTheSignerStrings)
{
    InitProcess::Init init;  // as in a running client: the signing path encodes with its Base64 codecs
    ExternalKeyed k("pki/client.key");
    Bytes digest(32);
    SHA256(reinterpret_cast<const unsigned char*>("abc"), 3, digest.data());
    Bytes digest_info = hex("3031300d060960864801650304020105000420");
    digest_info.insert(digest_info.end(), digest.begin(), digest.end());
    ASSERT_EQ(digest_info.size(), 51u);

    struct Case {
        XKEY_SIGALG alg;
        const char* algorithm;
        const char* hashalg;
        const char* saltlen;
        Bytes data;
    };
    const Case cases[] = {
        {{"pkcs1", "SHA256", "digest", "RSA", "Sign"}, "RSA_PKCS1_PADDING", "", "", digest_info},
        {{"pkcs1", "SHA256", "digest", "RSA", "DigestSign"}, "RSA_PKCS1_PADDING", "SHA256", "", digest},
        {{"pss", "SHA384", "digest", "RSA", "DigestSign"}, "RSA_PKCS1_PSS_PADDING", "SHA384", "digest", digest},
        {{"pss", "SHA256", "max", "RSA", "Sign"}, "RSA_PKCS1_PSS_PADDING", "SHA256", "max", digest},
        {{"none", "none", "digest", "RSA", "Sign"}, "RSA_NO_PADDING", "", "", digest},
        {{"pkcs1", "SHA256", "digest", "EC", "DigestSign"}, "ECDSA", "SHA256", "", digest},
        {{"pkcs1", "SHA256", "digest", "EC", "Sign"}, "ECDSA", "", "", digest},
        {{"pkcs1", "none", "digest", "ED25519", "DigestSign"}, "ED25519", "none", "", digest},
        {{"pkcs1", "none", "digest", "ED448", "DigestSign"}, "ED448", "none", "", digest},
    };
    k.signer.reply_override = b64({1, 2, 3});
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.algorithm) + " " + c.alg.op);
        k.signer.requests.clear();
        auto* handle = new XKeyExternalPKIImpl::Ptr(k.impl);
        unsigned char sig[256];
        std::size_t siglen = sizeof sig;
        EXPECT_EQ(XKeyExternalPKIImpl::xkey_sign_cb(handle, sig, &siglen, digest.data(), digest.size(), c.alg), 3);
        EXPECT_EQ(siglen, 3u);
        XKeyExternalPKIImpl::xkey_free_cb(handle);
        ASSERT_EQ(k.signer.requests.size(), 1u);
        const auto& r = k.signer.requests[0];
        EXPECT_EQ(r.algorithm, c.algorithm);
        EXPECT_EQ(r.hashalg, c.hashalg);
        EXPECT_EQ(r.saltlen, c.saltlen);
        EXPECT_EQ(r.data, b64(c.data));
    }
    EXPECT_EQ(k.impl.use_count(), 2);  // ours and the handle of the key in the TLS context
}

// The key in the TLS context keeps the object alive; when the key goes last, it takes the object and its
// library context with it, without touching freed memory (AddressSanitizer) or leaking (LeakSanitizer).
TEST(XKeyExternalPKI, KeyOutlivesTheObjectReference)
{
    InitProcess::Init init;  // as in a running client: the signing path encodes with its Base64 codecs
    PKeyPtr key = load_key("pki/client-ec.key");
    KeySigner signer(key.get());
    X509Ptr cert = load_cert("pki/client-ec.crt");
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    std::weak_ptr<XKeyExternalPKIImpl> weak = XKeyExternalPKIImpl::create(ctx.get(), cert.get(), &signer, "ec");
    ASSERT_FALSE(weak.expired());
    const Bytes msg = {1, 2, 3};
    const Bytes sig = digest_sign(SSL_CTX_get0_privatekey(ctx.get()), "SHA256", 0, msg);
    EXPECT_TRUE(verify(X509_get0_pubkey(cert.get()), "SHA256", 0, msg, sig));
    ctx.reset();
    EXPECT_TRUE(weak.expired());
}

// A provider of the process that cannot be loaded by name into the private library context (here one
// registered as built-in only in the default context) is skipped without leaving its load failure in the
// thread's error queue, where it would be reported by the next, unrelated OpenSSLException.
int empty_provider_init(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH** out, void** provctx)
{
    static const OSSL_DISPATCH none[] = {{0, nullptr}};
    *out = none;
    *provctx = nullptr;
    return 1;
}

TEST(XKeyExternalPKI, SkippedProcessProviderLeavesNoQueuedError)
{
    // Loading a provider explicitly ends the implicit use of "default", so that one is loaded as well.
    OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");
    ASSERT_EQ(OSSL_PROVIDER_add_builtin(nullptr, "crvn.test-builtin", empty_provider_init), 1);
    OSSL_PROVIDER* builtin = OSSL_PROVIDER_load(nullptr, "crvn.test-builtin");
    ASSERT_NE(deflt, nullptr);
    ASSERT_NE(builtin, nullptr);
    ERR_clear_error();
    {
        ExternalKeyed k("pki/client-ec.key");
        EXPECT_EQ(ERR_peek_error(), 0ul);
    }
    OSSL_PROVIDER_unload(builtin);
    OSSL_PROVIDER_unload(deflt);
}

// Failures of the signer or of the request end in a failed signature (0) with the buffer untouched.
TEST(XKeyExternalPKI, FailedSigningReturnsZeroAndWritesNothing)
{
    InitProcess::Init init;  // as in a running client: the signing path encodes with its Base64 codecs
    ExternalKeyed k("pki/client.key");
    const Bytes digest(32, 0xab);
    test::LogCapture capture;
    auto& log = capture.lines;

    struct Case {
        const char* what;
        XKEY_SIGALG alg;
        bool fail;
        std::string reply;
        std::size_t capacity;
        std::size_t requests;
        const char* log_line;
    };
    const XKEY_SIGALG pkcs1_digest{"pkcs1", "SHA256", "digest", "RSA", "DigestSign"};
    const Case cases[] = {
        {"signer fails", pkcs1_digest, true, "", 256, 1, nullptr},
        {"pad none with DigestSign", {"none", "SHA256", "digest", "RSA", "DigestSign"}, false, "", 256, 0,
         "RSA padding mode not supported by external key none\n"},
        {"unknown pad mode", {"x931", "SHA256", "digest", "RSA", "Sign"}, false, "", 256, 0,
         "RSA padding mode not supported by external key x931\n"},
        {"digest of the wrong size", {"pkcs1", "SHA384", "digest", "RSA", "Sign"}, false, "", 256, 0, nullptr},
        {"reply not Base64", pkcs1_digest, false, "!!!!", 256, 1, nullptr},
        {"reply longer than the buffer", pkcs1_digest, false, b64(Bytes(17, 1)), 16, 1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        k.signer.requests.clear();
        k.signer.fail = c.fail;
        k.signer.reply_override = c.reply;
        log.clear();
        auto* handle = new XKeyExternalPKIImpl::Ptr(k.impl);
        Bytes sig(256, 0x5a);
        std::size_t siglen = c.capacity;
        EXPECT_EQ(XKeyExternalPKIImpl::xkey_sign_cb(handle, sig.data(), &siglen, digest.data(), digest.size(), c.alg), 0);
        XKeyExternalPKIImpl::xkey_free_cb(handle);
        EXPECT_EQ(sig, Bytes(256, 0x5a));
        EXPECT_EQ(k.signer.requests.size(), c.requests);
        if (c.log_line) {
            ASSERT_EQ(log.size(), 1u);
            EXPECT_EQ(log[0], c.log_line);
        }
    }

    // Through OpenSSL: the signature fails and nothing is thrown through the library.
    k.signer.fail = true;
    EXPECT_TRUE(digest_sign(k.external_key(), "SHA256", RSA_PKCS1_PADDING, digest).empty());
}

TEST(XKeyExternalPKI, LoggingCallbackPassesOnlyNonDebugMessages)
{
    test::LogCapture capture;
    XKeyExternalPKIImpl::xkey_logging_callback("for debugging", true);
    XKeyExternalPKIImpl::xkey_logging_callback("for the user", false);
    EXPECT_EQ(capture.lines, std::vector<std::string>{"for the user\n"});
}

TEST(XKeyExternalPKI, SetupFailuresThrowAndReleaseTheHandleOnce)
{
    PKeyPtr rsa = load_key("pki/client.key");
    KeySigner signer(rsa.get());
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    auto expect_error = [&](::X509* cert, SSL_CTX* ssl_ctx, const std::string& text) {
        try {
            XKeyExternalPKIImpl::create(ssl_ctx, cert, &signer, "a");
            ADD_FAILURE() << "no exception for " << text;
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()).rfind("OpenSSLContext::ExternalPKIImpl: " + text, 0), 0u) << e.what();
        }
    };
    expect_error(nullptr, ctx.get(), "pubcert undefined");

    X509Ptr no_key(X509_new());
    expect_error(no_key.get(), ctx.get(), "X509_get0_pubkey");

    // An RSA-PSS public key cannot become an external key: the key is never built.
    PKeyPtr pss = generate_rsa_pss_key();
    X509Ptr pss_cert = cert_for(pss.get());
    expect_error(pss_cert.get(), ctx.get(), "SSL_CTX_use_PrivateKey");

    // Built but not installed: the TLS context already holds a certificate of another RSA key.
    X509Ptr other_cert = load_cert("pki/server.crt");
    ASSERT_EQ(SSL_CTX_use_certificate(ctx.get(), other_cert.get()), 1);
    X509Ptr rsa_cert = load_cert("pki/client.crt");
    expect_error(rsa_cert.get(), ctx.get(), "SSL_CTX_use_PrivateKey");

    // With its own certificate in place the key matches and is installed.
    ASSERT_EQ(SSL_CTX_use_certificate(ctx.get(), rsa_cert.get()), 1);
    EXPECT_NO_THROW(XKeyExternalPKIImpl::create(ctx.get(), rsa_cert.get(), &signer, "a"));
    EXPECT_EQ(SSL_CTX_check_private_key(ctx.get()), 1);
    // LeakSanitizer checks that every handle above was released; a double release would crash.
}

}  // namespace
}  // namespace corvane
