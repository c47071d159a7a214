#pragma once
// tls-auth: the keyed HMAC stored inside every control packet, which otherwise travels in the clear.
// The protocol engine makes one context per configuration and one send and one receive instance per
// session, keys each with its direction's slice of the static key, and lays out the packets around
// them; these objects only compute and check the MAC over the regions they are given.
//
// A packet is seen as four consecutive regions: A = [0, l1), the MAC field M = [l1, l1+l2),
// B = [l1+l2, l1+l2+l3) and C = [l1+l2+l3, size). The MAC covers B, then A, then C; M itself is never fed,
// so its previous content does not matter.

#include <openssl/crypto.h>

#include <cstddef>
#include <exception>

#include "core/corvane/foundation/buffer.hpp"
#include "core/corvane/foundation/exception.hpp"
#include "core/corvane/foundation/rc.hpp"
#include "core/corvane/openssl/crypto/crypto_algs.hpp"
#include "core/corvane/openssl/crypto/openssl_crypto_api.hpp"

namespace corvane {

class CrvnHMACInstance : public RC<thread_unsafe_refcount> {
public:
    using Ptr = RCPtr<CrvnHMACInstance>;

    // (Re)keys the MAC with the first digest-length bytes of `key`.
    virtual void init(const ConstBuffer& key) = 0;
    // MAC length; valid after init.
    virtual std::size_t output_size() const = 0;
    // Writes the MAC into M. Throws crvn_hmac_context_bad_sizing (nothing written) when the packet is
    // shorter than l1+l2+l3 or l2 is not the MAC length.
    virtual void hmac_gen(unsigned char* data, std::size_t size, std::size_t l1, std::size_t l2,
                          std::size_t l3) = 0;
    // True when M holds the right MAC; false for a wrong MAC or bad sizing. Never modifies the packet.
    virtual bool hmac_cmp(const unsigned char* data, std::size_t size, std::size_t l1, std::size_t l2,
                          std::size_t l3) = 0;
};

class CrvnHMACContext : public RC<thread_unsafe_refcount> {
public:
    using Ptr = RCPtr<CrvnHMACContext>;

    // The digest's output length; crypto_alg_index for an index outside the table.
    virtual std::size_t size() const = 0;
    // A new, unkeyed instance.
    virtual CrvnHMACInstance::Ptr new_obj() = 0;
};

class CrvnHMACFactory : public RC<thread_unsafe_refcount> {
public:
    using Ptr = RCPtr<CrvnHMACFactory>;

    virtual CrvnHMACContext::Ptr new_obj(CryptoAlgs::Type digest) = 0;
};

// The MAC computation over one keyed HMAC context.
template <typename CRYPTO_API>
class CrvnHMAC {
public:
    CRVN_SIMPLE_EXCEPTION(crvn_hmac_context_digest_size);
    CRVN_SIMPLE_EXCEPTION(crvn_hmac_context_bad_sizing);

    void init(CryptoAlgs::Type digest, const ConstBuffer& key)
    {
        const std::size_t digest_size = CryptoAlgs::size(digest);
        if (key.size() < digest_size)
            throw crvn_hmac_context_digest_size();
        ctx_.init(digest, key.c_data(), digest_size);
    }

    std::size_t output_size() const { return ctx_.size(); }

    void hmac_gen(unsigned char* data, std::size_t size, std::size_t l1, std::size_t l2, std::size_t l3)
    {
        if (!sizing_ok(size, l1, l2, l3))
            throw crvn_hmac_context_bad_sizing();
        feed(data, size, l1, l2, l3);
        ctx_.final(data + l1);
    }

    bool hmac_cmp(const unsigned char* data, std::size_t size, std::size_t l1, std::size_t l2, std::size_t l3)
    {
        if (!sizing_ok(size, l1, l2, l3))
            return false;
        unsigned char local[CRYPTO_API::HMACContext::MAX_HMAC_SIZE];
        feed(data, size, l1, l2, l3);
        ctx_.final(local);
        return CRYPTO_memcmp(data + l1, local, l2) == 0;
    }

private:
    bool sizing_ok(std::size_t size, std::size_t l1, std::size_t l2, std::size_t l3) const
    {
        // Sums are checked piecewise so that huge region lengths cannot wrap around.
        return l2 == ctx_.size() && l1 <= size && l2 <= size - l1 && l3 <= size - l1 - l2;
    }

    void feed(const unsigned char* data, std::size_t size, std::size_t l1, std::size_t l2, std::size_t l3)
    {
        const std::size_t lsum = l1 + l2 + l3;
        ctx_.reset();
        ctx_.update(data + l1 + l2, l3);
        ctx_.update(data, l1);
        ctx_.update(data + lsum, size - lsum);
    }

    typename CRYPTO_API::HMACContext ctx_;
};

template <typename CRYPTO_API>
class CryptoCrvnHMACInstance : public CrvnHMACInstance {
public:
    explicit CryptoCrvnHMACInstance(CryptoAlgs::Type digest) : digest_(digest) {}

    void init(const ConstBuffer& key) override
    {
        CryptoAlgs::get(digest_);  // crypto_alg_index for an index outside the table
        hmac_.init(digest_, key);
    }
    std::size_t output_size() const override { return hmac_.output_size(); }
    void hmac_gen(unsigned char* data, std::size_t size, std::size_t l1, std::size_t l2, std::size_t l3) override
    {
        hmac_.hmac_gen(data, size, l1, l2, l3);
    }
    bool hmac_cmp(const unsigned char* data, std::size_t size, std::size_t l1, std::size_t l2,
                  std::size_t l3) override
    {
        return hmac_.hmac_cmp(data, size, l1, l2, l3);
    }

private:
    CryptoAlgs::Type digest_;
    CrvnHMAC<CRYPTO_API> hmac_;
};

template <typename CRYPTO_API>
class CryptoCrvnHMACContext : public CrvnHMACContext {
public:
    explicit CryptoCrvnHMACContext(CryptoAlgs::Type digest) : digest_(digest) {}

    std::size_t size() const override { return CryptoAlgs::size(digest_); }
    CrvnHMACInstance::Ptr new_obj() override { return CrvnHMACInstance::Ptr(new CryptoCrvnHMACInstance<CRYPTO_API>(digest_)); }

private:
    CryptoAlgs::Type digest_;
};

template <typename CRYPTO_API>
class CryptoCrvnHMACFactory : public CrvnHMACFactory {
public:
    CrvnHMACContext::Ptr new_obj(CryptoAlgs::Type digest) override
    {
        return CrvnHMACContext::Ptr(new CryptoCrvnHMACContext<CRYPTO_API>(digest));
    }
};

}  // namespace corvane
