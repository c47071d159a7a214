/*
 * Drives the external key provider through OpenSSL's EVP interface and checks what reaches the
 * sign callback. ProviderContext builds a private library context with the provider loaded, and
 * its external_key wraps a public key together with the address of the global captured as handle.
 * An EVP signing call then ends in capture_sign, which records the request in captured, while
 * count_free counts releases there. Since that record is shared, tests that read it reset it
 * before creating a key. The last test calls encode_pkcs1 directly, with no context or key.
 */
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include <string>

#include "core/corvane/openssl/xkey/xkey_provider.hpp"
#include "tests/support/xkey_test_util.hpp"

namespace corvane {
namespace {

using namespace test;

// What the provider handed to the sign callback last, and how often keys were freed.
struct Captured {
    // Declaration order matters: capture_sign assigns the whole struct from a positional brace
    // list, so a field moved or inserted here must be moved there too.
    std::string padmode, mdname, saltlen, keytype, op;
    Bytes tbs;
    std::size_t capacity = 0;
    int frees = 0;
};
Captured captured;

// Stands in for a real signer: it reports success with a one-byte signature, which is enough to
// show that the callback's output and length travel back to the EVP caller.
int capture_sign(void* handle, unsigned char* sig, std::size_t* siglen, const unsigned char* tbs, std::size_t tbslen,
                 XKEY_SIGALG alg) noexcept
{
    EXPECT_EQ(handle, &captured);
    // The texts and the data are copied, so tests can read them after the signing context is gone.
    // A null op becomes an empty string because std::string can't be built from null. The old
    // frees is carried over, or every signature would reset the release count.
    captured = {alg.padmode, alg.mdname, alg.saltlen, alg.keytype, alg.op ? alg.op : "", Bytes(tbs, tbs + tbslen),
                *siglen, captured.frees};
    // Must follow the assignment above, which still needs *siglen as the capacity the caller
    // offered; after this it holds the signature length.
    sig[0] = 0x42;
    *siglen = 1;
    return 1;
}

void count_free(void* handle) noexcept
{
    // The handle is the global itself, so there is nothing to delete; a release only shows as a
    // higher count.
    ++static_cast<Captured*>(handle)->frees;
}

// A fresh library context holding "default" and the provider.
class ProviderContext {
public:
    ProviderContext() : libctx_(OSSL_LIB_CTX_new())
    {
        // Registration has to come before loading, as the name is looked up among the built-ins of
        // this context. "default" is loaded explicitly because loading any provider ends its
        // implicit use.
        OSSL_PROVIDER_add_builtin(libctx_, XKEY_PROV_NAME, xkey_provider_init);
        default_ = OSSL_PROVIDER_load(libctx_, "default");
        xkey_ = OSSL_PROVIDER_load(libctx_, XKEY_PROV_NAME);
    }
    ~ProviderContext()
    {
        // Providers go before the library context they were loaded into. Tests declare their
        // ProviderContext before their keys, so the keys are destroyed first.
        OSSL_PROVIDER_unload(xkey_);
        OSSL_PROVIDER_unload(default_);
        OSSL_LIB_CTX_free(libctx_);
    }
    OSSL_LIB_CTX* get() const { return libctx_; }
    OSSL_PROVIDER* xkey() const { return xkey_; }

