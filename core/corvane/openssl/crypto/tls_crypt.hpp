#pragma once
// tls-crypt (also the base of tls-crypt-v2): an HMAC-SHA256 tag authenticates the packet header and
// plaintext, and AES-256-CTR encrypts the plaintext with the tag as IV. The protocol engine makes one
// context per configuration and one send and one receive instance per session; a send instance only
// encrypts and a receive instance only decrypts, and neither works before it is keyed.
//
// The checking side never throws per packet: a wrong tag answers false and a failed decryption 0, and
// the caller drops the packet.

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <cstddef>

#include "core/corvane/foundation/buffer.hpp"
#include "core/corvane/foundation/exception.hpp"
#include "core/corvane/foundation/rc.hpp"
#include "core/corvane/openssl/crypto/crypto_algs.hpp"
#include "core/corvane/openssl/crypto/openssl_crypto_api.hpp"

namespace corvane {

class TLSCryptInstance : public RC<thread_unsafe_refcount> {
public:
    using Ptr = RCPtr<TLSCryptInstance>;

    // Keys the MAC with the first digest-length bytes of key_hmac and the cipher (fetched from libctx)
    // with key_crypt, in the instance's direction.
    virtual void init(OSSL_LIB_CTX* libctx, const ConstBuffer& key_hmac, const ConstBuffer& key_crypt) = 0;
    // Tag length; valid after init.
    virtual std::size_t output_size() const = 0;
    // Writes the tag over header and payload into the output_size() bytes right after the header.
    virtual bool hmac_gen(unsigned char* header, std::size_t header_len, const unsigned char* payload,
                          std::size_t payload_len) = 0;
    // Compares the tag after the header with one computed over header and payload, in constant time.
    virtual bool hmac_cmp(const unsigned char* header, std::size_t header_len, const unsigned char* payload,
                          std::size_t payload_len) = 0;
    // Encrypts (send instance) or decrypts (receive instance) in_len bytes into out with the IV at iv;
    // the number of bytes written, 0 on failure or when out_capacity cannot take the result. The wrong
    // direction, or use before init, throws crvn_tls_crypt_wrong_mode.
    virtual std::size_t encrypt(const unsigned char* iv, unsigned char* out, std::size_t out_capacity,
                                const unsigned char* in, std::size_t in_len) = 0;
    virtual std::size_t decrypt(const unsigned char* iv, unsigned char* out, std::size_t out_capacity,
                                const unsigned char* in, std::size_t in_len) = 0;
};

class TLSCryptContext : public RC<thread_unsafe_refcount> {
public:
    using Ptr = RCPtr<TLSCryptContext>;

    virtual std::size_t digest_size() const = 0;
    virtual std::size_t cipher_key_size() const = 0;
    virtual TLSCryptInstance::Ptr new_obj_send() = 0;
    virtual TLSCryptInstance::Ptr new_obj_recv() = 0;
};

class TLSCryptFactory : public RC<thread_unsafe_refcount> {
public:
    using Ptr = RCPtr<TLSCryptFactory>;

    // `libctx` is the TLS configuration's library context, or null for the default one.
    virtual TLSCryptContext::Ptr new_obj(OSSL_LIB_CTX* libctx, CryptoAlgs::Type digest, CryptoAlgs::Type cipher) = 0;
};

template <typename CRYPTO_API>
class TLSCrypt {
public:
    CRVN_SIMPLE_EXCEPTION(crvn_tls_crypt_context_digest_size);
    CRVN_SIMPLE_EXCEPTION(crvn_tls_crypt_wrong_mode);
    // key_crypt holds fewer bytes than the cipher's key length: the cipher would read past the key.
    CRVN_SIMPLE_EXCEPTION(crvn_tls_crypt_context_key_size);

    void init(OSSL_LIB_CTX* libctx, CryptoAlgs::Type digest, CryptoAlgs::Type cipher, const ConstBuffer& key_hmac,
              const ConstBuffer& key_crypt, int mode)
    {
        mode_ = -1;
        const std::size_t digest_size = CryptoAlgs::size(digest);
        if (key_hmac.size() < digest_size)
            throw crvn_tls_crypt_context_digest_size();
        hmac_.init(digest, key_hmac.c_data(), digest_size);
        if (key_crypt.size() < CryptoAlgs::size(cipher))
            throw crvn_tls_crypt_context_key_size();
        cipher_.init(libctx, cipher, key_crypt.c_data(), mode);
        mode_ = mode;
    }

    std::size_t output_size() const { return hmac_.size(); }

    bool hmac_gen(unsigned char* header, std::size_t header_len, const unsigned char* payload, std::size_t payload_len)
    {
        tag(header, header_len, payload, payload_len, header + header_len);
        return true;
    }

    bool hmac_cmp(const unsigned char* header, std::size_t header_len, const unsigned char* payload,
                  std::size_t payload_len)
    {
        unsigned char local[CRYPTO_API::HMACContext::MAX_HMAC_SIZE];
        tag(header, header_len, payload, payload_len, local);
        return CRYPTO_memcmp(header + header_len, local, output_size()) == 0;
    }

