/*
 * Seals and opens data packets under one key, keeping a cipher context, nonce template, packet-id
 * state and work buffer for each direction. init_cipher keys the contexts and init_hmac fills the
 * nonce tails, so both have to run before the first packet. Each packet copies its direction's
 * template, adds its id and header, runs the cipher into the work buffer and swaps that buffer
 * with its own.
 */
#include "core/corvane/protocol/crypto_aead.hpp"

#include <cstring>
#include <utility>

#include "core/corvane/protocol/data_channel_buffer.hpp"

namespace corvane::AEAD {

template <typename CRYPTO_API>
void Crypto<CRYPTO_API>::Nonce::set_header(const unsigned char* op32) noexcept
{
    // Without a header, ad() starts at the id and covers 4 bytes instead of 8; iv() is the same
    // either way.
    if (op32) {
        std::memcpy(data, op32, 4);
        has_header = true;
    }
}

template <typename CRYPTO_API>
Crypto<CRYPTO_API>::Crypto(CryptoDCChoice choice, Frame::Ptr frame, SessionStats::Ptr stats,
                           typename CRYPTO_API::LibContext libctx)
    : choice_(choice), frame_(std::move(frame)), stats_(std::move(stats)), libctx_(libctx)
{
}

template <typename CRYPTO_API>
bool Crypto<CRYPTO_API>::encrypt(BufferAllocated& buf, const unsigned char* op32)
{
    if (!buf.empty()) {
        // Working on a copy keeps one packet's header and id out of the next packet's nonce.
        Nonce nonce = send_nonce_;
        send_pid_.write(send_pid_.next(), nonce.data + 4);
        nonce.set_header(op32);

        frame_->context(Frame::ENCRYPT_WORK).prepare_buffer(send_work_);
        if (send_work_.max_size() < buf.size())
            throw aead_error("encrypt work buffer too small");
        // The tag's room comes first and the ciphertext is appended behind it, so a 100-byte
        // payload gives 116 bytes here and 120 once the id is in front.
        unsigned char* tag = prepend_room(send_work_, CRYPTO_API::CipherContextAEAD::AUTH_TAG_LEN);
        unsigned char* out = send_work_.write_alloc(buf.size());
        send_ctx_.encrypt(buf.c_data(), out, buf.size(), nonce.iv(), tag, nonce.ad(), nonce.ad_len());

        // The packet takes the result; its old storage is the next packet's work buffer.
        buf.swap(send_work_);
        std::memcpy(prepend_room(buf, ID_SIZE), nonce.data + 4, ID_SIZE);
    }
    // An empty packet uses no id but still gets the current advice.
    return send_pid_.wrap_warning() || usage_advises_renegotiation(send_ctx_.usage(), send_ctx_.limit());
}

template <typename CRYPTO_API>
Error::Type Crypto<CRYPTO_API>::decrypt(BufferAllocated& buf, std::time_t now, const unsigned char* op32)
{
    if (buf.empty())
        return Error::SUCCESS;

    Nonce nonce = recv_nonce_;
    // These reads consume id and tag, so buf.size() below is the ciphertext length alone: 100 for
    // a 120-byte packet.
    std::memcpy(nonce.data + 4, buf.read_alloc(ID_SIZE), ID_SIZE);
    nonce.set_header(op32);
    const unsigned char* tag = buf.read_alloc(CRYPTO_API::CipherContextAEAD::AUTH_TAG_LEN);

    frame_->context(Frame::DECRYPT_WORK).prepare_buffer(recv_work_);
    if (recv_work_.max_size() < buf.size())
        throw aead_error("decrypt work buffer too small");
    if (!recv_ctx_.decrypt(buf.c_data(), recv_work_.data(), buf.size(), nonce.iv(), tag, nonce.ad(),
                           nonce.ad_len())) {
        buf.clear();
        return Error::DECRYPT_ERROR;
    }
    recv_work_.set_size(buf.size());

    // The id comes from the nonce copy because buf has moved past it. Testing it before
    // authentication would let a forged high id make genuine packets look too old.
    ConstBuffer id(nonce.data + 4, ID_SIZE, true);
    const Error::Type result = recv_pid_.test_add(recv_pid_.read_next(id), now);
    if (result != Error::SUCCESS) {
        stats_->error(result);
        buf.clear();
        return Error::REPLAY_ERROR;
    }
    buf.swap(recv_work_);
    return Error::SUCCESS;
}

template <typename CRYPTO_API>
std::uint32_t Crypto<CRYPTO_API>::defined() const
{
    return choice_.cipher != CryptoAlgs::NONE ? HAS_CIPHER | HAS_HMAC | HAS_CRYPTO : HAS_CRYPTO;
}

template <typename CRYPTO_API>
void Crypto<CRYPTO_API>::init_cipher(BufferAllocated&& encrypt_key, BufferAllocated&& decrypt_key)
{
    const BufferAllocated ekey(std::move(encrypt_key));
    const BufferAllocated dkey(std::move(decrypt_key));
    send_ctx_.init(libctx_, choice_.cipher, ekey.c_data(), static_cast<std::uint32_t>(ekey.size()),
                   CRYPTO_API::CipherContextAEAD::ENCRYPT);
    recv_ctx_.init(libctx_, choice_.cipher, dkey.c_data(), static_cast<std::uint32_t>(dkey.size()),
                   CRYPTO_API::CipherContextAEAD::DECRYPT);
}

template <typename CRYPTO_API>
void Crypto<CRYPTO_API>::init_hmac(BufferAllocated&& encrypt_key, BufferAllocated&& decrypt_key)
{
    const BufferAllocated ekey(std::move(encrypt_key));
    const BufferAllocated dkey(std::move(decrypt_key));
    if (ekey.size() < TAIL_SIZE || dkey.size() < TAIL_SIZE)
        throw aead_error("insufficient key material for nonce tail");
    // Bytes 8..15 lie behind header and id, where no packet writes, and complete the 12-byte
    // nonce.
    std::memcpy(send_nonce_.data + 8, ekey.c_data(), TAIL_SIZE);
    std::memcpy(recv_nonce_.data + 8, dkey.c_data(), TAIL_SIZE);
}

template <typename CRYPTO_API>
void Crypto<CRYPTO_API>::init_pid(const char* name, int unit, const SessionStats::Ptr& stats)
{
    // Restarting the ids under an unchanged key and tail would repeat nonces, which breaks AEAD
    // protection.
    send_pid_ = PacketIDDataSend();
    recv_pid_.init(name, unit);
    stats_ = stats;
}

template class Crypto<OpenSSLCryptoAPI>;

}  // namespace corvane::AEAD
