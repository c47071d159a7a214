// Feeds arbitrary bytes to the text codecs: Base64 decoding with both alphabets, the UTF-8 checks and
// printable rendering, and the UTF-8 to UTF-16 conversion. Every call either succeeds or throws its own
// exception, and the results agree with each other wherever a round trip is defined.
#include "core/corvane/foundation/base64.hpp"
#include "core/corvane/foundation/unicode.hpp"
#include "fuzz/require.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

using fuzz::require;

using namespace corvane;

namespace {

// Independent UTF-16 (host order) to UTF-8 encoder, to close the conversion's round trip.
std::string utf16_to_utf8(const ConstBuffer& b)
{
    std::vector<std::uint16_t> u(b.size() / 2);
    if (!u.empty())
        std::memcpy(u.data(), b.c_data(), b.size());
    std::string out;
    for (std::size_t i = 0; i < u.size(); ++i) {
        std::uint32_t cp = u[i];
        if (cp >= 0xd800 && cp <= 0xdbff) {
            require(i + 1 < u.size() && u[i + 1] >= 0xdc00 && u[i + 1] <= 0xdfff);
            cp = 0x10000 + ((cp - 0xd800) << 10) + (u[++i] - 0xdc00);
        } else {
            require(cp < 0xdc00 || cp > 0xdfff);
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xc0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xe0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        }
    }
    return out;
}

void base64_codec(const Base64& codec, std::string_view input)
{
    // Any bytes survive encoding and decoding unchanged.
    require(codec.decode(codec.encode(input)) == input);
    // Any text either decodes (to at most three bytes per four characters) or is refused.
    try {
        const std::string bytes = codec.decode(input);
        require(bytes.size() <= input.size() / 4 * 3);
        BufferAllocated buf(1, BufAllocFlags::MAY_GROW);
        codec.decode(buf, input);
        require(buf.to_string() == bytes);
    } catch (const Base64::base64_decode_error&) {
    }
}

void utf8_checks(std::string_view input)
{
    const bool valid = Unicode::is_valid_utf8(input);
    const std::size_t chars = Unicode::utf8_length(input);
    require(chars <= input.size());

    // The printable rendering is always clean UTF-8 without control characters.
    const std::string shown = Unicode::utf8_printable(input, 0);
    require(Unicode::is_valid_utf8(shown, Unicode::UTF8_NO_CTRL));
    require(Unicode::utf8_length(shown) == chars);
    require(Unicode::utf8_length(Unicode::utf8_printable(input, 5)) <= 5 + 3);
    if (Unicode::is_valid_utf8(input, Unicode::UTF8_NO_CTRL))
        require(shown == input);

    try {
        const BufferPtr utf16 = Unicode::string_to_utf16(input);
        require(utf16->size() == utf16->capacity() && utf16->size() % 2 == 0);
        require(utf16_to_utf8(*utf16) == input);
        // NUL is the one well-formed byte that the validity check refuses.
        require(valid || std::memchr(input.data(), 0, input.size()) != nullptr);
    } catch (const Unicode::unicode_malformed&) {
        require(!valid);
    } catch (const Unicode::unicode_src_overflow&) {
        require(!valid);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    base64_init_static();
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    base64_codec(*base64, input);
    base64_codec(*base64_urlsafe, input);
    utf8_checks(input);
    return 0;
}
