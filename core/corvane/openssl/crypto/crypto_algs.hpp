#pragma once
// The algorithm table: the one place that names the ciphers and digests the data channel and the
// control-channel protection can use. Everything else stores an algorithm as an index into this table
// and reads its sizes from here. A row's name is also the name under which the crypto library's cipher
// or digest is fetched ("none" is never fetched).
//
// The table is process-wide. Only its DC_ALLOWED column changes at run time, rewritten by
// allow_default_dc_algs while the client options are built; nothing locks it, so that call must not run
// while a session is choosing its data-channel cipher.

#include <cstdint>
#include <functional>
#include <string_view>

#include "core/corvane/foundation/exception.hpp"

namespace corvane::CryptoAlgs {

CRVN_EXCEPTION(crypto_alg);
// Raised by every read of the table with an index above the last row.
CRVN_SIMPLE_EXCEPTION(crypto_alg_index);

enum Type : std::uint32_t {
    NONE = 0,
    AES_128_CBC,
    AES_192_CBC,
    AES_256_CBC,
    DES_CBC,
    DES_EDE3_CBC,
    BF_CBC,
    AES_256_CTR,
    AES_128_GCM,
    AES_192_GCM,
    AES_256_GCM,
    CHACHA20_POLY1305,
    MD4,
    MD5,
    SHA1,
    SHA224,
    SHA256,
    SHA384,
    SHA512,
    SIZE,
};

enum Flags : std::uint32_t {
    CBC_HMAC_MODE = 0x01,  // can drive the CBC+HMAC data channel
    AEAD_MODE = 0x02,      // an AEAD cipher
    MODE_MASK = 0x03,
    IS_CIPHER = 0x04,
    IS_DIGEST = 0x08,
    DC_ALLOWED = 0x10,  // may be used on the data channel; set only by allow_default_dc_algs
};

enum Mode : std::uint32_t {
    NO_MODE = 0,
    CBC_HMAC = CBC_HMAC_MODE,
    AEAD = AEAD_MODE,
};

struct Alg {
    const char* name;
    std::uint32_t flags;
    std::uint32_t size;        // key length of a cipher, output length of a digest, in bytes
    std::uint32_t iv_length;   // 0 for digests
    std::uint32_t block_size;  // 0 for digests
    // Encryption calls plus 16-byte blocks after which the key should be replaced; 0 = no limit.
    std::uint64_t aead_usage_limit;

    Mode mode() const noexcept { return static_cast<Mode>(flags & MODE_MASK); }
};

// The row of a type; crypto_alg_index above the last row.
const Alg& get(Type type);

// Index of the row whose name equals `name` ignoring ASCII case (no trimming, no aliases).
// Failure: crypto_alg "<name>: not found".
Type lookup(std::string_view name);

// The row's name; for type 0 the caller's default text when one is given.
const char* name(Type type, const char* default_name = nullptr);

// The type itself when the row is a cipher allowed on the data channel, else
// crypto_alg "<name>: bad cipher for data channel use".
Type legal_dc_cipher(Type type);

// Calls the predicate once per row in index order, whatever it answers.
void for_each(const std::function<bool(Type, const Alg&)>& predicate);

// Recomputes DC_ALLOWED for every row. `preferred` admits only AEAD ciphers; `legacy` admits ciphers
// with blocks of 8 bytes or less and digests shorter than 20 bytes. A cipher the library context cannot
// supply is never allowed. Instantiated for OpenSSLCryptoAPI.
template <typename CRYPTO_API>
void allow_default_dc_algs(typename CRYPTO_API::LibContext libctx, bool preferred, bool legacy);

inline std::uint32_t size(Type type) { return get(type).size; }
inline std::uint32_t iv_length(Type type) { return get(type).iv_length; }
inline std::uint32_t block_size(Type type) { return get(type).block_size; }
inline Mode mode(Type type) { return get(type).mode(); }
inline std::uint64_t aead_usage_limit(Type type) { return get(type).aead_usage_limit; }
inline std::uint32_t flags(Type type) { return get(type).flags; }

}  // namespace corvane::CryptoAlgs
