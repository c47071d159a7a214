// Helpers of the "crvn.xkey" provider: diagnostics, digest names, the PKCS #1 v1.5 DigestInfo encoding,
// signing with native keys, and building external keys.

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/corvane/openssl/xkey/xkey_common.hpp"
#include "core/corvane/openssl/xkey/xkey_provider.hpp"

namespace corvane {

namespace {

// Set before any key is built, read from the thread that signs.
std::atomic<XKEY_LOGGING_CALLBACK_fn*> logging_callback{nullptr};

// One row per digest that encode_pkcs1 can wrap. `len` counts the octets of `der` in use: the
// SHA-1 row fills 15 of the 19 and the rest stay zero, so copying has to go by `len`, not by the
// array's size.
struct DigestInfoPrefix {
    int nid;
    std::size_t len;
    std::array<unsigned char, 19> der;
};

// DER of the DigestInfo up to the digest octets, RFC 8017 section 9.2 note 1.
constexpr DigestInfoPrefix DIGEST_INFO_PREFIXES[] = {
    {NID_sha1, 15, {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14}},
    {NID_sha224,
     19,
     {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04, 0x1c}},
    {NID_sha256,
     19,
     {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20}},
    {NID_sha384,
     19,
     {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30}},
    {NID_sha512,
     19,
     {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40}},
    {NID_sha512_224,
     19,
     {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x05, 0x05, 0x00, 0x04, 0x1c}},
    {NID_sha512_256,
     19,
     {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x06, 0x05, 0x00, 0x04, 0x20}},
};

// NID of a digest name: a fetched name such as "SHA2-256" as well as a short name such as "SHA256".
int digest_nid(const char* name) noexcept
{
    if (const EVP_MD* md = EVP_get_digestbyname(name))
        return EVP_MD_get_type(md);
    EVP_MD* fetched = EVP_MD_fetch(nullptr, name, nullptr);
    const int nid = fetched ? EVP_MD_get_type(fetched) : NID_undef;
    EVP_MD_free(fetched);
    ERR_clear_error();  // a failed lookup is an answer here, not an error to report later
    return nid;
}

}  // namespace

void xkey_set_logging_callback(XKEY_LOGGING_CALLBACK_fn* callback) noexcept
{
    // Pairs with the acquire load in xkey_log, so a signing thread that sees the pointer also sees
    // what was written before it was set. The callback is process-wide: a later call replaces it
    // for keys that already exist.
    logging_callback.store(callback, std::memory_order_release);
}

// Writes the DigestInfo prefix followed by the digest into `out`. `*out_len` carries the capacity
// in and the needed length out; that length is set even when `out` is null or too small, though
// the result is then false. After an earlier refusal it is 0. A SHA256 digest needs 19 + 32 = 51
// bytes; the longest case, SHA512, needs 19 + 64 = 83, which fits the 96-byte array in
// XKeyExternalPKIImpl::sign.
bool encode_pkcs1(unsigned char* out, std::size_t* out_len, const char* mdname, const unsigned char* digest,
                  std::size_t digest_len) noexcept
{
    using xkey_detail::LogClass;
    using xkey_detail::xkey_log;
    if (!out_len)
        return false;
    const std::size_t capacity = out ? *out_len : 0;
    *out_len = 0;
    if (!mdname || (!digest && digest_len)) {
        xkey_log(LogClass::error, "Error: encode_pkcs11: invalid digest name <%s>", mdname ? mdname : "(null)");
        return false;
    }
    // Short object names such as "SHA256" and "MD5-SHA1" resolve here, other spellings through
    // digest_nid. The NID is also the key into the prefix table, so both ways must end at the same
    // number.
    int nid = OBJ_sn2nid(mdname);
    if (nid == NID_undef)
        nid = digest_nid(mdname);
    const EVP_MD* md = nid == NID_undef ? nullptr : EVP_get_digestbynid(nid);
    if (!md) {
        xkey_log(LogClass::error, "Error: encode_pkcs11: invalid digest name <%s>", mdname);
        return false;
    }
    // The size is negative on error, so it is tested before the cast to an unsigned type. A wrong
    // length, say 20 bytes offered as SHA256, is refused because the prefix itself states how long
    // the digest is.
    if (EVP_MD_get_size(md) < 0 || digest_len != static_cast<std::size_t>(EVP_MD_get_size(md))) {
        xkey_log(LogClass::error, "Error: encode_pkcs11: invalid input length <%zu>", digest_len);
        return false;
    }

    // For MD5-SHA1 these stay 0 and null, so `needed` is 0 + 36 = 36 and the prefix copy is
    // skipped.
    std::size_t prefix_len = 0;
    const unsigned char* prefix = nullptr;
    if (nid != NID_md5_sha1) {  // TLS 1.0/1.1 signs the bare 36-byte concatenation
        for (const auto& p : DIGEST_INFO_PREFIXES) {
            if (p.nid == nid) {
                prefix = p.der.data();
                prefix_len = p.len;
            }
        }
        if (!prefix) {
            xkey_log(LogClass::error, "Error: encode_pkcs11: unsupported hash algorithm <%s>", mdname);
            return false;
        }
    }

    const std::size_t needed = prefix_len + digest_len;
    *out_len = needed;
    if (!out || capacity < needed)
        return false;
    if (prefix_len)
        std::memcpy(out, prefix, prefix_len);
    if (digest_len)
        std::memcpy(out + prefix_len, digest, digest_len);
    return true;
}

// Builds a key object whose private half is just `handle` and the callbacks. EVP_PKEY_fromdata
// passes the parameters to the import function of the matching key manager, which duplicates
// `pubkey`, so the caller keeps its own reference. On success the handle belongs to the key and
// `free_op` releases it; when null comes back, use_private_key deletes the handle itself.
EVP_PKEY* xkey_load_external_key(OSSL_LIB_CTX* libctx, void* handle, EVP_PKEY* pubkey, XKEY_EXTERNAL_SIGN_fn* sign_op,
                                 XKEY_PRIVKEY_FREE_fn* free_op) noexcept
{
    using xkey_detail::LogClass;
    using xkey_detail::xkey_log;
    if (!pubkey)
        return nullptr;

    // The pointers travel as 8-byte values: the key by value inside an octet string, the handle and the
    // callbacks as octet pointers.
    static_assert(sizeof(sign_op) == sizeof(void*) && sizeof(free_op) == sizeof(void*));
    char origin[] = "external";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string("xkey-origin", origin, 0),
        OSSL_PARAM_construct_octet_string("pubkey", &pubkey, sizeof(pubkey)),
        OSSL_PARAM_construct_octet_ptr("handle", &handle, sizeof(handle)),
        OSSL_PARAM_construct_octet_ptr("sign_op", reinterpret_cast<void**>(&sign_op), sizeof(sign_op)),
        OSSL_PARAM_construct_octet_ptr("free_op", reinterpret_cast<void**>(&free_op), sizeof(free_op)),
        OSSL_PARAM_construct_end(),
    };

