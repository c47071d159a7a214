/*
 * Stretches one secret into as many bytes as a key, an IV or the next secret needs. The labelled
 * form checks its sizes, packs output length, prefixed label and empty context into a stack
 * record, and hands that record as info to the plain expansion, which chains HMAC blocks until the
 * output is full. Size errors are thrown before any output byte is written, and no state outlives
 * a call.
 */
#include "core/corvane/protocol/hkdf.hpp"

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include <openssl/crypto.h>

#include "core/corvane/openssl/crypto/crypto_algs.hpp"
#include "core/corvane/openssl/crypto/digest_factory.hpp"
#include "core/corvane/openssl/crypto/openssl_crypto_api.hpp"

namespace corvane {

namespace {

constexpr std::size_t HASH_LEN = 32;  // SHA-256
constexpr std::string_view LABEL_PREFIX = "crvn ";

}  // namespace

void hkdf_expand(const unsigned char* prk, std::size_t prk_len, const unsigned char* info, std::size_t info_len,
                 unsigned char* out, std::size_t out_len)
{
    if (out_len > 255 * HASH_LEN)
        throw std::runtime_error("HKDF output too long");
    CryptoDigestFactory<OpenSSLCryptoAPI> factory;
    const HMACInstance::Ptr hmac = factory.new_hmac(CryptoAlgs::SHA256, prk, prk_len);

    // T(n) = HMAC(PRK, T(n-1) | info | n), with T(0) empty.
    unsigned char t[HASH_LEN];
    std::size_t t_len = 0;
    std::size_t done = 0;
    // The size check above caps the loop at 255 blocks, so the one-byte counter cannot wrap before
    // the output is full. For out_len 44, block 1 gives 32 bytes and block 2 the remaining 12.
    for (unsigned char n = 1; done < out_len; ++n) {
        hmac->reset();
        // t_len is 0 in the first round, so the uninitialised t is not read.
        hmac->update(t, t_len);
        hmac->update(info, info_len);
        hmac->update(&n, 1);
        t_len = hmac->final(t);
        const std::size_t take = out_len - done < t_len ? out_len - done : t_len;
        std::memcpy(out + done, t, take);
        done += take;
    }
    OPENSSL_cleanse(t, sizeof t);
}

void hkdf_expand_label(const unsigned char* secret, std::size_t secret_len, std::string_view label,
                       unsigned char* out, std::size_t out_len)
{
    if (secret_len != HASH_LEN)
        throw std::runtime_error("hkdf secret length mismatch");
    // The record's second byte holds prefix + label length, so the label must leave it below 256.
    if (label.size() > 255 - LABEL_PREFIX.size() || out_len > 0xFFFF)
        throw std::runtime_error("HKDF input parameters are too large");

    unsigned char record[2 + 1 + 255 + 1];
    std::size_t n = 0;
    // With out_len 32 and the label "datakey upd" the record is 00 20, 10 (5 + 11), the 16 text
    // bytes and 00: 20 bytes.
    record[n++] = static_cast<unsigned char>(out_len >> 8);
    record[n++] = static_cast<unsigned char>(out_len);
    record[n++] = static_cast<unsigned char>(LABEL_PREFIX.size() + label.size());
    std::memcpy(record + n, LABEL_PREFIX.data(), LABEL_PREFIX.size());
    n += LABEL_PREFIX.size();
    std::memcpy(record + n, label.data(), label.size());
    n += label.size();
    record[n++] = 0;  // empty context
    hkdf_expand(secret, secret_len, record, n, out, out_len);
}

}  // namespace corvane
