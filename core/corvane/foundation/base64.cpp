/*
 * Converts between bytes and groups of four characters, with a 24-bit value as the step in
 * between. The constructor fills enc_ and derives dec_ from it; encoding indexes the first,
 * decoding the second through lookup(). Both decode() overloads run decode_groups(), which gets
 * each group from decode_quad() and leaves out the bytes its pad count rules out. The process-wide
 * pointers are set and cleared without a lock, so neither step may overlap with their use.
 */
#include "core/corvane/foundation/base64.hpp"

#include <cstring>

namespace corvane {

const Base64* base64 = nullptr;
const Base64* base64_urlsafe = nullptr;

void base64_init_static()
{
    if (!base64)
        base64 = new Base64();
    if (!base64_urlsafe)
        base64_urlsafe = new Base64("-_.");
}

void base64_uninit_static() noexcept
{
    // Clearing each pointer after the delete lets base64_init_static() build the codecs again.
    delete base64;
    base64 = nullptr;
    delete base64_urlsafe;
    base64_urlsafe = nullptr;
}

Base64::Base64(std::string_view tail)
{
    if (tail.size() != 3)
        throw base64_bad_map();
    std::size_t i = 0;
    for (char c = 'A'; c <= 'Z'; ++c)
        enc_[i++] = c;
    for (char c = 'a'; c <= 'z'; ++c)
        enc_[i++] = c;
    for (char c = '0'; c <= '9'; ++c)
        enc_[i++] = c;
    enc_[i++] = tail[0];
    enc_[i++] = tail[1];
    pad_ = tail[2];

    // 0xff marks a character outside the alphabet and cannot clash with a real value, since those
    // end at 63.
    std::memset(dec_, 0xff, sizeof(dec_));
    for (i = 0; i < 64; ++i) {
        const auto c = static_cast<unsigned char>(enc_[i]);
        // dec_ has 128 entries, so a larger character must be refused before it is used as an
        // index.
        if (c >= 0x80)
            throw base64_bad_map();
        dec_[c] = static_cast<unsigned char>(i);
    }
    if (static_cast<unsigned char>(pad_) >= 0x80)
        throw base64_bad_map();
}

std::string Base64::encode(std::string_view data) const
{
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    const std::size_t n = data.size();
    // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    std::string out((n + 2) / 3 * 4, '\0');
    char* o = out.data();
    for (std::size_t i = 0; i < n; i += 3) {
        const std::size_t left = n - i;
        // Missing bytes stay zero in v. The single byte 0x4d gives 0x4d0000, whose top two indices
        // are 19 and 16, so the standard alphabet yields "TQ==".
        std::uint32_t v = std::uint32_t{p[i]} << 16;
        if (left > 1)
            v |= std::uint32_t{p[i + 1]} << 8;
        if (left > 2)
            v |= p[i + 2];
        *o++ = enc_[(v >> 18) & 0x3f];
        *o++ = enc_[(v >> 12) & 0x3f];
        *o++ = left > 1 ? enc_[(v >> 6) & 0x3f] : pad_;
        *o++ = left > 2 ? enc_[v & 0x3f] : pad_;
    }
    return out;
}

std::string Base64::encode(const ConstBuffer& data) const
{
    return encode(std::string_view(reinterpret_cast<const char*>(data.c_data()), data.size()));
}

unsigned Base64::lookup(char c) const
{
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || dec_[u] == 0xff)
        throw base64_decode_error();
    return dec_[u];
}

Base64::Quad Base64::decode_quad(const char* p, std::size_t n) const
{
    if (n < 4)
        throw base64_decode_error();
    std::uint32_t v = (lookup(p[0]) << 18) | (lookup(p[1]) << 12);
    if (p[2] == pad_) {
        if (p[3] != pad_)
            throw base64_decode_error();
        return {v, 2};
    }
    v |= lookup(p[2]) << 6;
    if (p[3] == pad_)
        return {v, 1};
    return {v | lookup(p[3]), 0};
}

namespace {
// Decodes group by group, handing each byte to `put`.
template <typename Put>
void decode_groups(const Base64& codec, std::string_view text, Put&& put)
{
    // The last group may be short; decode_quad() gets the remaining count and throws before
    // reading beyond the text.
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const Base64::Quad q = codec.decode_quad(text.data() + i, text.size() - i);
        put(static_cast<unsigned char>(q.value >> 16));
        if (q.pad < 2)
            put(static_cast<unsigned char>(q.value >> 8));
        if (q.pad == 0)
            put(static_cast<unsigned char>(q.value));
    }
}
}  // namespace

std::string Base64::decode(std::string_view text) const
{
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    decode_groups(*this, text, [&out](unsigned char b) { out.push_back(static_cast<char>(b)); });
    return out;
}

void Base64::decode(Buffer& out, std::string_view text) const
{
    decode_groups(*this, text, [&out](unsigned char b) { out.push_back(b); });
}

}  // namespace corvane
