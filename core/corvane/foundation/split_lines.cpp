/*
 * Walks a borrowed text by byte position. Each call copies one piece into the reader's own
 * storage, and the flags it leaves decide whether checked_line() returns that piece or throws.
 */
#include "core/corvane/foundation/split_lines.hpp"

#include <string>

namespace corvane {

bool SplitLinesType::next_line(bool trim)
{
    // The piece after a cut belongs to the same text line as the cut one.
    const bool continues_cut_line = overflow_;
    line_.clear();
    line_valid_ = true;
    overflow_ = false;
    if (position_ >= input_.size()) {
        line_valid_ = false;
        return false;
    }
    if (!continues_cut_line)
        ++line_number_;
    const std::string_view rest = input_.substr(static_cast<std::size_t>(position_));
    const std::size_t lf = rest.find('\n');
    // The line feed counts towards the maximum. With a maximum of 4, "abc\n" fits whole, while
    // "abcd\n" is cut to "abcd" and its line feed is read next, under the same line number.
    std::uint64_t n = lf == std::string_view::npos ? rest.size() : lf + 1;
    if (max_line_len_ != 0 && n > max_line_len_) {
        n = max_line_len_;
        overflow_ = true;
    }
    line_.assign(rest.substr(0, static_cast<std::size_t>(n)));
    position_ += n;
    if (overflow_)
        return true;
    if (trim) {
        while (!line_.empty() && (line_.back() == '\r' || line_.back() == '\n'))
            line_.pop_back();
    }
    return true;
}

std::string_view SplitLinesType::checked_line() const
{
    if (!line_valid_)
        throw moved_error();
    if (overflow_)
        throw overflow_error("line " + std::to_string(line_number_) + " is too long");
    return line_;
}

}  // namespace corvane
