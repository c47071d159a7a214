#pragma once
// Text from outside as it may be shown: in a log record, a status, an operator's terminal. A server
// chooses much of what the tunnel logs and reports (INFO messages, AUTH_FAILED reasons, the pushed
// options, the names in its certificate), and a terminal acts on control characters: a C1 CSI (U+009B)
// clears a screen as ESC [ does, and bidirectional overrides reorder what a line shows. So every
// control and format character is shown escaped, and a text is cut to a bound. The log applies it to
// every record it writes (logger.hpp), whoever rendered the record; the extension applies it where
// text leaves the provider (its log outlets, host control's events and errors).
//
// Escaped: C0 and DEL, C1, the line and paragraph separators (U+2028, U+2029) and the Unicode format
// characters (bidirectional embeddings, overrides, isolates and marks, zero-width characters, the
// byte-order mark, tags, ...), each as \uXXXX (\U00XXXXXX above U+FFFF), and a byte that starts no
// well-formed UTF-8 sequence as \xNN. A line feed is kept where a text may span lines (the core log's
// records), and a carriage return that ends a line there is dropped. Everything else, other scripts
// included, stays as it is. The escapes are plain ASCII, so a text that passed once passes again
// unchanged (unless a smaller bound cuts it).
//
// Callable from any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::log {

// How much of one text from outside is shown: an event's text, an error made from it, one log line's
// share of it. INFO messages run to 64 KiB, and a server may send them without pause.
inline constexpr std::size_t kDisplayTextLimit = 1024;

enum class LineFeeds { Escape, Keep };

// `text` as it may be shown: escaped as above and, when the escaped text runs past `limit` bytes (or,
// line feeds kept, past `maxLines` lines), cut there (never inside a character or an escape) and
// followed by "... [N bytes]", N being the length of `text`, and by a line feed when line feeds are
// kept and `text` ended with one.
std::string displayText(std::string_view text, std::size_t limit = kDisplayTextLimit,
                        LineFeeds lineFeeds = LineFeeds::Escape, std::size_t maxLines = SIZE_MAX);

// Whether code point `c` is shown escaped (a control, format or separator character).
bool isEscapedCodePoint(char32_t c) noexcept;

}  // namespace platform::log
