#pragma once
// The epoch data channel: AEAD with a key schedule of its own (DataChannelEpoch). Each packet is
//
//   packet id (8 bytes, big-endian: epoch in the top 16 bits) · ciphertext · tag (16)
//
// sealed under the epoch key's implicit IV XORed with the packet id, with the 4-byte data-packet
// header and the packet id as additional data. The header is required: a packet without one (P_DATA_V1)
// cannot be protected in this format. The protocol engine puts the header in front afterwards.
// One owner, one thread (the session's event loop).

#include <cstdint>
#include <ctime>

#include "core/corvane/foundation/buffer.hpp"
#include "core/corvane/foundation/error_type.hpp"
#include "core/corvane/foundation/exception.hpp"
#include "core/corvane/foundation/frame.hpp"
#include "core/corvane/foundation/session_stats.hpp"
#include "core/corvane/openssl/crypto/openssl_crypto_api.hpp"
#include "core/corvane/protocol/aead_context.hpp"
#include "core/corvane/protocol/crypto_dc.hpp"
#include "core/corvane/protocol/data_channel_epoch.hpp"

namespace corvane::AEADEpoch {

CRVN_EXCEPTION(aead_epoch_error);

// One key's epoch protection.
template <typename CRYPTO_API>
class Crypto : public CryptoDCInstance {
public:
    using Ptr = RCPtr<Crypto>;
    // The 16-byte tag and 4 of the 8 id bytes: the MSS arithmetic adds 4 id bytes for every AEAD format.
    static constexpr std::size_t ENCAP_OVERHEAD = 20;

    Crypto(CryptoDCChoice choice, Frame::Ptr frame, SessionStats::Ptr stats, typename CRYPTO_API::LibContext libctx);

    // Seals a non-empty packet in place, first rotating a used-up send key. Answers true (renegotiation
    // advised) once the send epoch is above 0xFF00. Raises aead_epoch_error "data-packet header
    // required" without `op32`, packet_id_wrap when the last epoch's ids run out, aead_epoch_error
    // "encrypt work buffer too small", and the AEAD context's errors.
    bool encrypt(BufferAllocated& buf, const unsigned char* op32) override;
    // Opens a packet in place. Answers SUCCESS, DECRYPT_ERROR (no header, shorter than its id, an epoch
    // without a key, or authentication failed) or REPLAY_ERROR (after counting the window's own code);
    // the packet is emptied on every failure and the key schedule changes only on success. Fewer than
    // 16 bytes behind the id raise openssl_gcm_error "decrypt input length too short"; a too-small work
    // buffer raises aead_epoch_error "decrypt work buffer too small".
    Error::Type decrypt(BufferAllocated& buf, std::time_t now, const unsigned char* op32) override;

    // HAS_CIPHER | HAS_CRYPTO, or HAS_CRYPTO alone for cipher "none".
    std::uint32_t defined() const override;
    // Builds the key schedule from the two secrets (the first 32 bytes of each). Raises
    // aead_epoch_error "AEAD Epoch requires epoch keys to be in use" when the choice has no epoch flag,
    // and the key errors of the schedule. The key buffers are released.
    void init_cipher(BufferAllocated&& encrypt_key, BufferAllocated&& decrypt_key) override;
    void init_hmac(BufferAllocated&&, BufferAllocated&&) override {}
    // Nothing: each epoch key has its own window. Replay failures are counted in the statistics the
    // instance was made with.
    void init_pid(const char*, int, const SessionStats::Ptr&) override {}
    void init_remote_peer_id(int) override {}
    bool consider_compression(const CompressContext&) override { return true; }
    void explicit_exit_notify() override {}
    void rekey(RekeyType) override {}

    // The key schedule, to inspect it (and in tests to move it where traffic would take hours to).
    const DataChannelEpoch& key_schedule() const noexcept { return epoch_; }
    DataChannelEpoch& key_schedule() noexcept { return epoch_; }

private:
    static constexpr std::size_t HEADER_SIZE = 4;
    static constexpr std::size_t ID_SIZE = 8;
    static constexpr std::size_t AD_SIZE = HEADER_SIZE + ID_SIZE;

    BufferAllocated encrypt_work_;
    BufferAllocated decrypt_work_;
    CryptoDCChoice choice_;
    Frame::Ptr frame_;
    SessionStats::Ptr stats_;
    typename CRYPTO_API::LibContext libctx_;
    DataChannelEpoch epoch_;
};

// The epoch data channel for one algorithm choice.
template <typename CRYPTO_API>
using CryptoContext = AEADContext<Crypto<CRYPTO_API>, typename CRYPTO_API::LibContext>;

extern template class Crypto<OpenSSLCryptoAPI>;

}  // namespace corvane::AEADEpoch
