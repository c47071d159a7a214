#pragma once
// The XML property-list format of bundle information files: a "plist" element holding one value, made
// of dict (key, value, key, value...), array, string, integer, real, true, false, date
// (YYYY-MM-DDTHH:MM:SSZ) and data (Base64, blanks and line breaks allowed). The text comes from files
// that anyone may have written, so the reader refuses rather than guesses.

#include <cstddef>
#include <optional>
#include <string_view>

#include "platform/foundation/value.hpp"

namespace platform::foundation {

// Limits on what the reader takes: they keep a hostile file from costing more than a small one.
inline constexpr std::size_t kMaxPropertyListBytes = 1024 * 1024;
inline constexpr int kMaxPropertyListDepth = 64;

// The value of the property list; nullopt for malformed XML, an unknown element, text where none
// belongs, a dict whose keys and values do not alternate, a bad integer, real, date or Base64 text,
// nesting deeper than kMaxPropertyListDepth, or more than kMaxPropertyListBytes of text.
std::optional<Value> parsePropertyList(std::string_view xml);

}  // namespace platform::foundation
