/*
 * Converts between raw bytes and Base64 text with OpenSSL's block codec. Decoding first filters
 * the text down to alphabet characters and padding, so that the codec is given whole groups of
 * four, and afterwards cuts off the zero bytes that the padding produced. Both directions check
 * the length before narrowing it to int.
 */
#include "platform/foundation/base64.hpp"

#include <openssl/evp.h>

#include <limits>
#include <vector>

namespace platform::foundation {

namespace {

bool inAlphabet(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// OpenSSL's block codec takes an int length.
constexpr std::size_t kMaxBlockInput = static_cast<std::size_t>(std::numeric_limits<int>::max() / 4 * 3);

}  // namespace

std::string base64Encode(std::string_view bytes)
{
    // Input over the limit gives an empty string, just as empty input does.
    if (bytes.empty() || bytes.size() > kMaxBlockInput)
        return std::string();
    // Four characters for each started group of three, plus the NUL that EVP_EncodeBlock writes: 4
    // bytes need 4 * 2 + 1 = 9, and the resize below leaves 8.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
}

std::optional<Data> base64Decode(std::string_view text, Base64Mode mode)
{
    std::string kept;
    kept.reserve(text.size());
    std::size_t padding = 0;
    for (char c : text) {
        if (c == '=') {
            ++padding;
            kept += c;
        } else if (inAlphabet(c)) {
            if (padding > 0)
                return std::nullopt;  // data after padding
            kept += c;
        } else if (mode == Base64Mode::Strict) {
            return std::nullopt;
        }
    }
    if (kept.size() % 4 != 0 || padding > 2)
        return std::nullopt;
    if (kept.empty())
        return Data();
    if (kept.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return std::nullopt;
    std::vector<std::uint8_t> out(kept.size() / 4 * 3);
    // The block decoder checks the characters again and counts padding as zero bytes.
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(kept.data()),
                                  static_cast<int>(kept.size()));
    if (n < 0 || static_cast<std::size_t>(n) != out.size())
        return std::nullopt;
    // "TQ==" decodes to three bytes; taking off its two padding bytes leaves "M".
    out.resize(out.size() - padding);
    return Data(std::move(out));
}

}  // namespace platform::foundation
