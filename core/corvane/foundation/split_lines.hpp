#pragma once
// Line reader over a text it does not own: the profile parsers read their input through it, and so do the
// key-file reader and the configuration layer. A maximum line length bounds how much one line of untrusted
// text can hold: a longer line is cut there and flagged, and the caller decides to fail. Lines may be key
// material or passwords (inline key and credential blocks, key files), so the line is held in wiped
// storage and an error names the line by its number, never by its text.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/corvane/foundation/exception.hpp"
#include "core/corvane/foundation/secret_string.hpp"

namespace corvane {

class SplitLinesType {
public:
    // "moved_error": the line was asked for while there is no current line.
    CRVN_EXCEPTION(moved_error);
    // "overflow_error: line <n> is too long": a cut line was read through checked_line(); n counts the
    // lines of the text from 1 (the rest of a cut line keeps its number).
    CRVN_EXCEPTION(overflow_error);

    // `text` must outlive the reader. `max_line_len` counts the line feed; 0 means no limit.
    SplitLinesType(std::string_view text, std::uint64_t max_line_len) noexcept
        : input_(text), max_line_len_(max_line_len)
    {
    }
    // A temporary text would be gone before the first line is read.
    template <typename S>
        requires std::is_same_v<S, std::string>
    SplitLinesType(S&&, std::uint64_t) = delete;

    // Reads the next line; false at the end of the text. A line longer than the maximum is cut at the
    // maximum, flagged as overflowed and returned untrimmed; the rest of it is read as the next line. With
    // `trim`, trailing carriage returns and line feeds are removed from a line that was not cut.
    bool next_line(bool trim = true);

    // The current line, valid until the next call of next_line; throws moved_error when there is none,
    // overflow_error when it was cut.
    std::string_view checked_line() const;
    // The current line without checks.
    std::string_view line_ref() const noexcept { return line_; }
    bool line_overflow() const noexcept { return overflow_; }
    // Number of the text line the current line belongs to (1 for the first); 0 before the first.
    std::uint64_t line_number() const noexcept { return line_number_; }

private:
    std::string_view input_;
    std::uint64_t max_line_len_;
    std::uint64_t position_ = 0;
    std::uint64_t line_number_ = 0;
    SecretString line_;
    bool line_valid_ = false;
    bool overflow_ = false;
};

}  // namespace corvane