    // Returns null when the load fails; in that case count_free isn't called for the handle.
    PKeyPtr external_key(EVP_PKEY* pub) const
    {
        return PKeyPtr(xkey_load_external_key(libctx_, &captured, pub, capture_sign, count_free));
    }

private:
    OSSL_LIB_CTX* libctx_;
    OSSL_PROVIDER* default_ = nullptr;
    OSSL_PROVIDER* xkey_ = nullptr;
};

TEST(XKeyProvider, AnswersItsName)
{
    ProviderContext ctx;
    ASSERT_NE(ctx.xkey(), nullptr);
    const char* name = nullptr;
    // The provider's own string is handed out by pointer, without a copy, so name is not freed and
    // must be read while the provider is still loaded.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_ptr(OSSL_PROV_PARAM_NAME, const_cast<char**>(&name), 0),
                           OSSL_PARAM_construct_end()};
    ASSERT_EQ(OSSL_PROVIDER_get_params(ctx.xkey(), params), 1);
    EXPECT_STREQ(name, "Corvane External Key Provider");
}

// Sign (not digest-sign) without parameters: the description holds the defaults; the size query answers
// the key's size without calling the signer.
TEST(XKeyProvider, SignWithoutParametersUsesTheDefaults)
{
    ProviderContext ctx;
    PKeyPtr rsa = load_key("pki/client.key");
    captured = {};
    PKeyPtr key = ctx.external_key(rsa.get());
    ASSERT_TRUE(key);

    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_pkey(ctx.get(), key.get(), nullptr);
    ASSERT_EQ(EVP_PKEY_sign_init(pctx), 1);
    // 36 bytes is the length of an MD5 digest followed by a SHA-1 digest (16 + 20), matching the
    // default digest name expected below.
    const Bytes digest(36, 7);
    std::size_t len = 0;
    ASSERT_EQ(EVP_PKEY_sign(pctx, nullptr, &len, digest.data(), digest.size()), 1);
    EXPECT_EQ(len, 256u);
    // capture_sign would have set op to "Sign", so an empty text proves that the size query never
    // reached it.
    EXPECT_TRUE(captured.op.empty());

    Bytes sig(len);
    ASSERT_EQ(EVP_PKEY_sign(pctx, sig.data(), &len, digest.data(), digest.size()), 1);
    EVP_PKEY_CTX_free(pctx);
    // The callback's length replaces the 256 passed in, which is kept as captured.capacity.
    EXPECT_EQ(len, 1u);
    EXPECT_EQ(sig[0], 0x42);
    EXPECT_EQ(captured.padmode, "pkcs1");
    EXPECT_EQ(captured.mdname, "MD5-SHA1");
    EXPECT_EQ(captured.saltlen, "digest");
    EXPECT_EQ(captured.keytype, "RSA");
    EXPECT_EQ(captured.op, "Sign");
    EXPECT_EQ(captured.tbs, digest);
    EXPECT_EQ(captured.capacity, 256u);

    // The signing context holds its own reference to the key, so it had to be freed earlier for
    // this reset to drop the last one.
    key.reset();
    EXPECT_EQ(captured.frees, 1);  // the handle goes with the key, once
}

// Parameters of a signing context as OpenSSL's callers set them (integers from the RSA controls, texts
// from parameter lists), and how they end up in the description.
TEST(XKeyProvider, ContextParametersBecomeTheDescription)
{
    // Null texts and a zero pad_int mean the parameter is not sent, which leaves the provider's
    // default in place. A null md starts digest-signing without a digest. The last four fields are
    // the expected description.
    struct Case {
        const char* what;
        const char* key;
        const char* md;  // for digest-sign init
        int pad_int;     // 0: not set as an integer
        const char* pad_text;
        const char* saltlen;
        const char* digest_param;
        const char* padmode, *mdname, *salt, *keytype;
    };
    // Unrecognised values are accepted and mapped, not rejected: pad-mode "x931" arrives as
    // "none", saltlen "20" as "digest", and SHA3-256, sent after init with SHA256, as "MD5-SHA1".
    // The fetched name SHA2-512 is shortened to SHA512. EC and Ed25519 keys still report "pkcs1",
    // so a signer must look at the key type before the padding.
    const Case cases[] = {
        {"pss through the RSA control", "pki/client.key", "SHA384", RSA_PKCS1_PSS_PADDING, nullptr, nullptr, nullptr,
         "pss", "SHA384", "digest", "RSA"},
        {"pad-mode integer 2", "pki/client.key", "SHA256", 2, nullptr, nullptr, nullptr, "none", "SHA256", "digest", "RSA"},
        {"pad-mode none as text", "pki/client.key", "SHA256", 0, "none", nullptr, nullptr, "none", "SHA256", "digest",
         "RSA"},
        {"unknown pad-mode text", "pki/client.key", "SHA256", 0, "x931", nullptr, nullptr, "none", "SHA256", "digest",
         "RSA"},
        {"saltlen max", "pki/client.key", "SHA256", 0, "pss", "max", nullptr, "pss", "SHA256", "max", "RSA"},
        {"numeric saltlen", "pki/client.key", "SHA256", 0, "pss", "20", nullptr, "pss", "SHA256", "digest", "RSA"},
        {"fetched digest name", "pki/client.key", "SHA2-512", 0, nullptr, nullptr, nullptr, "pkcs1", "SHA512", "digest",
         "RSA"},
        {"digest outside the table", "pki/client.key", "SHA256", 0, nullptr, nullptr, "SHA3-256", "pkcs1", "MD5-SHA1",
         "digest", "RSA"},
        {"EC key", "pki/client-ec.key", "SHA1", 0, nullptr, nullptr, nullptr, "pkcs1", "SHA1", "digest", "EC"},
        {"Ed25519 key", "pki/client-ed25519.key", nullptr, 0, nullptr, nullptr, nullptr, "pkcs1", "none", "digest",
         "ED25519"},
    };
    ProviderContext ctx;
    const Bytes msg = {'m', 's', 'g'};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PKeyPtr priv = load_key(c.key);
        captured = {};
        PKeyPtr key = ctx.external_key(priv.get());
        ASSERT_TRUE(key);
        EVP_MD_CTX* mctx = EVP_MD_CTX_new();
        // Owned by mctx once init succeeds, so it is never freed separately.
        EVP_PKEY_CTX* pctx = nullptr;
        ASSERT_EQ(EVP_DigestSignInit_ex(mctx, &pctx, c.md, ctx.get(), nullptr, key.get(), nullptr), 1);
        if (c.pad_int) {
            EXPECT_GT(EVP_PKEY_CTX_set_rsa_padding(pctx, c.pad_int), 0);
        }
        // Room for the three optional parameters and the terminator; with none chosen, the list is
        // just the terminator and setting it must still succeed.
        OSSL_PARAM params[4];
        int n = 0;
        if (c.pad_text)
            params[n++] = OSSL_PARAM_construct_utf8_string("pad-mode", const_cast<char*>(c.pad_text), 0);
        if (c.saltlen)
            params[n++] = OSSL_PARAM_construct_utf8_string("saltlen", const_cast<char*>(c.saltlen), 0);
        if (c.digest_param)
            params[n++] = OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>(c.digest_param), 0);
        params[n] = OSSL_PARAM_construct_end();
        EXPECT_EQ(EVP_PKEY_CTX_set_params(pctx, params), 1);
        unsigned char sig[512];
        std::size_t len = sizeof sig;
        ASSERT_EQ(EVP_DigestSign(mctx, sig, &len, msg.data(), msg.size()), 1);
        EVP_MD_CTX_free(mctx);
        EXPECT_EQ(captured.padmode, c.padmode);
        EXPECT_EQ(captured.mdname, c.mdname);
        EXPECT_EQ(captured.saltlen, c.salt);
        EXPECT_EQ(captured.keytype, c.keytype);
        EXPECT_EQ(captured.op, "DigestSign");
        // The callback gets the message itself and not its hash, so for "DigestSign" the hashing
        // is left to the signer.
        EXPECT_EQ(captured.tbs, msg);
    }
}