    std::size_t crypt(int mode, const unsigned char* iv, unsigned char* out, std::size_t out_capacity,
                      const unsigned char* in, std::size_t in_len)
    {
        if (mode_ != mode)
            throw crvn_tls_crypt_wrong_mode();
        // A block cipher may write one block more than it was given.
        const std::size_t block = cipher_.block_size() > 1 ? cipher_.block_size() : 0;
        if (out_capacity < in_len || out_capacity - in_len < block)
            return 0;
        cipher_.reset(iv);
        std::size_t written = 0, tail = 0;
        if (!cipher_.update(out, written, in, in_len) || !cipher_.final(out + written, tail)) {
            ERR_clear_error();
            return 0;
        }
        return written + tail;
    }

private:
    void tag(const unsigned char* header, std::size_t header_len, const unsigned char* payload,
             std::size_t payload_len, unsigned char* out)
    {
        hmac_.reset();
        hmac_.update(header, header_len);
        hmac_.update(payload, payload_len);
        hmac_.final(out);
    }

    typename CRYPTO_API::HMACContext hmac_;
    typename CRYPTO_API::CipherContext cipher_;
    int mode_ = -1;
};

template <typename CRYPTO_API>
class CryptoTLSCryptInstance : public TLSCryptInstance {
public:
    CryptoTLSCryptInstance(OSSL_LIB_CTX* libctx, CryptoAlgs::Type digest, CryptoAlgs::Type cipher, int mode)
        : digest_(digest), cipher_(cipher), mode_(mode), libctx_(libctx)
    {
    }

    void init(OSSL_LIB_CTX* libctx, const ConstBuffer& key_hmac, const ConstBuffer& key_crypt) override
    {
        CryptoAlgs::get(digest_);  // crypto_alg_index for an index outside the table
        tls_crypt_.init(libctx, digest_, cipher_, key_hmac, key_crypt, mode_);
    }
    std::size_t output_size() const override { return tls_crypt_.output_size(); }
    bool hmac_gen(unsigned char* header, std::size_t header_len, const unsigned char* payload,
                  std::size_t payload_len) override
    {
        return tls_crypt_.hmac_gen(header, header_len, payload, payload_len);
    }
    bool hmac_cmp(const unsigned char* header, std::size_t header_len, const unsigned char* payload,
                  std::size_t payload_len) override
    {
        return tls_crypt_.hmac_cmp(header, header_len, payload, payload_len);
    }
    std::size_t encrypt(const unsigned char* iv, unsigned char* out, std::size_t out_capacity, const unsigned char* in,
                        std::size_t in_len) override
    {
        return tls_crypt_.crypt(CRYPTO_API::CipherContext::ENCRYPT, iv, out, out_capacity, in, in_len);
    }
    std::size_t decrypt(const unsigned char* iv, unsigned char* out, std::size_t out_capacity, const unsigned char* in,
                        std::size_t in_len) override
    {
        return tls_crypt_.crypt(CRYPTO_API::CipherContext::DECRYPT, iv, out, out_capacity, in, in_len);
    }

private:
    CryptoAlgs::Type digest_;
    CryptoAlgs::Type cipher_;
    int mode_;
    [[maybe_unused]] OSSL_LIB_CTX* libctx_;  // kept from the context, not owned; init takes its own
    TLSCrypt<CRYPTO_API> tls_crypt_;
};

template <typename CRYPTO_API>
class CryptoTLSCryptContext : public TLSCryptContext {
public:
    CryptoTLSCryptContext(OSSL_LIB_CTX* libctx, CryptoAlgs::Type digest, CryptoAlgs::Type cipher)
        : digest_(digest), cipher_(cipher), libctx_(libctx)
    {
    }

    std::size_t digest_size() const override { return CryptoAlgs::size(digest_); }
    std::size_t cipher_key_size() const override { return CryptoAlgs::size(cipher_); }
    TLSCryptInstance::Ptr new_obj_send() override
    {
        return TLSCryptInstance::Ptr(
            new CryptoTLSCryptInstance<CRYPTO_API>(libctx_, digest_, cipher_, CRYPTO_API::CipherContext::ENCRYPT));
    }
    TLSCryptInstance::Ptr new_obj_recv() override
    {
        return TLSCryptInstance::Ptr(
            new CryptoTLSCryptInstance<CRYPTO_API>(libctx_, digest_, cipher_, CRYPTO_API::CipherContext::DECRYPT));
    }

private:
    CryptoAlgs::Type digest_;
    CryptoAlgs::Type cipher_;
    OSSL_LIB_CTX* libctx_;  // not owned: the TLS configuration's context outlives its sessions
};

template <typename CRYPTO_API>
class CryptoTLSCryptFactory : public TLSCryptFactory {
public:
    TLSCryptContext::Ptr new_obj(OSSL_LIB_CTX* libctx, CryptoAlgs::Type digest, CryptoAlgs::Type cipher) override
    {
        return TLSCryptContext::Ptr(new CryptoTLSCryptContext<CRYPTO_API>(libctx, digest, cipher));
    }
};

}  // namespace corvane
