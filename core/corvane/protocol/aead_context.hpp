#pragma once
// The context shared by the two AEAD data-channel formats (plain AEAD and epoch keys): it keeps one
// negotiated choice and makes the format's instance for each key. An AEAD choice always reports digest
// "none", which the selecting factory sets.

#include <cstddef>
#include <utility>

#include "core/corvane/foundation/frame.hpp"
#include "core/corvane/foundation/session_stats.hpp"
#include "core/corvane/protocol/crypto_dc.hpp"

namespace corvane {

// `Instance` is the format's CryptoDCInstance, made from (choice, frame, statistics, library context),
// with its encapsulation overhead as Instance::ENCAP_OVERHEAD.
template <typename Instance, typename LibContext>
class AEADContext : public CryptoDCContext {
public:
    AEADContext(CryptoDCChoice choice, Frame::Ptr frame, SessionStats::Ptr stats, LibContext libctx)
        : CryptoDCContext(choice.key_derivation),
          choice_(choice),
          frame_(std::move(frame)),
          stats_(std::move(stats)),
          libctx_(libctx)
    {
    }

    // A new, unkeyed instance; the key id is not used.
    CryptoDCInstance::Ptr new_obj(unsigned int) override
    {
        return CryptoDCInstance::Ptr(new Instance(choice_, frame_, stats_, libctx_));
    }
    CryptoDCChoice crypto_info() const override { return choice_; }
    std::size_t encap_overhead() const override { return Instance::ENCAP_OVERHEAD; }

    void set_digest(CryptoAlgs::Type digest) noexcept { choice_.digest = digest; }

private:
    CryptoDCChoice choice_;
    Frame::Ptr frame_;
    SessionStats::Ptr stats_;
    LibContext libctx_;
};

}  // namespace corvane