TEST(XKeyProvider, Ed25519DigestSignInitRefusesADigest)
{
    ProviderContext ctx;
    PKeyPtr priv = load_key("pki/client-ed25519.key");
    PKeyPtr key = ctx.external_key(priv.get());
    ASSERT_TRUE(key);
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    // OpenSSL may report failure as zero or as a negative number, hence the comparison with 1.
    EXPECT_NE(EVP_DigestSignInit_ex(mctx, nullptr, "SHA256", ctx.get(), nullptr, key.get(), nullptr), 1);
    EVP_MD_CTX_free(mctx);
}

// Keys are immutable once imported; an RSA-PSS public key cannot become an external key, and a failed
// load leaves the handle with the caller.
TEST(XKeyProvider, KeysAreImmutableAndRsaPssIsRefused)
{
    ProviderContext ctx;
    PKeyPtr rsa = load_key("pki/client.key");
    captured = {};
    PKeyPtr key = ctx.external_key(rsa.get());
    ASSERT_TRUE(key);
    // The parameter carries the bytes of the pointer itself, not an encoded key.
    EVP_PKEY* other = rsa.get();
    OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string("pubkey", &other, sizeof(other)), OSSL_PARAM_construct_end()};
    EXPECT_NE(EVP_PKEY_set_params(key.get(), params), 1);

    PKeyPtr pss = generate_rsa_pss_key();
    EXPECT_FALSE(ctx.external_key(pss.get()));
    // Both loads use the same handle and the first key is still alive, so a non-zero count could
    // only come from the refused load.
    EXPECT_EQ(captured.frees, 0);
}

