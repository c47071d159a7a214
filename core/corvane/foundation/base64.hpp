#pragma once
// Base64 codecs (RFC 4648): the standard alphabet for PEM-less key material and the external-key signing
// interface, and a URL-safe alphabet. A codec is immutable once built, so one instance serves every
// thread. The two process-wide instances are made by the process initialisation and read-only afterwards.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/corvane/foundation/buffer.hpp"
#include "core/corvane/foundation/exception.hpp"

namespace corvane {

class Base64 {
public:
    CRVN_SIMPLE_EXCEPTION(base64_decode_error);
    CRVN_SIMPLE_EXCEPTION(base64_bad_map);

    // One group of four characters decoded: a 24-bit value and the number of pad characters (0-2).
    struct Quad {
        std::uint32_t value;
        unsigned pad;
    };

    // Builds a codec whose alphabet is A-Z, a-z, 0-9 followed by the first two characters of `tail`, and
    // whose pad is the third. Throws base64_bad_map unless `tail` has exactly three characters below 0x80.
    explicit Base64(std::string_view tail = "+/=");

    // Encodes bytes; the last group is padded to four characters. Empty input gives an empty text.
    std::string encode(std::string_view data) const;
    std::string encode(const ConstBuffer& data) const;

    // Decodes a text four characters at a time; each group is decoded on its own, so a padded group may be
    // followed by more groups. Throws base64_decode_error on any other shape (see decode_quad).
    std::string decode(std::string_view text) const;
    // Appends the decoded bytes to `out` through push_back (growing it only when it may grow; a full
    // fixed buffer throws BufferException). Bytes decoded before a failure stay appended.
    void decode(Buffer& out, std::string_view text) const;

    // Decodes one group from the `n` characters at `p` (only the first four are looked at). Accepted shapes,
    // x..w being alphabet characters: xyzw, xyz<pad>, xy<pad><pad>. Anything else (fewer than four
    // characters, a pad in the first two places, a pad followed by a non-pad, a character outside the
    // alphabet, white space included) throws base64_decode_error.
    Quad decode_quad(const char* p, std::size_t n) const;

private:
    unsigned lookup(char c) const;

    char enc_[64];
    unsigned char dec_[128];
    char pad_;
};

// Process-wide codecs: standard "+/=" and URL-safe "-_." (which pads with a full stop). Null until
// base64_init_static has run.
extern const Base64* base64;
extern const Base64* base64_urlsafe;

// Creates whichever of the two codecs does not exist yet. Called by the process initialisation.
void base64_init_static();
// Frees both codecs and sets them to null.
void base64_uninit_static() noexcept;

}  // namespace corvane
