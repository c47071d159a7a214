#pragma once
// The AEAD data channel (AES-GCM or ChaCha20-Poly1305 without epoch keys): each packet is
//
//   packet id (4 bytes, big-endian) · tag (16) · ciphertext (as long as the payload)
//
// sealed under the 12-byte nonce packet id · implicit IV tail (8 bytes of the key's HMAC slot), with
// the data-packet header (P_DATA_V2, when there is one) and the packet id as additional data. The
// protocol engine puts the header in front afterwards. The sender watches its packet ids and its key's
// usage and advises renegotiation well before either runs out.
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
#include "core/corvane/protocol/packet_id_data.hpp"

namespace corvane::AEAD {

CRVN_EXCEPTION(aead_error);

// Whether a key used `usage` times (invocations + blocks) out of a limit of `limit` (0: none) should be
// replaced: once usage passes 7/8 of the limit, leaving the last eighth for the renegotiation to finish.
constexpr bool usage_advises_renegotiation(std::uint64_t usage, std::uint64_t limit) noexcept
{
    return limit != 0 && usage > 7 * (limit / 8);
}

// One key's AEAD protection.
template <typename CRYPTO_API>
class Crypto : public CryptoDCInstance {
public:
    using Ptr = RCPtr<Crypto>;
    // The tag (the 4-byte id is counted by the protocol engine's MSS arithmetic).
    static constexpr std::size_t ENCAP_OVERHEAD = 16;

    Crypto(CryptoDCChoice choice, Frame::Ptr frame, SessionStats::Ptr stats, typename CRYPTO_API::LibContext libctx);

    // Seals a non-empty packet in place (`op32`: the P_DATA_V2 header, or null for P_DATA_V1). Answers
    // true when renegotiation is advised: packet ids at 0xFF000000 or beyond, or the key's usage past
    // 7/8 of its limit. Raises packet_id_wrap after id 0xFFFFFFFE, aead_error "encrypt work buffer too
    // small", the AEAD context's openssl_gcm_error, and BufferException when the id cannot be prepended.
    bool encrypt(BufferAllocated& buf, const unsigned char* op32) override;
    // Opens a packet in place. Answers SUCCESS, DECRYPT_ERROR (authentication failed) or REPLAY_ERROR
    // (after counting the window's own code), the packet emptied on failure; the window only sees
    // packets that authenticated. A packet shorter than id and tag raises BufferException
    // buffer_underflow; a too-small work buffer raises aead_error "decrypt work buffer too small".
    Error::Type decrypt(BufferAllocated& buf, std::time_t now, const unsigned char* op32) override;

    // HAS_CIPHER | HAS_HMAC | HAS_CRYPTO (the HMAC slots supply the nonce tails), or HAS_CRYPTO alone
    // for cipher "none".
    std::uint32_t defined() const override;
    // Keys both directions; openssl_gcm_error "insufficient key material" for a short key.
    void init_cipher(BufferAllocated&& encrypt_key, BufferAllocated&& decrypt_key) override;
    // Takes the nonce tails from the first 8 bytes; aead_error "insufficient key material for nonce
    // tail" for a shorter buffer.
    void init_hmac(BufferAllocated&& encrypt_key, BufferAllocated&& decrypt_key) override;
    void init_pid(const char* name, int unit, const SessionStats::Ptr& stats) override;
    void init_remote_peer_id(int) override {}
    bool consider_compression(const CompressContext&) override { return true; }
    void explicit_exit_notify() override {}
    void rekey(RekeyType) override {}

private:
    static constexpr std::size_t ID_SIZE = 4;
    static constexpr std::size_t TAIL_SIZE = 8;

    // Header (4) · packet id (4) · implicit IV tail (8): the nonce is the last 12 bytes, the additional
    // data the first 8 (with a header) or bytes 4..7 (without).
    struct Nonce {
        bool has_header = false;
        unsigned char data[16] = {};

        void set_header(const unsigned char* op32) noexcept;
        const unsigned char* iv() const noexcept { return data + 4; }
        const unsigned char* ad() const noexcept { return has_header ? data : data + 4; }
        std::size_t ad_len() const noexcept { return has_header ? 8 : 4; }
    };

    CryptoDCChoice choice_;
    Frame::Ptr frame_;
    SessionStats::Ptr stats_;
    typename CRYPTO_API::LibContext libctx_;

    typename CRYPTO_API::CipherContextAEAD send_ctx_;
    Nonce send_nonce_;
    PacketIDDataSend send_pid_;
    BufferAllocated send_work_;

    BufferAllocated recv_work_;
    typename CRYPTO_API::CipherContextAEAD recv_ctx_;
    Nonce recv_nonce_;
    PacketIDDataReceive recv_pid_;
};

// The AEAD data channel for one algorithm choice.
template <typename CRYPTO_API>
using CryptoContext = AEADContext<Crypto<CRYPTO_API>, typename CRYPTO_API::LibContext>;

extern template class Crypto<OpenSSLCryptoAPI>;

}  // namespace corvane::AEAD
