#pragma once
// The CBC+HMAC data channel: each packet gets a 32-bit packet id, is CBC-encrypted (PKCS#7 padding)
// under a fresh random IV, and the IV and ciphertext are covered by an HMAC in front of them:
//
//   cipher and digest   HMAC · IV · CBC(packet id · payload)
//   cipher only         IV · CBC(packet id · payload)
//   digest only         HMAC · packet id · payload
//   neither             packet id · payload
//
// The protocol engine puts the data-packet header in front afterwards (which this format does not
// authenticate). Each direction keeps a work buffer that it exchanges with the packet buffer, so a
// packet is encrypted or decrypted without allocation once the buffers have reached the frame's size.
// One owner, one thread (the session's event loop).

#include <cstdint>
#include <cstring>
#include <ctime>
#include <utility>

#include <openssl/evp.h>

#include "core/corvane/foundation/buffer.hpp"
#include "core/corvane/foundation/error_type.hpp"
#include "core/corvane/foundation/exception.hpp"
#include "core/corvane/foundation/frame.hpp"
#include "core/corvane/foundation/session_stats.hpp"
#include "core/corvane/openssl/crypto/cipher_context.hpp"
#include "core/corvane/openssl/crypto/crvn_hmac.hpp"
#include "core/corvane/openssl/crypto/crypto_algs.hpp"
#include "core/corvane/openssl/crypto/openssl_crypto_api.hpp"
#include "core/corvane/openssl/crypto/random_api.hpp"
#include "core/corvane/protocol/crypto_dc.hpp"
#include "core/corvane/protocol/data_channel_buffer.hpp"
#include "core/corvane/protocol/packet_id_data.hpp"

namespace corvane {

// The sending half.
template <typename CRYPTO_API>
class EncryptCHM {
public:
    // The keyed cipher is not a CBC cipher (or the cipher was never keyed).
    CRVN_SIMPLE_EXCEPTION(chm_unsupported_cipher_mode);

    EncryptCHM(Frame::Ptr frame, StrongRandomAPI::Ptr rng, bool has_cipher, bool has_digest) noexcept;

    // Protects a non-empty packet in place; an empty one is left alone. Answers false when the cipher
    // failed, the packet then being emptied (dropped). Raises packet_id_wrap, chm_unsupported_cipher_mode,
    // cipher_mode_error (not keyed for encryption), the random source's error, and BufferException when
    // the buffers cannot take the additions.
    bool encrypt(BufferAllocated& buf);

    CipherContext<CRYPTO_API> cipher;
    CrvnHMAC<CRYPTO_API> hmac;
    PacketIDDataSend pid;

private:
    void prepend_hmac(BufferAllocated& buf);

    Frame::Ptr frame_;
    BufferAllocated work_;
    StrongRandomAPI::Ptr rng_;
    bool has_cipher_;
    bool has_digest_;
};

// The receiving half.
template <typename CRYPTO_API>
class DecryptCHM {
public:
    CRVN_SIMPLE_EXCEPTION(chm_unsupported_cipher_mode);

    DecryptCHM(Frame::Ptr frame, SessionStats::Ptr stats, bool has_cipher, bool has_digest) noexcept;

    // Checks and unprotects a packet in place. Answers SUCCESS (an empty packet stays empty), or
    // HMAC_ERROR, DECRYPT_ERROR or REPLAY_ERROR with the packet emptied; a replay failure's own code is
    // counted in the statistics first. A packet too short for its MAC, IV or id raises BufferException
    // buffer_underflow; an unkeyed half raises its keying errors.
    Error::Type decrypt(BufferAllocated& buf, std::time_t now);

    CipherContext<CRYPTO_API> cipher;
    CrvnHMAC<CRYPTO_API> hmac;
    PacketIDDataReceive pid;
    SessionStats::Ptr stats;

private:
    Error::Type check_id(ConstBuffer& buf, std::time_t now);

    Frame::Ptr frame_;
    BufferAllocated work_;
    bool has_cipher_;
    bool has_digest_;
};

// One key's CBC+HMAC protection.
template <typename CRYPTO_API>
class CryptoCHM : public CryptoDCInstance {
public:
    using Ptr = RCPtr<CryptoCHM>;

    CryptoCHM(CryptoDCChoice choice, Frame::Ptr frame, SessionStats::Ptr stats, StrongRandomAPI::Ptr rng,
              typename CRYPTO_API::LibContext libctx);