// An ordinary key imported as data signs through the other providers and verifies; setting parameters on
// it changes nothing and succeeds.
TEST(XKeyProvider, NativeKeySignsThroughTheOtherProviders)
{
    ProviderContext ctx;
    PKeyPtr rsa = load_key("pki/client.key");
    OSSL_PARAM* data = nullptr;
    ASSERT_EQ(EVP_PKEY_todata(rsa.get(), EVP_PKEY_KEYPAIR, &data), 1);
    // The property query makes OpenSSL pick this provider's key management over that of "default",
    // which also offers RSA; the provider name check below confirms it.
    EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(ctx.get(), "RSA", XKEY_PROV_PROPS);
    EVP_PKEY* native = nullptr;
    ASSERT_EQ(EVP_PKEY_fromdata_init(from), 1);
    ASSERT_EQ(EVP_PKEY_fromdata(from, &native, EVP_PKEY_KEYPAIR, data), 1);
    EVP_PKEY_CTX_free(from);
    OSSL_PARAM_free(data);
    PKeyPtr key(native);
    EXPECT_STREQ(OSSL_PROVIDER_get0_name(EVP_PKEY_get0_provider(key.get())), XKEY_PROV_NAME);

    OSSL_PARAM none[] = {OSSL_PARAM_construct_end()};
    EXPECT_EQ(EVP_PKEY_set_params(key.get(), none), 1);

    const Bytes msg = {'n', 'a', 't', 'i', 'v', 'e'};
    for (const int padding : {RSA_PKCS1_PADDING, RSA_PKCS1_PSS_PADDING}) {
        SCOPED_TRACE(padding);
        EVP_MD_CTX* mctx = EVP_MD_CTX_new();
        EVP_PKEY_CTX* pctx = nullptr;
        ASSERT_EQ(EVP_DigestSignInit_ex(mctx, &pctx, "SHA256", ctx.get(), nullptr, key.get(), nullptr), 1);
        ASSERT_GT(EVP_PKEY_CTX_set_rsa_padding(pctx, padding), 0);
        Bytes sig(256);
        std::size_t len = sig.size();
        ASSERT_EQ(EVP_DigestSign(mctx, sig.data(), &len, msg.data(), msg.size()), 1);
        EVP_MD_CTX_free(mctx);
        sig.resize(len);
        // Verifying against the source key, not the imported one, shows that the import kept the
        // key material intact.
        EXPECT_TRUE(verify(rsa.get(), "SHA256", padding, msg, sig));
    }
}

TEST(XKeyProvider, EncodePkcs1WrapsDigestsInTheirDigestInfo)
{
    // out_len is checked for failures too: a buffer that is too small reports the length needed,
    // while an unknown digest or a wrong digest size reports 0.
    struct Case {
        const char* md;
        std::size_t digest_len;
        std::size_t capacity;
        bool ok;
        std::size_t out_len;
        const char* prefix;
    };
    // For SHA256 the prefix is 19 bytes, so 19 + 32 = 51 bytes come out and a capacity of 50
    // fails. The prefix ends in the digest length, 0x20 for 32, and its second byte, 0x31 or 49,
    // counts everything after it. MD5-SHA1 gets no prefix, so 36 bytes stay 36.
    const Case cases[] = {
        {"SHA256", 32, 96, true, 51, "3031300d060960864801650304020105000420"},
        {"SHA2-256", 32, 96, true, 51, "3031300d060960864801650304020105000420"},
        {"SHA1", 20, 96, true, 35, "3021300906052b0e03021a05000414"},
        {"SHA224", 28, 96, true, 47, "302d300d06096086480165030402040500041c"},
        {"SHA384", 48, 96, true, 67, "3041300d060960864801650304020205000430"},
        {"SHA512", 64, 96, true, 83, "3051300d060960864801650304020305000440"},
        {"SHA512-224", 28, 96, true, 47, "302d300d06096086480165030402050500041c"},
        {"SHA512-256", 32, 96, true, 51, "3031300d060960864801650304020605000420"},
        {"MD5-SHA1", 36, 96, true, 36, ""},
        {"SHA256", 31, 96, false, 0, nullptr},
        {"SHA256", 32, 50, false, 51, nullptr},
        {"MD5", 16, 96, false, 0, nullptr},
        {"no-such-digest", 32, 96, false, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.md) + " " + std::to_string(c.digest_len));
        Bytes digest(c.digest_len);
        // Counting bytes make a shifted or truncated copy of the digest visible, which a constant
        // fill would hide.
        for (std::size_t i = 0; i < digest.size(); ++i)
            digest[i] = static_cast<unsigned char>(i);
        // The filler differs from every digest byte used here, so output that was never written
        // can't pass for digest data.
        Bytes out(c.capacity, 0xee);
        std::size_t len = out.size();
        EXPECT_EQ(encode_pkcs1(out.data(), &len, c.md, digest.data(), digest.size()), c.ok);
        EXPECT_EQ(len, c.out_len);
        if (c.ok) {
            Bytes expected = hex(c.prefix);
            expected.insert(expected.end(), digest.begin(), digest.end());
            EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(len)), expected);
        }
    }
}

}  // namespace
}  // namespace corvane
