#pragma once
// The head of an HTTP/1.x response: the status line and the header fields, as received (RFC 9112).
// Field names are matched without regard to case; the body is not part of it.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::net {

struct HTTPURLResponse {
    int statusCode = 0;
    std::vector<std::pair<std::string, std::string>> headerFields;

    // The first field called `name` (any case).
    std::optional<std::string> valueForHTTPHeaderField(std::string_view name) const;
};

// The longest head a response may have, its blank line included.
inline constexpr std::size_t kMaxResponseHead = 16 * 1024;

// Where the head ends in `received` (the offset just past its blank line), or nullopt when it has not
// ended yet.
std::optional<std::size_t> endOfHead(std::string_view received);

// Parses a head that ends with its blank line: "HTTP/d.d SP ddd [SP reason] CRLF", then "name: value"
// lines ending in CRLF, then CRLF. Nullopt for anything else: a field name that is not a token, a
// line folded onto the one before, control characters in a value, a bare LF, a missing status.
std::optional<HTTPURLResponse> parseResponseHead(std::string_view head);

}  // namespace platform::net
