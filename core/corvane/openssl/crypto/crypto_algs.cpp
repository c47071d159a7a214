#include "core/corvane/openssl/crypto/crypto_algs.hpp"

#include <string>

#include "core/corvane/openssl/crypto/openssl_crypto_api.hpp"

namespace corvane::CryptoAlgs {

namespace {

constexpr std::uint64_t GCM_LIMIT = 68719476735ull;  // 2^36 - 1

// Writable because allow_default_dc_algs rewrites DC_ALLOWED; every other column is constant.
Alg algs[SIZE] = {
    {"none", CBC_HMAC_MODE | IS_CIPHER | IS_DIGEST, 0, 0, 0, 0},
    {"AES-128-CBC", CBC_HMAC_MODE | IS_CIPHER, 16, 16, 16, 0},
    {"AES-192-CBC", CBC_HMAC_MODE | IS_CIPHER, 24, 16, 16, 0},
    {"AES-256-CBC", CBC_HMAC_MODE | IS_CIPHER, 32, 16, 16, 0},
    {"DES-CBC", CBC_HMAC_MODE | IS_CIPHER, 8, 8, 8, 0},
    // Three-key triple DES: all 24 key bytes are used, as a three-key peer expects.
    {"DES-EDE3-CBC", CBC_HMAC_MODE | IS_CIPHER, 24, 8, 8, 0},
    {"BF-CBC", CBC_HMAC_MODE | IS_CIPHER, 16, 8, 8, 0},
    {"AES-256-CTR", IS_CIPHER, 32, 16, 16, 0},
    {"AES-128-GCM", AEAD_MODE | IS_CIPHER, 16, 12, 16, GCM_LIMIT},
    {"AES-192-GCM", AEAD_MODE | IS_CIPHER, 24, 12, 16, GCM_LIMIT},
    {"AES-256-GCM", AEAD_MODE | IS_CIPHER, 32, 12, 16, GCM_LIMIT},
    {"CHACHA20-POLY1305", AEAD_MODE | IS_CIPHER, 32, 12, 16, 0},
    {"MD4", IS_DIGEST, 16, 0, 0, 0},
    {"MD5", IS_DIGEST, 16, 0, 0, 0},
    {"SHA1", IS_DIGEST, 20, 0, 0, 0},
    {"SHA224", IS_DIGEST, 28, 0, 0, 0},
    {"SHA256", IS_DIGEST, 32, 0, 0, 0},
    {"SHA384", IS_DIGEST, 48, 0, 0, 0},
    {"SHA512", IS_DIGEST, 64, 0, 0, 0},
};

bool ascii_iequal(std::string_view a, std::string_view b) noexcept
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

template <typename CRYPTO_API>
bool dc_allowed(typename CRYPTO_API::LibContext libctx, Type type, const Alg& alg, bool preferred, bool legacy)
{
    // CTR has no data-channel mode of its own, and MD4 is never offered to a peer.
    if (type == AES_256_CTR || type == MD4)
        return false;
    if (preferred && alg.mode() != AEAD)
        return false;
    if (alg.mode() == AEAD) {
        if (type < AES_128_GCM || type > CHACHA20_POLY1305)
            return false;
        if (!CRYPTO_API::CipherContext::is_supported(libctx, type))
            return false;
    }
    // 64-bit blocks invite birthday attacks on long-lived keys; short digests are weak.
    if ((alg.flags & IS_CIPHER) && !legacy && alg.block_size <= 8)
        return false;
    if ((alg.flags & IS_DIGEST) && !legacy && alg.size < 20)
        return false;
    if (!(alg.flags & IS_CIPHER))
        return true;
    if (type == NONE || alg.mode() == AEAD)
        return true;
    return CRYPTO_API::CipherContext::is_supported(libctx, type);
}

}  // namespace

const Alg& get(Type type)
{
    if (type >= SIZE)
        throw crypto_alg_index();
    return algs[type];
}

Type lookup(std::string_view name)
{
    for (std::uint32_t i = 0; i < SIZE; ++i)
        if (ascii_iequal(name, algs[i].name))
            return static_cast<Type>(i);
    throw crypto_alg(std::string(name) + ": not found");
}

const char* name(Type type, const char* default_name)
{
    if (type == NONE && default_name)
        return default_name;
    return get(type).name;
}

Type legal_dc_cipher(Type type)
{
    const Alg& alg = get(type);
    if ((alg.flags & (IS_CIPHER | DC_ALLOWED)) == (IS_CIPHER | DC_ALLOWED))
        return type;
    throw crypto_alg(std::string(alg.name) + ": bad cipher for data channel use");
}

void for_each(const std::function<bool(Type, const Alg&)>& predicate)
{
    for (std::uint32_t i = 0; i < SIZE; ++i)
        predicate(static_cast<Type>(i), algs[i]);
}

template <typename CRYPTO_API>
void allow_default_dc_algs(typename CRYPTO_API::LibContext libctx, bool preferred, bool legacy)
{
    // Each row is written once, and only when its column changes: another client's session may be
    // choosing its cipher meanwhile, and must never see a row it may use cleared in passing (clearing the
    // whole column first made it refuse a valid cipher) nor race with a write that changes nothing.
    for (std::uint32_t i = 0; i < SIZE; ++i) {
        const std::uint32_t others = algs[i].flags & ~static_cast<std::uint32_t>(DC_ALLOWED);
        const std::uint32_t wanted =
            dc_allowed<CRYPTO_API>(libctx, static_cast<Type>(i), algs[i], preferred, legacy) ? others | DC_ALLOWED
                                                                                              : others;
        if (algs[i].flags != wanted)
            algs[i].flags = wanted;
    }
}

template void allow_default_dc_algs<OpenSSLCryptoAPI>(OSSL_LIB_CTX*, bool, bool);

}  // namespace corvane::CryptoAlgs