    // Answers true (renegotiation advised) once the packet ids reach 0xFF000000. A cipher failure
    // drops the packet and counts ENCAPSULATION_ERROR.
    bool encrypt(BufferAllocated& buf, const unsigned char* op32) override;
    Error::Type decrypt(BufferAllocated& buf, std::time_t now, const unsigned char* op32) override;

    // HAS_CRYPTO, with HAS_CIPHER unless the cipher is "none" and HAS_HMAC unless the digest is.
    std::uint32_t defined() const override;
    // Keys the sending half with encrypt_key and the receiving half with decrypt_key (cipher key
    // errors of the cipher wrapper and the library); the key buffers are released.
    void init_cipher(BufferAllocated&& encrypt_key, BufferAllocated&& decrypt_key) override;
    // Keys the HMACs with the first digest-length bytes; crvn_hmac_context_digest_size for a shorter key.
    void init_hmac(BufferAllocated&& encrypt_key, BufferAllocated&& decrypt_key) override;
    // Packet ids restart (32-bit form); the window takes the labels; `stats` replaces the statistics.
    void init_pid(const char* name, int unit, const SessionStats::Ptr& stats) override;
    void init_remote_peer_id(int) override {}
    bool consider_compression(const CompressContext&) override { return true; }
    void explicit_exit_notify() override {}
    void rekey(RekeyType) override {}

private:
    CryptoDCChoice choice_;
    SessionStats::Ptr stats_;
    typename CRYPTO_API::LibContext libctx_;
    EncryptCHM<CRYPTO_API> encrypt_;
    DecryptCHM<CRYPTO_API> decrypt_;
};

// The CBC+HMAC data channel for one algorithm choice.
template <typename CRYPTO_API>
class CryptoContextCHM : public CryptoDCContext {
public:
    CryptoContextCHM(CryptoDCChoice choice, Frame::Ptr frame, SessionStats::Ptr stats, StrongRandomAPI::Ptr rng,
                     typename CRYPTO_API::LibContext libctx);

