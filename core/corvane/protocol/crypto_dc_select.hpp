#pragma once
// The data-channel factory of a client configuration: picks the implementation for a negotiated
// choice from the cipher's mode in the algorithm table. CBC ciphers and "none" get CBC+HMAC; AEAD
// ciphers get the epoch format when it was negotiated, the plain AEAD format otherwise.

#include "core/corvane/foundation/exception.hpp"
#include "core/corvane/foundation/frame.hpp"
#include "core/corvane/foundation/session_stats.hpp"
#include "core/corvane/openssl/crypto/openssl_crypto_api.hpp"
#include "core/corvane/openssl/crypto/random_api.hpp"
#include "core/corvane/protocol/crypto_dc.hpp"

namespace corvane {

CRVN_EXCEPTION(crypto_dc_select);

template <typename CRYPTO_API>
class CryptoDCSelect : public CryptoDCFactory {
public:
    using Ptr = RCPtr<CryptoDCSelect>;

    // `libctx` (not owned) is the TLS factory's library context; null selects the default one.
    CryptoDCSelect(typename CRYPTO_API::LibContext libctx, Frame::Ptr frame, SessionStats::Ptr stats,
                   StrongRandomAPI::Ptr rng);

    // A context for the choice. Raises CryptoAlgs::crypto_alg_index for a cipher outside the table,
    // CryptoAlgs::crypto_alg "<name>: bad cipher for data channel use" for an AEAD cipher not allowed
    // on the data channel (CBC rows are checked when an instance is made), and crypto_dc_select
    // "<name>: only CBC/HMAC and AEAD cipher modes supported" for any other row. An AEAD context
    // reports digest "none".
    CryptoDCContext::Ptr new_obj(CryptoDCChoice choice) override;

private:
    Frame::Ptr frame_;
    SessionStats::Ptr stats_;
    StrongRandomAPI::Ptr rng_;
    typename CRYPTO_API::LibContext libctx_;
};

extern template class CryptoDCSelect<OpenSSLCryptoAPI>;

}  // namespace corvane
