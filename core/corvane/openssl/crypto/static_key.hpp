#pragma once
// The control channel's static key (tls-auth, tls-crypt) and the tls-crypt-v2 keys, read from their text
// forms in the profile. The static key is 256 bytes, written in hex between two marker lines; the
// tls-crypt-v2 keys are PEM blocks. Key bytes live in buffers that are wiped when released, and a parse
// that fails leaves the previous key untouched.

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "core/corvane/foundation/buffer.hpp"
#include "core/corvane/foundation/exception.hpp"

namespace corvane {

CRVN_SIMPLE_EXCEPTION(parse_hex_error);

class CorvaneStaticKey {
public:
    CRVN_SIMPLE_EXCEPTION(static_key_parse_error);
    // Raised by users that need exactly KEY_SIZE bytes and find something else.
    CRVN_SIMPLE_EXCEPTION(static_key_bad_size);

    static constexpr std::size_t KEY_SIZE = 256;
    static constexpr std::size_t SLICE_SIZE = 64;

    // The four 64-byte slices of a data-channel key block by use. Each side takes the slices of its
    // key direction: a client the normal one, a server the inverse one, so that what one side encrypts
    // with the other decrypts with.
    enum Use : unsigned int {
        CIPHER_ENCRYPT = 0,
        HMAC_ENCRYPT = 1,
        CIPHER_DECRYPT = 2,
        HMAC_DECRYPT = 3,
    };
    enum Direction : unsigned int {
        NORMAL = 0,
        INVERSE = 1,
    };
    static constexpr const char* BEGIN_LINE = "-----BEGIN Corvane Static key V1-----";
    static constexpr const char* END_LINE = "-----END Corvane Static key V1-----";

    // Replaces the key by the one in `text` (lines outside the marker lines are ignored). Throws
    // static_key_parse_error for an unclosed block or a key that is not exactly 256 bytes,
    // parse_hex_error for a bad hex line inside the block, and buffer_full past 256 bytes.
    void parse(const std::string& text);

    const BufferAllocated& key() const noexcept { return key_; }
    bool defined() const noexcept { return key_.size() > 0; }
    // The slice of `use` in `direction`: a view into the key. static_key_bad_size unless the key is
    // exactly 256 bytes.
    ConstBuffer slice(Use use, Direction direction) const;
    // The key in its text form: the begin line, 16 lines of 32 lower-case hex digits, the end line, each
    // followed by a newline. static_key_bad_size unless the key is exactly 256 bytes. The text holds
    // the key: the caller wipes it.
    std::string render() const;
    // Takes over key bytes that come from elsewhere (a tls-crypt-v2 key); what was held is released
    // (wiped when its flags say so).
    void set(BufferAllocated&& key) noexcept { key_ = std::move(key); }

private:
    // Appends the bytes of one line of hex digit pairs; odd length or a non-hex character throws
    // parse_hex_error.
    static void parse_hex_line(std::string_view line, BufferAllocated& buf);

    BufferAllocated key_;
};

class TLSCryptV2ClientKey {
public:
    CRVN_SIMPLE_EXCEPTION(tls_crypt_v2_client_key_parse_error);
    CRVN_SIMPLE_EXCEPTION(tls_crypt_v2_client_key_bad_size);

    static constexpr const char* PEM_NAME = "Corvane tls-crypt-v2 client key";

    // `key_size`: bytes of the client key; `tag_size`: the least number of bytes of the wrapped key.
    TLSCryptV2ClientKey(std::size_t key_size, std::size_t tag_size) noexcept : key_size_(key_size), tag_size_(tag_size) {}

    // Fills the key and the wrapped key from the PEM block in `text`. Throws the parse error for a
    // missing or misnamed block, the bad-size error when the block holds fewer than key_size + tag_size
    // bytes, buffer_full when it holds more than key_size + 1024.
    void parse(const std::string& text);

    const BufferAllocated& key() const noexcept { return key_; }
    const BufferAllocated& wrapped_key() const noexcept { return wrapped_key_; }

private:
    std::size_t key_size_;
    std::size_t tag_size_;
    BufferAllocated key_;
    BufferAllocated wrapped_key_;
};

class TLSCryptV2ServerKey {
public:
    CRVN_SIMPLE_EXCEPTION(tls_crypt_v2_server_key_parse_error);
    CRVN_SIMPLE_EXCEPTION(tls_crypt_v2_server_key_bad_size);

    static constexpr const char* PEM_NAME = "Corvane tls-crypt-v2 server key";

    explicit TLSCryptV2ServerKey(std::size_t key_size)
        : key_size_(key_size), key_(key_size, BufAllocFlags::ZERO_ON_FREE)
    {
    }

    // Reads the server key from the PEM block in `text`; it must hold exactly key_size bytes. On any
    // failure the key held before stays as it was.
    void parse(const std::string& text);

    const BufferAllocated& key() const noexcept { return key_; }

private:
    std::size_t key_size_;
    BufferAllocated key_;
};

}  // namespace corvane
