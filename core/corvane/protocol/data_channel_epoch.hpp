#pragma once
// The key schedule of the epoch data channel. Each direction starts from a 32-byte secret and derives a
// chain of secrets, one per epoch, by HKDF-Expand-Label; from each epoch's secret come that epoch's
// AEAD key and implicit IV. The sender moves to the next epoch when its key is used up; the receiver
// keeps the current key, the previous (retiring) one and the next 16 keyed and ready, and moves forward
// as soon as a packet of a later epoch authenticates. No message announces an epoch: the top 16 bits of
// every packet id carry it.
//
// Derivation (a few HMAC-SHA256 computations per key) happens at construction, at a send rotation and
// when the receiver promotes a key; steady-state packets only use the ready keys.
// One owner, one thread (the session's event loop).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/corvane/foundation/buffer.hpp"
#include "core/corvane/foundation/exception.hpp"
#include "core/corvane/openssl/crypto/crypto_algs.hpp"
#include "core/corvane/openssl/crypto/openssl_cipher_aead.hpp"
#include "core/corvane/protocol/packet_id_data.hpp"

namespace corvane {

CRVN_EXCEPTION(epoch_key_exception);

// One epoch's secret.
class EpochKey {
public:
    static constexpr std::size_t SECRET_SIZE = 32;

    // Epoch 0 and a zero secret: no key.
    EpochKey() noexcept = default;
    // Epoch 1 from the first 32 bytes of `secret`; epoch_key_exception "Secret key too short to create
    // epoch key" for fewer.
    explicit EpochKey(const ConstBuffer& secret);
    EpochKey(const EpochKey& o) noexcept;
    EpochKey& operator=(const EpochKey& o) noexcept;
    ~EpochKey();

    // Moves to the next epoch: secret := HKDF-Expand-Label(secret, "datakey upd", 32).
    void iterate();
    // This epoch's AEAD key (the cipher's key size) and IV (its IV length), in buffers wiped on release.
    void derive(CryptoAlgs::Type cipher, BufferAllocated& key, BufferAllocated& iv) const;

    std::uint16_t epoch() const noexcept { return epoch_; }

private:
    unsigned char secret_[SECRET_SIZE] = {};
    std::uint16_t epoch_ = 0;
};

// One derived key: its AEAD context, implicit IV and packet-id state (a sender's counter or a
// receiver's window). Epoch 0 marks an empty state.
template <typename PacketID>
struct EpochKeyState {
    static constexpr std::size_t IV_SIZE = OpenSSLCrypto::CipherContextAEAD::IV_LEN;

    EpochKeyState() noexcept = default;
    EpochKeyState(EpochKeyState&& o) noexcept;
    EpochKeyState& operator=(EpochKeyState&& o) noexcept;
    ~EpochKeyState();

    // Keys this state from `key` for `mode` (CipherContextAEAD::ENCRYPT or DECRYPT); raises
    // epoch_key_exception "IV size mismatch. Expected IV size to be 12" and the AEAD context's errors.
    void derive_from(const EpochKey& key, CryptoAlgs::Type cipher, OSSL_LIB_CTX* libctx, int mode);
    // The per-packet nonce: the implicit IV with its first 8 bytes XORed with the packet id (big-endian).
    void nonce(std::uint64_t id, unsigned char out[IV_SIZE]) const noexcept;

    std::uint16_t epoch = 0;
    OpenSSLCrypto::CipherContextAEAD cipher;
    unsigned char implicit_iv[IV_SIZE] = {};
    PacketID pid;
};

using EpochSendKey = EpochKeyState<PacketIDDataSend>;
using EpochReceiveKey = EpochKeyState<PacketIDDataReceive>;

class DataChannelEpoch {
public:
    static constexpr std::uint16_t FUTURE_KEYS = 16;
    static constexpr std::uint16_t MAX_EPOCH = 0xFFFF;
    // Above this send epoch every encryption advises renegotiating the whole key.
    static constexpr std::uint16_t EPOCH_WARNING = 0xFF00;

    // No keys (epoch 0 everywhere).
    DataChannelEpoch() = default;
    // Send key epoch 1 from `encrypt_secret`, current receive key epoch 1 from `decrypt_secret` and the
    // future receive keys 2 to future_count + 1. Raises the errors of EpochKey and of keying.
    DataChannelEpoch(CryptoAlgs::Type cipher, const ConstBuffer& encrypt_secret, const ConstBuffer& decrypt_secret,
                     OSSL_LIB_CTX* libctx, std::uint16_t future_count = FUTURE_KEYS);

    // Whether a send key with this usage, limit (0: none) and last id sent must be replaced before the
    // next packet: its usage passed the limit, or the last id's counter part reached 0xFFFFFFFFFFFE,
    // the last one a counter may send.
    static bool send_key_used_up(std::uint64_t usage, std::uint64_t limit, std::uint64_t last_id) noexcept;

    // Run before every encryption: rotates when the send key is used up, unless the send epoch is
    // already 0xFFFF (the key's ids then run out with packet_id_wrap).
    void check_send_rotation();
    // Moves the send key to the next epoch; epoch_key_exception "Send epoch at limit" at 0xFFFF.
    void rotate_send_key();
    // The receive key for a packet's epoch: current, retiring, or one of the next 16 (up to 65518);
    // null for epoch 0, an older or a farther epoch.
    EpochReceiveKey* find_receive_key(std::uint16_t epoch);
    // Run after a packet of `epoch` authenticated and passed its window: a future epoch becomes the
    // current one (the current one retiring, the skipped ones dropped) and the send key catches up to
    // it. epoch_key_exception "Updating to new epoch receive key that is not a valid candidate" when
    // `epoch` is not a future key.
    void promote_receive_key(std::uint16_t epoch);
    // Drops future keys at or below the current epoch and derives new ones up to the count.
    // epoch_key_exception "Current receive key not initialised" or "Epoch key generation and future
    // keys mismatch detected" when the schedule's invariants are broken.
    void refill_future_keys();

    EpochSendKey& send_key() noexcept { return send_; }
    const EpochReceiveKey& current_receive_key() const noexcept { return current_; }
    const EpochReceiveKey& retiring_receive_key() const noexcept { return retiring_; }
    const std::vector<EpochReceiveKey>& future_receive_keys() const noexcept { return future_; }

private:
    void derive_send_key();

    CryptoAlgs::Type cipher_ = CryptoAlgs::NONE;
    OSSL_LIB_CTX* libctx_ = nullptr;
    std::uint16_t future_count_ = FUTURE_KEYS;
    EpochSendKey send_;
    EpochReceiveKey current_;
    EpochReceiveKey retiring_;
    std::vector<EpochReceiveKey> future_;
    EpochKey send_epoch_key_;
    EpochKey receive_epoch_key_;  // the epoch of the last future key derived
};

}  // namespace corvane
