#pragma once
// One whole CBC (or CTR) operation on a packet: restart the keyed cipher on the packet's IV, run update
// and final into the output. This is the cipher step of the CBC+HMAC data channel; the key and direction
// are set once per key, so the packet path allocates nothing. One owner, one thread.

#include <cstddef>

#include <openssl/err.h>

#include "core/corvane/foundation/buffer.hpp"
#include "core/corvane/foundation/exception.hpp"
#include "core/corvane/openssl/crypto/crypto_algs.hpp"

namespace corvane {

template <typename CRYPTO_API>
class CipherContext {
public:
    CRVN_SIMPLE_EXCEPTION(cipher_mode_error);
    CRVN_SIMPLE_EXCEPTION(cipher_output_buffer);
    CRVN_SIMPLE_EXCEPTION(cipher_init_insufficient_key_material);
    CRVN_SIMPLE_EXCEPTION(cipher_internal_error);

    enum : int { MODE_UNDEF = -1, DECRYPT = 0, ENCRYPT = 1 };
    static constexpr std::size_t MAX_IV_LENGTH = 16;

    // Keys the cipher row `type` from the first bytes of `key` in the given direction. Failures:
    // crypto_alg_index above the last row, cipher_init_insufficient_key_material when `key` is shorter
    // than the row's key, cipher_internal_error for an IV longer than MAX_IV_LENGTH, and the errors of
    // the library cipher context's init.
    void init(typename CRYPTO_API::LibContext libctx, CryptoAlgs::Type type, const ConstBuffer& key, int mode)
    {
        const CryptoAlgs::Alg& alg = CryptoAlgs::get(type);
        if (key.size() < alg.size)
            throw cipher_init_insufficient_key_material();
        if (alg.iv_length > MAX_IV_LENGTH)
            throw cipher_internal_error();
        mode_ = MODE_UNDEF;
        ctx_.init(libctx, type, key.c_data(), mode);
        mode_ = mode;
    }

    // Encrypts or decrypts `in_len` bytes under `iv` into `out`, answering the bytes written, or 0 when
    // the library fails (bad padding on decryption, for example), with the error queue emptied.
    // Raises cipher_output_buffer when `out_capacity` is below in_len plus one block, and the library
    // context's reset error.
    std::size_t transform(const unsigned char* iv, unsigned char* out, std::size_t out_capacity,
                          const unsigned char* in, std::size_t in_len)
    {
        const std::size_t block = ctx_.block_size();
        if (in_len > out_capacity || block > out_capacity - in_len)
            throw cipher_output_buffer();
        ctx_.reset(iv);
        std::size_t outlen = 0;
        std::size_t finallen = 0;
        if (!ctx_.update(out, outlen, in, in_len) || !ctx_.final(out + outlen, finallen)) {
            ERR_clear_error();
            return 0;
        }
        return outlen + finallen;
    }

    int mode() const noexcept { return mode_; }
    std::size_t iv_length() const noexcept { return ctx_.iv_length(); }
    int cipher_mode() const noexcept { return ctx_.cipher_mode(); }

private:
    int mode_ = MODE_UNDEF;
    typename CRYPTO_API::CipherContext ctx_;
};

}  // namespace corvane
