/*
 * Seals and opens packets with keys taken from an epoch schedule, which init_cipher has to build
 * before the first packet. Sending lets the schedule rotate, then takes its send key and an id
 * from that key; receiving reads the epoch out of the packet's id and looks up the key by it. Both
 * write into a work buffer that is then swapped with the packet's.
 */
#include "core/corvane/protocol/crypto_aead_epoch.hpp"

#include <cstring>
#include <utility>

#include "core/corvane/protocol/data_channel_buffer.hpp"

namespace corvane::AEADEpoch {

template <typename CRYPTO_API>
Crypto<CRYPTO_API>::Crypto(CryptoDCChoice choice, Frame::Ptr frame, SessionStats::Ptr stats,
                           typename CRYPTO_API::LibContext libctx)
    : choice_(choice), frame_(std::move(frame)), stats_(std::move(stats)), libctx_(libctx)
{
}

template <typename CRYPTO_API>
bool Crypto<CRYPTO_API>::encrypt(BufferAllocated& buf, const unsigned char* op32)
{
    if (buf.empty())
        return false;
    // Refusing here, before rotation and id, means a rejected packet uses up neither.
    if (!op32)
        throw aead_epoch_error("data-packet header required");

    // Rotation comes before the key is fetched, so that id, nonce and cipher below all belong to
    // the same epoch.
    epoch_.check_send_rotation();
    EpochSendKey& key = epoch_.send_key();
    const std::uint64_t id = key.pid.next();

    unsigned char ad[AD_SIZE];
    std::memcpy(ad, op32, HEADER_SIZE);
    key.pid.write(id, ad + HEADER_SIZE);
    unsigned char nonce[EpochSendKey::IV_SIZE];
    key.nonce(id, nonce);

    constexpr std::size_t tag_len = OpenSSLCrypto::CipherContextAEAD::AUTH_TAG_LEN;
    frame_->context(Frame::ENCRYPT_WORK).prepare_buffer(encrypt_work_);
    if (encrypt_work_.max_size() < buf.size())
        throw aead_epoch_error("encrypt work buffer too small");
    // The check above keeps this subtraction from wrapping. With a max_size() of 1510 and a
    // 1500-byte packet, 10 bytes are left for a 16-byte tag, so the buffer is reset to offset +
    // 1516.
    if (encrypt_work_.max_size() - buf.size() < tag_len) {
        // The tag follows the ciphertext: give the (empty) work buffer room for it.
        const std::size_t offset = encrypt_work_.offset();
        encrypt_work_.reset(offset + buf.size() + tag_len, encrypt_work_.flags());
        // The headroom is restored because the id is prepended after sealing.
        encrypt_work_.init_headroom(offset);
    }
    unsigned char* out = encrypt_work_.write_alloc(buf.size() + tag_len);
    key.cipher.encrypt(buf.c_data(), out, buf.size(), nonce, out + buf.size(), ad, AD_SIZE);

    // The packet takes the result; its old storage is the next packet's work buffer.
    buf.swap(encrypt_work_);
    std::memcpy(prepend_room(buf, ID_SIZE), ad + HEADER_SIZE, ID_SIZE);
    return key.epoch > DataChannelEpoch::EPOCH_WARNING;
}

template <typename CRYPTO_API>
Error::Type Crypto<CRYPTO_API>::decrypt(BufferAllocated& buf, std::time_t now, const unsigned char* op32)
{
    if (buf.empty())
        return Error::SUCCESS;
    // A packet the engine would otherwise deliver must not keep its bytes when it is refused.
    const auto refuse = [&buf](Error::Type type) {
        buf.clear();
        return type;
    };
    if (!op32 || buf.size() < ID_SIZE)
        return refuse(Error::DECRYPT_ERROR);

    unsigned char ad[AD_SIZE];
    std::memcpy(ad, op32, HEADER_SIZE);
    std::memcpy(ad + HEADER_SIZE, buf.c_data(), ID_SIZE);
    const std::uint64_t id = buf.read_u64();
    // An id of 0x0003000000000005 gives epoch 3. The epoch is not authenticated yet and only
    // selects a key; the full 64-bit id goes into the nonce and the replay test.
    const auto epoch = static_cast<std::uint16_t>(id >> 48);

    EpochReceiveKey* key = epoch_.find_receive_key(epoch);
    if (!key)
        return refuse(Error::DECRYPT_ERROR);
    unsigned char nonce[EpochReceiveKey::IV_SIZE];
    key->nonce(id, nonce);

    frame_->context(Frame::DECRYPT_WORK).prepare_buffer(decrypt_work_);
    if (decrypt_work_.max_size() < buf.size())
        throw aead_epoch_error("decrypt work buffer too small");
    // The tag pointer is null because the tag is the input's last 16 bytes: 116 bytes in leave 100
    // of plaintext, the size set below.
    if (!key->cipher.decrypt(buf.c_data(), decrypt_work_.data(), buf.size(), nonce, nullptr, ad, AD_SIZE))
        return refuse(Error::DECRYPT_ERROR);
    decrypt_work_.set_size(buf.size() - OpenSSLCrypto::CipherContextAEAD::AUTH_TAG_LEN);

    const Error::Type result = key->pid.test_add(id, now);
    if (result != Error::SUCCESS) {
        stats_->error(result);
        return refuse(Error::REPLAY_ERROR);
    }
    // Promotion waits for both authentication and the replay test, so a forged or repeated packet
    // cannot move the receive keys on.
    epoch_.promote_receive_key(key->epoch);
    buf.swap(decrypt_work_);
    return Error::SUCCESS;
}

template <typename CRYPTO_API>
std::uint32_t Crypto<CRYPTO_API>::defined() const
{
    return choice_.cipher != CryptoAlgs::NONE ? HAS_CIPHER | HAS_CRYPTO : HAS_CRYPTO;
}

template <typename CRYPTO_API>
void Crypto<CRYPTO_API>::init_cipher(BufferAllocated&& encrypt_key, BufferAllocated&& decrypt_key)
{
    const BufferAllocated ekey(std::move(encrypt_key));
    const BufferAllocated dkey(std::move(decrypt_key));
    if (!choice_.epoch)
        throw aead_epoch_error("AEAD Epoch requires epoch keys to be in use");
    epoch_ = DataChannelEpoch(choice_.cipher, ekey, dkey, libctx_);
}

template class Crypto<OpenSSLCryptoAPI>;

}  // namespace corvane::AEADEpoch
