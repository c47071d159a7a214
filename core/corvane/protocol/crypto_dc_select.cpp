/*
 * Maps a negotiated cipher to a context class through the mode flags in its algorithm table row,
 * testing the CBC/HMAC flag before the AEAD one. The factory passes its stored frame, statistics
 * and library context on to each context it makes, and its random source to the CBC/HMAC kind
 * alone. It keeps no record of the contexts, so two calls with the same choice give two separate
 * ones.
 */
#include "core/corvane/protocol/crypto_dc_select.hpp"

#include <string>
#include <utility>

#include "core/corvane/protocol/crypto_aead.hpp"
#include "core/corvane/protocol/crypto_aead_epoch.hpp"
#include "core/corvane/protocol/crypto_chm.hpp"

namespace corvane {

namespace {

// Makes an AEAD context of either format, checks the cipher only then (the new context is freed when
// the check raises), and reports digest "none".
template <typename Context, typename LibContext>
CryptoDCContext::Ptr make_aead(CryptoDCChoice choice, const Frame::Ptr& frame, const SessionStats::Ptr& stats,
                               LibContext libctx)
{
    RCPtr<Context> context(new Context(choice, frame, stats, libctx));
    CryptoAlgs::legal_dc_cipher(choice.cipher);
    context->set_digest(CryptoAlgs::NONE);
    return context;
}

}  // namespace

template <typename CRYPTO_API>
CryptoDCSelect<CRYPTO_API>::CryptoDCSelect(typename CRYPTO_API::LibContext libctx, Frame::Ptr frame,
                                           SessionStats::Ptr stats, StrongRandomAPI::Ptr rng)
    : frame_(std::move(frame)), stats_(std::move(stats)), rng_(std::move(rng)), libctx_(libctx)
{
}

template <typename CRYPTO_API>
CryptoDCContext::Ptr CryptoDCSelect<CRYPTO_API>::new_obj(CryptoDCChoice choice)
{
    const CryptoAlgs::Alg& alg = CryptoAlgs::get(choice.cipher);
    if (alg.flags & CryptoAlgs::CBC_HMAC_MODE)
        return CryptoDCContext::Ptr(new CryptoContextCHM<CRYPTO_API>(choice, frame_, stats_, rng_, libctx_));
    if (alg.flags & CryptoAlgs::AEAD_MODE) {
        // The epoch flag counts only for AEAD rows; a CBC choice that has it set was already
        // served above.
        if (choice.epoch)
            return make_aead<AEADEpoch::CryptoContext<CRYPTO_API>>(choice, frame_, stats_, libctx_);
        return make_aead<AEAD::CryptoContext<CRYPTO_API>>(choice, frame_, stats_, libctx_);
    }
    throw crypto_dc_select(std::string(alg.name) + ": only CBC/HMAC and AEAD cipher modes supported");
}

// The header declares this instantiation extern, so the members defined here reach other source
// files through this line.
template class CryptoDCSelect<OpenSSLCryptoAPI>;

}  // namespace corvane
