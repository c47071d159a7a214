#pragma once
// Counted digest and HMAC instances made by algorithm-table index, for callers that hold them behind an
// interface: the HTTP proxy's Digest and NTLM authentication and the epoch key derivation.

#include <cstddef>

#include "core/corvane/foundation/rc.hpp"
#include "core/corvane/openssl/crypto/crypto_algs.hpp"

namespace corvane {

class DigestInstance : public RC<thread_unsafe_refcount> {
public:
    using Ptr = RCPtr<DigestInstance>;
    virtual void update(const unsigned char* in, std::size_t size) = 0;
    virtual std::size_t final(unsigned char* out) = 0;
    virtual std::size_t size() const = 0;
};

class HMACInstance : public RC<thread_unsafe_refcount> {
public:
    using Ptr = RCPtr<HMACInstance>;
    virtual void reset() = 0;
    virtual void update(const unsigned char* in, std::size_t size) = 0;
    virtual std::size_t final(unsigned char* out) = 0;
    virtual std::size_t size() const = 0;
};

class DigestFactory : public RC<thread_unsafe_refcount> {
public:
    using Ptr = RCPtr<DigestFactory>;
    // Both raise the init failures of the underlying digest or HMAC context.
    virtual DigestInstance::Ptr new_digest(CryptoAlgs::Type type) = 0;
    virtual HMACInstance::Ptr new_hmac(CryptoAlgs::Type type, const unsigned char* key, std::size_t key_len) = 0;
};

template <typename CRYPTO_API>
class CryptoDigestInstance : public DigestInstance {
public:
    CryptoDigestInstance(CryptoAlgs::Type type, typename CRYPTO_API::LibContext libctx)
    {
        ctx_.init(type, libctx);
    }
    void update(const unsigned char* in, std::size_t size) override { ctx_.update(in, size); }
    std::size_t final(unsigned char* out) override { return ctx_.final(out); }
    std::size_t size() const override { return ctx_.size(); }

private:
    typename CRYPTO_API::DigestContext ctx_;
};

template <typename CRYPTO_API>
class CryptoHMACInstance : public HMACInstance {
public:
    CryptoHMACInstance(CryptoAlgs::Type type, const unsigned char* key, std::size_t key_len)
    {
        ctx_.init(type, key, key_len);
    }
    void reset() override { ctx_.reset(); }
    void update(const unsigned char* in, std::size_t size) override { ctx_.update(in, size); }
    std::size_t final(unsigned char* out) override { return ctx_.final(out); }
    std::size_t size() const override { return ctx_.size(); }

private:
    typename CRYPTO_API::HMACContext ctx_;
};

template <typename CRYPTO_API>
class CryptoDigestFactory : public DigestFactory {
public:
    // Digests come from `libctx` (not owned; null: the default context). HMACs always use the default
    // context.
    explicit CryptoDigestFactory(typename CRYPTO_API::LibContext libctx = nullptr) : libctx_(libctx) {}

    DigestInstance::Ptr new_digest(CryptoAlgs::Type type) override
    {
        return DigestInstance::Ptr(new CryptoDigestInstance<CRYPTO_API>(type, libctx_));
    }
    HMACInstance::Ptr new_hmac(CryptoAlgs::Type type, const unsigned char* key, std::size_t key_len) override
    {
        return HMACInstance::Ptr(new CryptoHMACInstance<CRYPTO_API>(type, key, key_len));
    }

private:
    typename CRYPTO_API::LibContext libctx_;
};

}  // namespace corvane
