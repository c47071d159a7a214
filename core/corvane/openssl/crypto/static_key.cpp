/*
 * Turns the text forms of control-channel keys into bytes and, for the static key, back into text.
 * Each parse fills local buffers, checks the size and moves the result into the members last,
 * which is what keeps the old key in place when a step throws. Slicing and rendering refuse a
 * static key that is not full size.
 */
#include "core/corvane/openssl/crypto/static_key.hpp"

#include <utility>

#include "core/corvane/foundation/hex.hpp"
#include "core/corvane/foundation/split_lines.hpp"
#include "core/corvane/openssl/util/pem.hpp"

namespace corvane {

void CorvaneStaticKey::parse_hex_line(std::string_view line, BufferAllocated& buf)
{
    // An even length is what keeps the read of line[i + 1] below inside the line.
    if (line.size() % 2)
        throw parse_hex_error();
    for (std::size_t i = 0; i < line.size(); i += 2) {
        const int hi = hex_digit_value(line[i]);
        const int lo = hex_digit_value(line[i + 1]);
        if (hi < 0 || lo < 0)
            throw parse_hex_error();
        buf.push_back(static_cast<unsigned char>((hi << 4) | lo));
    }
}

void CorvaneStaticKey::parse(const std::string& text)
{
    // The new buffer wipes itself when a failure drops it; the line reader keeps each key line in wiped
    // storage, and the lines are only looked at in place.
    BufferAllocated data(KEY_SIZE, BufAllocFlags::ZERO_ON_FREE);
    SplitLinesType lines(text, 0);
    bool inside = false;
    while (lines.next_line(true)) {
        const std::string_view line = lines.line_ref();
        if (line == BEGIN_LINE)
            inside = true;
        else if (line == END_LINE)
            inside = false;
        else if (inside)
            parse_hex_line(line, data);
    }
    if (inside || data.size() != KEY_SIZE)
        throw static_key_parse_error();
    key_ = std::move(data);
}

ConstBuffer CorvaneStaticKey::slice(Use use, Direction direction) const
{
    if (key_.size() != KEY_SIZE)
        throw static_key_bad_size();
    // The inverse direction swaps the encrypt and decrypt halves.
    const unsigned int n = direction == INVERSE ? (use + 2) % 4 : use;
    // For INVERSE, CIPHER_ENCRYPT (0) maps to slice 2 at offset 128, and HMAC_DECRYPT (3) to 5 % 4
    // = 1 at offset 64. The result points into key_, so it must not outlive the key or its
    // replacement.
    return ConstBuffer(key_.c_data() + n * SLICE_SIZE, SLICE_SIZE, true);
}

std::string CorvaneStaticKey::render() const
{
    if (key_.size() != KEY_SIZE)
        throw static_key_bad_size();
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Room for 512 digits, 16 line ends and the two marker lines, which take 74 characters with
    // their newlines. The string therefore never regrows, which would leave copies of key text in
    // freed memory.
    out.reserve(KEY_SIZE * 2 + 16 + 80);
    out += BEGIN_LINE;
    out += '\n';
    for (std::size_t i = 0; i < KEY_SIZE; ++i) {
        const unsigned char b = key_[i];
        out += digits[b >> 4];
        out += digits[b & 15];
        if (i % 16 == 15)
            out += '\n';
    }
    out += END_LINE;
    out += '\n';
    return out;
}

void TLSCryptV2ClientKey::parse(const std::string& text)
{
    BufferAllocated scratch(key_size_ + 1024, BufAllocFlags::ZERO_ON_FREE);
    if (!pem_decode(scratch, text.data(), text.size(), PEM_NAME))
        throw tls_crypt_v2_client_key_parse_error();
    // Checked before the split, because the subtraction below would wrap on a short block. With a
    // key size of 256 and a tag size of 32, a block of 300 bytes gives a 256-byte key and 44
    // wrapped bytes.
    if (scratch.size() < key_size_ + tag_size_)
        throw tls_crypt_v2_client_key_bad_size();
    BufferAllocated key(scratch.c_data(), key_size_, BufAllocFlags::ZERO_ON_FREE);
    BufferAllocated wrapped(scratch.c_data() + key_size_, scratch.size() - key_size_, BufAllocFlags::ZERO_ON_FREE);
    // Both copies exist before either member changes, so a key is never paired with another key's
    // wrapped form.
    key_ = std::move(key);
    wrapped_key_ = std::move(wrapped);
}

void TLSCryptV2ServerKey::parse(const std::string& text)
{
    // Decoded into a scratch buffer of the same shape so that a failure leaves the held key alone.
    BufferAllocated scratch(key_size_, BufAllocFlags::ZERO_ON_FREE);
    if (!pem_decode(scratch, text.data(), text.size(), PEM_NAME))
        throw tls_crypt_v2_server_key_parse_error();
    if (scratch.size() != key_size_)
        throw tls_crypt_v2_server_key_bad_size();
    key_ = std::move(scratch);
}

}  // namespace corvane
