#pragma once
// What a name pushed by the server (a search domain, a domain a DNS server answers for, a proxy's host)
// must be to reach the host's resolver and proxy settings: a DNS name in the form resolvers carry it,
// host-name labels (RFC 1123 section 2.1) with the underscore that service names use, and an
// internationalized name as its ASCII A-label (RFC 5890 section 2.3.2.1). Text that holds a control, a
// bidirectional override or any other byte no such name holds would match no query, and shown to an
// operator it could reorder or hide what a line says: it is left out, saying why, never set.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::DnsName {

// Longest name without its final dot (RFC 1035 section 3.1: 255 octets in wire form) and longest label.
inline constexpr std::size_t kMaxNameLength = 253;
inline constexpr std::size_t kMaxLabelLength = 63;

// Empty when `text` is a DNS name: labels of 1-63 bytes, each byte an ASCII letter, a digit, '-' or
// '_', joined by dots, at most 253 bytes, a final dot allowed. Otherwise why it is none, for people
// ("it holds a byte no DNS name holds", ...).
std::string_view fault(std::string_view text) noexcept;

// `text` as a reason quotes it: between `quote` characters and, past 64 bytes, cut there (never inside a
// UTF-8 character) and followed by "...". The bytes are kept as they are: whoever shows the reason
// escapes them.
std::string quoted(std::string_view text, char quote = '"');

}  // namespace corvane::DnsName
