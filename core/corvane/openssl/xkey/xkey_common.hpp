#pragma once
// Internals shared by the parts of the "crvn.xkey" provider: its context, the key data records behind
// its keys, the diagnostics and the helpers that sign with native keys. Not for use outside the provider.

#include <openssl/core.h>
#include <openssl/evp.h>

#include <cstddef>

#include "core/corvane/openssl/xkey/xkey_provider.hpp"

namespace corvane::xkey_detail {

struct ProviderCtx {
    // Child of the library context that loaded the provider; its default query excludes this provider.
    OSSL_LIB_CTX* libctx = nullptr;
};

enum KeyOrigin : int { ORIGIN_NONE = 0, ORIGIN_NATIVE = 1, ORIGIN_EXTERNAL = 2 };

// One key of the provider. Immutable once imported. Shared by the key object and the signature contexts
// using it; `refcount` counts the extra holders, so the record goes with the last release.
struct KeyData {
    void* handle = nullptr;  // external: the caller's handle; native: the private EVP_PKEY
    EVP_PKEY* pubkey = nullptr;
    int origin = ORIGIN_NONE;
    XKEY_EXTERNAL_SIGN_fn* sign = nullptr;
    XKEY_PRIVKEY_FREE_fn* free = nullptr;
    ProviderCtx* prov = nullptr;
    int refcount = 0;
};

// Drops one holder; frees the record (calling the free callback on the handle) with the last one.
void keydata_release(KeyData* kd) noexcept;

enum class LogClass { debug, warn, error };

// Formats into a 4096-byte buffer (longer text is cut). Debug texts are dropped; warnings and errors go to
// the installed callback marked as debug output, so they reach only a log that asks for debug detail.
void xkey_log(LogClass cls, const char* fmt, ...) noexcept __attribute__((format(printf, 2, 3)));

// Reports and empties the calling thread's OpenSSL error queue through xkey_log.
void xkey_log_openssl_errors() noexcept;

// Canonical digest name: SHA1, SHA224, SHA256, SHA384, SHA512 or MD5-SHA1 for anything else; "none"
// for a null name.
const char* xkey_mdname(const char* name) noexcept;

// Signs the digest `tbs` with a native key through the other providers of the provider's context.
int xkey_native_sign(const KeyData* kd, unsigned char* sig, std::size_t* siglen, std::size_t sigsize,
                     const unsigned char* tbs, std::size_t tbslen, const XKEY_SIGALG& sigalg) noexcept;

// Loads into `libctx`, by name, the providers of the process's default library context except this one;
// "default" when there are none, so that public-key work is always possible there.
void load_process_providers(OSSL_LIB_CTX* libctx) noexcept;
// Drops the loads made by load_process_providers (the context's own references go when it is freed).
void unload_all_providers(OSSL_LIB_CTX* libctx) noexcept;

// Frees a native private key held as a key handle.
void native_key_free(void* handle) noexcept;

}  // namespace corvane::xkey_detail
