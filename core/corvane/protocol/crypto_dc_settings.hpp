#pragma once
// The data-channel settings of a protocol configuration: the negotiated algorithm choice together with
// the data-channel factory, and the context made from both on demand. The profile sets the choice, the
// server's push may change it (which marks it dirty), and the next request for the context makes a new
// one. Copies of a configuration share the factory and the context but keep their own choice.

#include <cstdint>
#include <utility>

#include "core/corvane/foundation/exception.hpp"
#include "core/corvane/openssl/crypto/crypto_algs.hpp"
#include "core/corvane/protocol/crypto_dc.hpp"

namespace corvane {

class CryptoDCSettings {
public:
    // current_context() found no factory to make a context with.
    CRVN_SIMPLE_EXCEPTION(no_data_channel_factory);

    // Installs the factory; any context made before is dropped and the choice counts as clean.
    void install_factory(CryptoDCFactory::Ptr factory) noexcept
    {
        factory_ = std::move(factory);
        context_.reset();
        dirty_ = false;
    }

    // Stores the cipher and marks the choice dirty when it differs from the stored one.
    void choose_cipher(CryptoAlgs::Type cipher) noexcept
    {
        if (cipher != choice_.cipher) {
            choice_.cipher = cipher;
            dirty_ = true;
        }
    }
    // Stores the digest and marks the choice dirty when it differs from the effective digest (none for
    // an AEAD cipher). Throws CryptoAlgs::crypto_alg_index for a stored cipher outside the table.
    void choose_digest(CryptoAlgs::Type digest)
    {
        if (digest != effective_digest()) {
            choice_.digest = digest;
            dirty_ = true;
        }
    }
    // Stores the method; the context needs no remaking for it.
    void choose_key_derivation(std::uint32_t method) noexcept { choice_.key_derivation = method; }
    // Sets the epoch flag (and marks the choice dirty) the first time.
    void enable_epoch_keys() noexcept
    {
        if (!choice_.epoch) {
            choice_.epoch = true;
            dirty_ = true;
        }
    }

    // The context for the current choice, made (and the old one released) when there is none or the
    // choice changed since. Throws no_data_channel_factory without a factory, and what the factory
    // throws for a choice it cannot serve.
    CryptoDCContext::Ptr current_context()
    {
        if (!context_ || dirty_) {
            if (!factory_)
                throw no_data_channel_factory();
            context_ = factory_->new_obj(choice_);
            dirty_ = false;
        }
        return context_;
    }

    CryptoAlgs::Type cipher() const noexcept { return choice_.cipher; }
    // The stored digest, which an AEAD cipher ignores.
    CryptoAlgs::Type digest() const noexcept { return choice_.digest; }
    // NONE for an AEAD cipher, else the stored digest. Throws CryptoAlgs::crypto_alg_index for a
    // cipher outside the table.
    CryptoAlgs::Type effective_digest() const
    {
        return CryptoAlgs::mode(choice_.cipher) == CryptoAlgs::AEAD ? CryptoAlgs::NONE : choice_.digest;
    }
    std::uint32_t key_derivation() const noexcept { return choice_.key_derivation; }
    bool use_epoch_keys() const noexcept { return choice_.epoch; }
    const CryptoDCChoice& choice() const noexcept { return choice_; }
    bool dirty() const noexcept { return dirty_; }
    const CryptoDCFactory::Ptr& factory() const noexcept { return factory_; }

private:
    CryptoDCChoice choice_;
    bool dirty_ = false;
    CryptoDCFactory::Ptr factory_;
    CryptoDCContext::Ptr context_;
};

}  // namespace corvane