    // A new instance for a key. The choice's cipher must be allowed on the data channel
    // (CryptoAlgs::crypto_alg "<name>: bad cipher for data channel use" otherwise), since this is where
    // a key's data channel is actually built.
    CryptoDCInstance::Ptr new_obj(unsigned int key_id) override;
    CryptoDCChoice crypto_info() const override { return choice_; }
    // HMAC length + IV length + one cipher block: 52 for AES-256-CBC with SHA1, 0 for none/none.
    std::size_t encap_overhead() const override;

private:
    CryptoDCChoice choice_;
    Frame::Ptr frame_;
    SessionStats::Ptr stats_;
    StrongRandomAPI::Ptr rng_;
    typename CRYPTO_API::LibContext libctx_;
};

// ---- definitions ------------------------------------------------------------------------------
// They stay in this header so that a test can put a failing cipher binding underneath; the OpenSSL
// binding is instantiated once, in crypto_chm.cpp.

namespace detail {

// The defined() flags of a CBC+HMAC instance for a choice.
inline std::uint32_t chm_defined(const CryptoDCChoice& choice)
{
    std::uint32_t flags = CryptoDCInstance::HAS_CRYPTO;
    if (choice.cipher != CryptoAlgs::NONE)
        flags |= CryptoDCInstance::HAS_CIPHER;
    if (choice.digest != CryptoAlgs::NONE && CryptoAlgs::mode(choice.cipher) != CryptoAlgs::AEAD)
        flags |= CryptoDCInstance::HAS_HMAC;
    return flags;
}

}  // namespace detail

// ---- EncryptCHM ---------------------------------------------------------------------------------

template <typename CRYPTO_API>
EncryptCHM<CRYPTO_API>::EncryptCHM(Frame::Ptr frame, StrongRandomAPI::Ptr rng, bool has_cipher,
                                   bool has_digest) noexcept
    : frame_(std::move(frame)), rng_(std::move(rng)), has_cipher_(has_cipher), has_digest_(has_digest)
{
}

template <typename CRYPTO_API>
bool EncryptCHM<CRYPTO_API>::encrypt(BufferAllocated& buf)
{
    if (buf.empty())
        return true;

    if (!has_cipher_) {
        pid.write(pid.next(), prepend_room(buf, pid.id_size()));
        if (has_digest_)
            prepend_hmac(buf);
        return true;
    }

    const std::size_t iv_len = cipher.iv_length();
    if (cipher.cipher_mode() != EVP_CIPH_CBC_MODE)
        throw chm_unsupported_cipher_mode();
    unsigned char iv[CipherContext<CRYPTO_API>::MAX_IV_LENGTH];
    rng_->rand_bytes(iv, iv_len);

    pid.write(pid.next(), prepend_room(buf, pid.id_size()));

    frame_->context(Frame::ENCRYPT_WORK).prepare_buffer(work_);
    if (cipher.mode() != CipherContext<CRYPTO_API>::ENCRYPT)
        throw typename CipherContext<CRYPTO_API>::cipher_mode_error();
    const std::size_t n = cipher.transform(iv, work_.data(), work_.max_size(), buf.c_data(), buf.size());
    if (n == 0) {
        buf.clear();
        return false;
    }
    work_.set_size(n);
    std::memcpy(prepend_room(work_, iv_len), iv, iv_len);
    if (has_digest_)
        prepend_hmac(work_);
    // The packet takes the result; its old storage is the next packet's work buffer.
    buf.swap(work_);
    return true;
}

template <typename CRYPTO_API>
void EncryptCHM<CRYPTO_API>::prepend_hmac(BufferAllocated& buf)
{
    const std::size_t mac_len = hmac.output_size();
    prepend_room(buf, mac_len);
    hmac.hmac_gen(buf.data(), buf.size(), 0, mac_len, 0);
}

// ---- DecryptCHM ---------------------------------------------------------------------------------

template <typename CRYPTO_API>
DecryptCHM<CRYPTO_API>::DecryptCHM(Frame::Ptr frame, SessionStats::Ptr stats, bool has_cipher,
                                   bool has_digest) noexcept
    : stats(std::move(stats)), frame_(std::move(frame)), has_cipher_(has_cipher), has_digest_(has_digest)
{
}

template <typename CRYPTO_API>
Error::Type DecryptCHM<CRYPTO_API>::decrypt(BufferAllocated& buf, std::time_t now)
{
    if (buf.empty())
        return Error::SUCCESS;

    if (has_digest_) {
        const std::size_t mac_len = hmac.output_size();
        if (buf.size() < mac_len)
            throw BufferException(BufferException::buffer_underflow);
        // The MAC is checked before anything of the packet is trusted.
        if (!hmac.hmac_cmp(buf.c_data(), buf.size(), 0, mac_len, 0)) {
            buf.clear();
            return Error::HMAC_ERROR;
        }
        buf.advance(mac_len);
    }

    if (!has_cipher_) {
        const Error::Type result = check_id(buf, now);
        if (result != Error::SUCCESS)
            buf.clear();
        return result;
    }

    const unsigned char* iv = buf.read_alloc(cipher.iv_length());
    frame_->context(Frame::DECRYPT_WORK).prepare_buffer(work_);
    if (cipher.mode() != CipherContext<CRYPTO_API>::DECRYPT)
        throw typename CipherContext<CRYPTO_API>::cipher_mode_error();
    const std::size_t n = cipher.transform(iv, work_.data(), work_.max_size(), buf.c_data(), buf.size());
    if (n == 0) {
        buf.clear();
        return Error::DECRYPT_ERROR;
    }
    work_.set_size(n);
    if (cipher.cipher_mode() != EVP_CIPH_CBC_MODE)
        throw chm_unsupported_cipher_mode();
    const Error::Type result = check_id(work_, now);
    if (result != Error::SUCCESS) {
        buf.clear();
        return result;
    }
    buf.swap(work_);
    return Error::SUCCESS;
}

template <typename CRYPTO_API>
Error::Type DecryptCHM<CRYPTO_API>::check_id(ConstBuffer& buf, std::time_t now)
{
    const Error::Type result = pid.test_add(pid.read_next(buf), now);
    if (result == Error::SUCCESS)
        return result;
    stats->error(result);
    return Error::REPLAY_ERROR;
}

// ---- CryptoCHM ----------------------------------------------------------------------------------

template <typename CRYPTO_API>
CryptoCHM<CRYPTO_API>::CryptoCHM(CryptoDCChoice choice, Frame::Ptr frame, SessionStats::Ptr stats,
                                 StrongRandomAPI::Ptr rng, typename CRYPTO_API::LibContext libctx)
    : choice_(choice),
      stats_(stats),
      libctx_(libctx),
      encrypt_(frame, std::move(rng), (detail::chm_defined(choice) & HAS_CIPHER) != 0,
               (detail::chm_defined(choice) & HAS_HMAC) != 0),
      decrypt_(std::move(frame), std::move(stats), (detail::chm_defined(choice) & HAS_CIPHER) != 0,
               (detail::chm_defined(choice) & HAS_HMAC) != 0)
{
}

template <typename CRYPTO_API>
bool CryptoCHM<CRYPTO_API>::encrypt(BufferAllocated& buf, const unsigned char*)
{
    if (!encrypt_.encrypt(buf))
        stats_->error(Error::ENCAPSULATION_ERROR);
    return encrypt_.pid.wrap_warning();
}

template <typename CRYPTO_API>
Error::Type CryptoCHM<CRYPTO_API>::decrypt(BufferAllocated& buf, std::time_t now, const unsigned char*)
{
    return decrypt_.decrypt(buf, now);
}

template <typename CRYPTO_API>
std::uint32_t CryptoCHM<CRYPTO_API>::defined() const
{
    return detail::chm_defined(choice_);
}

template <typename CRYPTO_API>
void CryptoCHM<CRYPTO_API>::init_cipher(BufferAllocated&& encrypt_key, BufferAllocated&& decrypt_key)
{
    const BufferAllocated ekey(std::move(encrypt_key));
    const BufferAllocated dkey(std::move(decrypt_key));
    encrypt_.cipher.init(libctx_, choice_.cipher, ekey, CipherContext<CRYPTO_API>::ENCRYPT);
    decrypt_.cipher.init(libctx_, choice_.cipher, dkey, CipherContext<CRYPTO_API>::DECRYPT);
}

template <typename CRYPTO_API>
void CryptoCHM<CRYPTO_API>::init_hmac(BufferAllocated&& encrypt_key, BufferAllocated&& decrypt_key)
{
    const BufferAllocated ekey(std::move(encrypt_key));
    const BufferAllocated dkey(std::move(decrypt_key));
    const CryptoAlgs::Type digest =
        CryptoAlgs::mode(choice_.cipher) == CryptoAlgs::AEAD ? CryptoAlgs::NONE : choice_.digest;
    encrypt_.hmac.init(digest, ekey);
    decrypt_.hmac.init(digest, dkey);
}

template <typename CRYPTO_API>
void CryptoCHM<CRYPTO_API>::init_pid(const char* name, int unit, const SessionStats::Ptr& stats)
{
    encrypt_.pid = PacketIDDataSend();
    decrypt_.pid.init(name, unit);
    stats_ = stats;
    decrypt_.stats = stats;
}

// ---- CryptoContextCHM ---------------------------------------------------------------------------

template <typename CRYPTO_API>
CryptoContextCHM<CRYPTO_API>::CryptoContextCHM(CryptoDCChoice choice, Frame::Ptr frame, SessionStats::Ptr stats,
                                               StrongRandomAPI::Ptr rng, typename CRYPTO_API::LibContext libctx)
    : CryptoDCContext(choice.key_derivation),
      choice_(choice),
      frame_(std::move(frame)),
      stats_(std::move(stats)),
      rng_(std::move(rng)),
      libctx_(libctx)
{
}

template <typename CRYPTO_API>
CryptoDCInstance::Ptr CryptoContextCHM<CRYPTO_API>::new_obj(unsigned int)
{
    CryptoAlgs::legal_dc_cipher(choice_.cipher);
    return CryptoDCInstance::Ptr(new CryptoCHM<CRYPTO_API>(choice_, frame_, stats_, rng_, libctx_));
}

template <typename CRYPTO_API>
std::size_t CryptoContextCHM<CRYPTO_API>::encap_overhead() const
{
    const std::size_t mac_len =
        CryptoAlgs::mode(choice_.cipher) == CryptoAlgs::AEAD ? 0 : CryptoAlgs::size(choice_.digest);
    return mac_len + CryptoAlgs::iv_length(choice_.cipher) + CryptoAlgs::block_size(choice_.cipher);
}

extern template class EncryptCHM<OpenSSLCryptoAPI>;
extern template class DecryptCHM<OpenSSLCryptoAPI>;
extern template class CryptoCHM<OpenSSLCryptoAPI>;
extern template class CryptoContextCHM<OpenSSLCryptoAPI>;

}  // namespace corvane
