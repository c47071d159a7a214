#pragma once
// The built-in OpenSSL 3 provider "crvn.xkey": key management and signatures for keys whose private part
// the process does not hold. Such a key is a public key plus an opaque handle, a sign callback and a free
// callback; every signature OpenSSL asks of the key goes to the sign callback together with a description
// of the request (XKEY_SIGALG). The TLS context's external-key support registers the provider in a
// private library context and builds the client key there (xkey_load_external_key), so the TLS handshake
// signs through the application without any change to the TLS code.
//
// The provider also accepts ordinary keys imported as data and signs with them through the other
// providers of its library context. It offers nothing else: no key generation, export, verification,
// encryption or key exchange. Every entry point reports failure by its return value and never throws.

#include <openssl/core.h>
#include <openssl/evp.h>

#include <cstddef>

namespace corvane {

inline constexpr const char* XKEY_PROV_NAME = "crvn.xkey";
inline constexpr const char* XKEY_PROV_PROPS = "provider=crvn.xkey";

// One signing request. Every text is a static string owned by the provider.
struct XKEY_SIGALG {
    const char* padmode;  // "pkcs1", "pss" or "none"
    const char* mdname;   // "SHA1" ... "SHA512", "MD5-SHA1", or "none" (Ed25519/Ed448)
    const char* saltlen;  // "digest", "max" or "auto" (PSS only)
    const char* keytype;  // "RSA", "EC", "ED25519" or "ED448"
    const char* op;       // "Sign" (tbs is a digest) or "DigestSign" (tbs is the whole message)
};

// Signs `tbs` with the key behind `handle`. On entry *siglen is the capacity of `sig`; on success it holds
// the signature's length. Returns non-zero on success. Must not throw.
using XKEY_EXTERNAL_SIGN_fn = int(void* handle, unsigned char* sig, std::size_t* siglen, const unsigned char* tbs,
                                  std::size_t tbslen, XKEY_SIGALG sigalg) noexcept;
// Releases `handle` when the key that holds it goes away. Must not throw.
using XKEY_PRIVKEY_FREE_fn = void(void* handle) noexcept;
// Receives the provider's diagnostics; `debug` marks texts meant only for debugging.
using XKEY_LOGGING_CALLBACK_fn = void(const char* message, bool debug) noexcept;

// Entry point for OSSL_PROVIDER_add_builtin. Creates the provider's own library context, loaded with the
// providers of the process's default context (or "default"), in which its own work (native keys,
// digests) is done; its default query excludes this provider.
int xkey_provider_init(const OSSL_CORE_HANDLE* handle, const OSSL_DISPATCH* in, const OSSL_DISPATCH** out,
                       void** provctx) noexcept;

// Installs the diagnostics callback (null: none). Set it before any key is built.
void xkey_set_logging_callback(XKEY_LOGGING_CALLBACK_fn* callback) noexcept;

// Builds a private-key object in `libctx` (which must have "crvn.xkey" loaded) from the public key
// `pubkey` (RSA, EC, Ed25519 or Ed448; not modified, the key keeps its own copy) and the caller's handle
// and callbacks. On success the new key owns the handle: `free_op` releases it when the key goes away. On
// failure returns null, reports the queued OpenSSL errors as diagnostics and leaves the handle with the
// caller.
EVP_PKEY* xkey_load_external_key(OSSL_LIB_CTX* libctx, void* handle, EVP_PKEY* pubkey, XKEY_EXTERNAL_SIGN_fn* sign_op,
                                 XKEY_PRIVKEY_FREE_fn* free_op) noexcept;

// Wraps `digest` (the hash named by `mdname`) in its PKCS #1 v1.5 DigestInfo (RFC 8017 section 9.2).
// MD5-SHA1 (TLS 1.0/1.1) has no prefix and is copied as is. With a large enough `out`, writes the encoding,
// stores its length in *out_len and returns true. Otherwise returns false and *out_len holds the needed size
// (0 for an unknown or unsupported digest, or a digest of the wrong length).
bool encode_pkcs1(unsigned char* out, std::size_t* out_len, const char* mdname, const unsigned char* digest,
                  std::size_t digest_len) noexcept;

}  // namespace corvane
