/*
 * Manages data-channel keys that change by epoch, with a separate chain of secrets for each
 * direction. An EpochKey steps along its chain, and each step yields the cipher key and implicit
 * IV of one EpochKeyState. The sender holds a single state; the receiver holds the current one,
 * the one it replaced and a list of future ones made in advance. The receive chain therefore runs
 * ahead of the current key and stands at the last future key's epoch. Promoting a future key
 * shifts the receive states, refills the list and pulls a lagging sender forward.
 */
#include "core/corvane/protocol/data_channel_epoch.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <openssl/crypto.h>

#include "core/corvane/protocol/hkdf.hpp"

namespace corvane {

// ---- EpochKey -----------------------------------------------------------------------------------

EpochKey::EpochKey(const ConstBuffer& secret)
{
    // A longer secret is accepted, but only its first SECRET_SIZE bytes are used.
    if (secret.size() < SECRET_SIZE)
        throw epoch_key_exception("Secret key too short to create epoch key");
    std::memcpy(secret_, secret.c_data(), SECRET_SIZE);
    // Counting starts at 1 because epoch 0 marks an empty key state.
    epoch_ = 1;
}

EpochKey::EpochKey(const EpochKey& o) noexcept : epoch_(o.epoch_)
{
    std::memcpy(secret_, o.secret_, SECRET_SIZE);
}

EpochKey& EpochKey::operator=(const EpochKey& o) noexcept
{
    // memmove keeps self-assignment defined, where memcpy on overlapping memory would not be.
    std::memmove(secret_, o.secret_, SECRET_SIZE);
    epoch_ = o.epoch_;
    return *this;
}

EpochKey::~EpochKey()
{
    OPENSSL_cleanse(secret_, SECRET_SIZE);
}

// Replaces the secret with one expanded from it, so the chain only goes forward: keys of an epoch
// must be derived before stepping past it.
void EpochKey::iterate()
{
    unsigned char next[SECRET_SIZE];
    hkdf_expand_label(secret_, SECRET_SIZE, "datakey upd", next, SECRET_SIZE);
    std::memcpy(secret_, next, SECRET_SIZE);
    OPENSSL_cleanse(next, SECRET_SIZE);
    ++epoch_;
}

void EpochKey::derive(CryptoAlgs::Type cipher, BufferAllocated& key, BufferAllocated& iv) const
{
    const std::size_t key_len = CryptoAlgs::size(cipher);
    const std::size_t iv_len = CryptoAlgs::iv_length(cipher);
    constexpr std::uint32_t secret_flags = BufAllocFlags::ZERO_ON_FREE | BufAllocFlags::START_FULL;
    key = BufferAllocated(key_len, secret_flags);
    iv = BufferAllocated(iv_len, secret_flags);
    hkdf_expand_label(secret_, SECRET_SIZE, "data_key", key.data(), key_len);
    hkdf_expand_label(secret_, SECRET_SIZE, "data_iv", iv.data(), iv_len);
}

// ---- EpochKeyState ------------------------------------------------------------------------------

template <typename PacketID>
EpochKeyState<PacketID>::EpochKeyState(EpochKeyState&& o) noexcept
{
    *this = std::move(o);
}

// The source is left as an empty state (epoch 0, IV wiped).
template <typename PacketID>
EpochKeyState<PacketID>& EpochKeyState<PacketID>::operator=(EpochKeyState&& o) noexcept
{
    // Without this test a self-move would wipe the state's own IV and set its epoch to 0.
    if (this != &o) {
        epoch = std::exchange(o.epoch, 0);
        cipher = std::move(o.cipher);
        std::memcpy(implicit_iv, o.implicit_iv, IV_SIZE);
        OPENSSL_cleanse(o.implicit_iv, IV_SIZE);
        pid = std::move(o.pid);
    }
    return *this;
}

template <typename PacketID>
EpochKeyState<PacketID>::~EpochKeyState()
{
    OPENSSL_cleanse(implicit_iv, IV_SIZE);
}

template <typename PacketID>
void EpochKeyState<PacketID>::derive_from(const EpochKey& key, CryptoAlgs::Type type, OSSL_LIB_CTX* libctx,
                                          int mode)
{
    BufferAllocated cipher_key;
    BufferAllocated iv;
    key.derive(type, cipher_key, iv);
    // Checked before the copy below, which reads exactly IV_SIZE bytes from the buffer.
    if (iv.size() != IV_SIZE)
        throw epoch_key_exception("IV size mismatch. Expected IV size to be 12");
    cipher.init(libctx, type, cipher_key.c_data(), static_cast<std::uint32_t>(cipher_key.size()), mode);
    // Set only after the cipher has taken its key, so a fresh state whose setup throws still has
    // epoch 0 and reads as empty.
    epoch = key.epoch();
    std::memcpy(implicit_iv, iv.c_data(), IV_SIZE);
}

// XORs the id, high byte first, into the first 8 bytes of the IV; the last 4 stay as derived. For
// id 0x0001000000000005 (epoch 1, counter 5), out[7] is XORed with 5 and out[1] with 1. Different
// ids under one IV thus give different nonces.
template <typename PacketID>
void EpochKeyState<PacketID>::nonce(std::uint64_t id, unsigned char out[IV_SIZE]) const noexcept
{
    std::memcpy(out, implicit_iv, IV_SIZE);
    for (std::size_t i = 8; i-- > 0; id >>= 8)
        out[i] ^= static_cast<unsigned char>(id);
}

template struct EpochKeyState<PacketIDDataSend>;
template struct EpochKeyState<PacketIDDataReceive>;

// ---- DataChannelEpoch ---------------------------------------------------------------------------

namespace {

constexpr std::uint64_t COUNTER_MASK = 0xFFFFFFFFFFFF;  // the low 48 bits of an id
constexpr std::uint64_t LAST_COUNTER = 0xFFFFFFFFFFFE;  // the last counter a sender may use

}  // namespace

// The current receive key must be derived before the refill, which steps the receive chain
// onwards. With a future count of 4, current_ is epoch 1, the list holds 2 to 5 and the receive
// chain ends at 5.
DataChannelEpoch::DataChannelEpoch(CryptoAlgs::Type cipher, const ConstBuffer& encrypt_secret,
                                   const ConstBuffer& decrypt_secret, OSSL_LIB_CTX* libctx,
                                   std::uint16_t future_count)
    : cipher_(cipher),
      libctx_(libctx),
      future_count_(future_count),
      send_epoch_key_(encrypt_secret),
      receive_epoch_key_(decrypt_secret)
{
    current_.derive_from(receive_epoch_key_, cipher_, libctx_, OpenSSLCrypto::CipherContextAEAD::DECRYPT);
    derive_send_key();
    refill_future_keys();
}

bool DataChannelEpoch::send_key_used_up(std::uint64_t usage, std::uint64_t limit, std::uint64_t last_id) noexcept
{
    // A limit of 0 means no usage limit, and usage equal to the limit still passes. The mask
    // strips the epoch from the top 16 bits: id 0x0002FFFFFFFFFFFE has counter 0xFFFFFFFFFFFE, so
    // the key is used up.
    return (limit != 0 && usage > limit) || (last_id & COUNTER_MASK) >= LAST_COUNTER;
}

void DataChannelEpoch::derive_send_key()
{
    send_.derive_from(send_epoch_key_, cipher_, libctx_, OpenSSLCrypto::CipherContextAEAD::ENCRYPT);
    // The epoch fills the top 16 bits, so epoch 2 starts at 0x0002000000000000 and the counter
    // restarts with the new key. The epoch is widened first because shifting a 32-bit int by 48 is
    // undefined.
    send_.pid = PacketIDDataSend(true, std::uint64_t{send_.epoch} << 48);
}

void DataChannelEpoch::check_send_rotation()
{
    // Leaves before rotate_send_key, which throws at this epoch.
    if (send_.epoch == MAX_EPOCH)
        return;
    if (send_key_used_up(send_.cipher.usage(), send_.cipher.limit(), send_.pid.counter()))
        rotate_send_key();
}

void DataChannelEpoch::rotate_send_key()
{
    if (send_.epoch == MAX_EPOCH)
        throw epoch_key_exception("Send epoch at limit");
    send_epoch_key_.iterate();
    derive_send_key();
}

// Returns a pointer into this object, or null when no key fits the epoch; the lookup changes
// nothing. Do not keep the pointer across promote_receive_key, which moves the states and may drop
// the list entry it points to.
EpochReceiveKey* DataChannelEpoch::find_receive_key(std::uint16_t epoch)
{
    // Epoch 0 marks an empty state; no packet may select one.
    if (epoch == 0)
        return nullptr;
    if (epoch == current_.epoch)
        return &current_;
    if (retiring_.epoch != 0 && epoch == retiring_.epoch)
        return &retiring_;
    // Of the older epochs only the retiring one, matched above, is still served. This also keeps
    // the index subtraction below from going negative.
    if (epoch <= current_.epoch)
        return nullptr;
    if (epoch > current_.epoch + FUTURE_KEYS || epoch > MAX_EPOCH - 1 - FUTURE_KEYS)
        return nullptr;
    // The list holds consecutive epochs starting right after the current one: with current 3,
    // epoch 5 gives index 1, behind epoch 4. The next test covers a list shorter than the window.
    const std::size_t index = static_cast<std::size_t>(epoch - current_.epoch - 1);
    if (index >= future_.size() || future_[index].epoch != epoch)
        return nullptr;
    return &future_[index];
}

void DataChannelEpoch::promote_receive_key(std::uint16_t epoch)
{
    // The current and retiring epochs end here, so repeating a promotion has no effect.
    if (epoch <= current_.epoch)
        return;
    const auto found =
        std::find_if(future_.begin(), future_.end(), [epoch](const EpochReceiveKey& k) { return k.epoch == epoch; });
    if (found == future_.end())
        throw epoch_key_exception("Updating to new epoch receive key that is not a valid candidate");

    // The sender never stays behind the epoch the peer has moved to.
    if (send_.epoch < epoch) {
        // The chain has to pass through each epoch, but only the last one needs a cipher. A sender
        // at epoch 1 with the peer at 4 steps three times and derives once.
        while (send_epoch_key_.epoch() < epoch)
            send_epoch_key_.iterate();
        derive_send_key();
    }

    // This must come before current_ is overwritten. The former retiring key is lost here, so its
    // late packets no longer find a key. Going from 3 straight to 6 keeps 3 as retiring, and the
    // refill drops 4 and 5.
    retiring_ = std::move(current_);
    current_ = std::move(*found);  // leaves an empty state in the list, dropped by the refill
    refill_future_keys();
}

void DataChannelEpoch::refill_future_keys()
{
    if (current_.epoch == 0)
        throw epoch_key_exception("Current receive key not initialised");
    // Dropping the used and skipped keys first keeps the check below meaningful when the last future key
    // was the one promoted (its place in the list is then an empty state).
    const std::uint16_t current = current_.epoch;
    std::erase_if(future_, [current](const EpochReceiveKey& k) { return k.epoch <= current; });
    // The receive chain must stand at the last key made: the end of the list or, when that is
    // empty, the current key. With keys 2 to 5 in the list, promoting 5 empties it and both sides
    // are 5, so the refill continues with 6.
    if (!future_.empty() ? future_.back().epoch != receive_epoch_key_.epoch()
                         : receive_epoch_key_.epoch() != current)
        throw epoch_key_exception("Epoch key generation and future keys mismatch detected");

    future_.reserve(future_count_);
    while (future_.size() < future_count_) {
        // Step first, then derive, since the chain's present epoch already has its key.
        receive_epoch_key_.iterate();
        EpochReceiveKey& key = future_.emplace_back();
        key.derive_from(receive_epoch_key_, cipher_, libctx_, OpenSSLCrypto::CipherContextAEAD::DECRYPT);
        // Each epoch gets its own packet-id state, because the sender's counter starts again with
        // every key.
        key.pid.init("Epoch receive packet ID", key.epoch);
    }
}

}  // namespace corvane
