#include "core/corvane/foundation/split_lines.hpp"

namespace corvane {

bool SplitLinesType::next_line(bool trim)
{
    line_.clear();
    line_valid_ = true;
    overflow_ = false;
    if (position_ >= input_.size()) {
        line_valid_ = false;
        return false;
    }
    const std::string_view rest = input_.substr(static_cast<std::size_t>(position_));
    const std::size_t lf = rest.find('\n');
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

const std::string& SplitLinesType::checked_line() const
{
    if (!line_valid_)
        throw moved_error();
    if (overflow_)
        throw overflow_error(line_);
    return line_;
}

}  // namespace corvane
