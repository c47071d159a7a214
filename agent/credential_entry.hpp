#pragma once
// The text kept in the keychain item of one profile's saved credentials: a JSON object with one string
// member per field and "_savedAt", the seconds of the last save. Reading accepts what jsoncpp's default
// reader accepts; writing is our own compact form (members in byte order of their names, no blanks),
// so the same entry always gives the same bytes. Values are secrets: they live in SecretStrings, and
// the parser wipes the copies jsoncpp made.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/corvane/foundation/secret_string.hpp"

namespace companion {

struct CredentialMember {
    // Other: a member this store neither reads nor writes (null, bool, array, object, a fraction, or an
    // integer outside the signed 64-bit range); it counts toward the entry total but is not written.
    enum class Kind { String, Integer, Other };
    Kind kind = Kind::Other;
    corvane::SecretString text;
    std::int64_t number = 0;
};

// Ordered by the names' bytes, as the text writes them.
using CredentialEntry = std::map<std::string, CredentialMember>;

// Nullopt for text that is not JSON or whose root is not an object; empty text is the empty entry.
std::optional<CredentialEntry> parseCredentialEntry(std::string_view text);
corvane::SecretString serializeCredentialEntry(const CredentialEntry& entry);

// What the entry weighs against its cap: each name's bytes plus a string's bytes, or 16 for any
// other member.
std::size_t credentialEntryTotal(const CredentialEntry& entry);

}  // namespace companion