    EVP_PKEY* pkey = nullptr;
    // The public key's type name picks the key manager, and the properties are those the provider
    // registers its tables with, so the import lands in this provider and not in another one that
    // also handles, say, RSA.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(libctx, EVP_PKEY_get0_type_name(pubkey), XKEY_PROV_PROPS);
    if (!ctx || EVP_PKEY_fromdata_init(ctx) <= 0 || EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params) <= 0) {
        xkey_detail::xkey_log_openssl_errors();
        xkey_log(LogClass::error, "OpenSSL error: failed to load key into crvn.xkey provider");
        EVP_PKEY_free(pkey);
        pkey = nullptr;
    }
    EVP_PKEY_CTX_free(ctx);
    return pkey;
}

namespace xkey_detail {

void xkey_log(LogClass cls, const char* fmt, ...) noexcept
{
    if (cls == LogClass::debug)
        return;
    // Loaded once into a local, so that the null test and the call below use the same pointer even
    // when another thread replaces the callback in between.
    XKEY_LOGGING_CALLBACK_fn* cb = logging_callback.load(std::memory_order_acquire);
    if (!cb)
        return;
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    cb(buf, true);
}

void xkey_log_openssl_errors() noexcept
{
    while (const unsigned long e = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(e, text, sizeof text);
        xkey_log(LogClass::error, "OpenSSL error %lu: %s\n", e, text);
    }
}

const char* xkey_mdname(const char* name) noexcept
{
    if (!name)
        return "none";
    // The results are string literals, so callers may keep the pointer: signature_set_ctx_params
    // stores it in its context, where it outlives the parameter text. "SHA2-256" and "SHA256" both
    // come back as "SHA256".
    switch (digest_nid(name)) {
    case NID_sha1:
        return "SHA1";
    case NID_sha224:
        return "SHA224";
    case NID_sha256:
        return "SHA256";
    case NID_sha384:
        return "SHA384";
    case NID_sha512:
        return "SHA512";
    default:
        return "MD5-SHA1";
    }
}

void load_process_providers(OSSL_LIB_CTX* libctx) noexcept
{
    struct Loader {
        OSSL_LIB_CTX* libctx;
        int loaded;
    } loader{libctx, 0};
    OSSL_PROVIDER_do_all(
        nullptr,
        [](OSSL_PROVIDER* provider, void* arg) noexcept -> int {
            auto* l = static_cast<Loader*>(arg);
            const char* name = OSSL_PROVIDER_get0_name(provider);
            if (std::strcmp(name, XKEY_PROV_NAME) == 0)
                return 1;
            // A provider that cannot be loaded by name is skipped without leaving its failure queued.
            ERR_set_mark();
            if (OSSL_PROVIDER_load(l->libctx, name)) {
                ERR_clear_last_mark();
                ++l->loaded;
            } else {
                ERR_pop_to_mark();
            }
            return 1;
        },
        &loader);
    // Reached when the process has loaded nothing but this provider, or when no load by name
    // succeeded.
    if (loader.loaded == 0)
        OSSL_PROVIDER_load(libctx, "default");
}

void unload_all_providers(OSSL_LIB_CTX* libctx) noexcept
{
    // In the private context of XKeyExternalPKIImpl this covers crvn.xkey too, whose teardown in
    // turn does the same for the provider's inner context.
    OSSL_PROVIDER_do_all(
        libctx,
        [](OSSL_PROVIDER* provider, void*) noexcept -> int {
            OSSL_PROVIDER_unload(provider);
            return 1;
        },
        nullptr);
}

void native_key_free(void* handle) noexcept
{
    EVP_PKEY_free(static_cast<EVP_PKEY*>(handle));
}

int xkey_native_sign(const KeyData* kd, unsigned char* sig, std::size_t* siglen, std::size_t sigsize,
                     const unsigned char* tbs, std::size_t tbslen, const XKEY_SIGALG& sigalg) noexcept
{
    if (!kd || !kd->handle) {
        xkey_log(LogClass::error, "Error: xkey provider: signature request with empty private key");
        return 0;
    }
    auto* priv = static_cast<EVP_PKEY*>(kd->handle);

    // Room for the four RSA entries of the PSS case plus the end marker. "pkcs1" fills two of
    // them, and other key types pass just the end marker.
    OSSL_PARAM params[5];
    std::size_t n = 0;
    if (std::strcmp(sigalg.keytype, "RSA") == 0) {
        params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, const_cast<char*>(sigalg.mdname), 0);
        params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_SIGNATURE_PARAM_PAD_MODE, const_cast<char*>(sigalg.padmode), 0);
        if (std::strcmp(sigalg.padmode, "pss") == 0) {
            params[n++] =
                OSSL_PARAM_construct_utf8_string(OSSL_SIGNATURE_PARAM_PSS_SALTLEN, const_cast<char*>(sigalg.saltlen), 0);
            params[n++] =
                OSSL_PARAM_construct_utf8_string(OSSL_SIGNATURE_PARAM_MGF1_DIGEST, const_cast<char*>(sigalg.mdname), 0);
        }
    }
    params[n] = OSSL_PARAM_construct_end();

    // The default properties of the provider's context exclude crvn.xkey, so the operation goes to
    // another provider instead of coming back to signature_sign.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(kd->prov ? kd->prov->libctx : nullptr, priv, nullptr);
    if (!ctx) {
        xkey_log(LogClass::warn, "WARN: xkey test_sign: call to EVP_PKEY_CTX_new...failed");
        return 0;
    }
    int ok = 0;
    if (EVP_PKEY_sign_init(ctx) <= 0) {
        xkey_log(LogClass::warn, "WARN: xkey test_sign: call to EVP_PKEY_sign_init failed");
    } else {
        // `len` goes in as the buffer size and comes out as the signature length; `*siglen` is
        // written on success alone.
        std::size_t len = sigsize;
        ok = EVP_PKEY_CTX_set_params(ctx, params) > 0 && EVP_PKEY_sign(ctx, sig, &len, tbs, tbslen) > 0;
        if (ok)
            *siglen = len;
    }
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

}  // namespace xkey_detail
}  // namespace corvane
