#pragma once
// Base64 with the standard alphabet (RFC 4648 section 4) and "=" padding, as the frameworks' data
// objects encode and decode it. Encoding writes no line breaks. Decoding either takes the text as it
// is (Strict: any character outside the alphabet fails) or first drops every character outside the
// alphabet (IgnoreUnknown: line feeds, blanks and stray punctuation vanish). In both modes what remains
// must be whole groups of four, with padding only at the very end.

#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/data.hpp"

namespace platform::foundation {

enum class Base64Mode { Strict, IgnoreUnknown };

std::string base64Encode(std::string_view bytes);
inline std::string base64Encode(const Data& data)
{
    return base64Encode(data.view());
}

// Nullopt when the text is not valid Base64 in the given mode.
std::optional<Data> base64Decode(std::string_view text, Base64Mode mode = Base64Mode::Strict);

}  // namespace platform::foundation
