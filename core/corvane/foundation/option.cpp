/*
 * Gives checked access to the terms of one directive and turns them back into text. Element 0 of
 * data_ serves as the directive's name in error messages, and the arguments follow it. The getters
 * check that the index exists, or tolerate its absence, then apply the size limit through
 * validate_arg and check_limit before handing out the value. Rejected values end in fail, so
 * callers see one exception type with one error code. render produces printable text that may be
 * shortened, while escape keeps the terms whole and adds quoting.
 */
#include "core/corvane/foundation/option.hpp"

#include <cctype>
#include <limits>

#include "core/corvane/foundation/hex.hpp"
#include "core/corvane/foundation/number_parse.hpp"
#include "core/corvane/foundation/unicode.hpp"

namespace corvane {

namespace {

[[noreturn]] void fail(const std::string& text)
{
    throw option_error(ERR_INVALID_OPTION_VAL, text);
}

// Shared by validate_arg and validate_string: `ref` is the start of the message.
void check_limit(std::string_view text, std::size_t limit, std::string_view ref)
{
    if (limit == 0)
        return;
    // The limit packs a character count (MAX_LENGTH_MASK) and the MULTILINE flag into one number;
    // a count of 0 leaves the length unchecked.
    if (!(limit & Option::MULTILINE) && text.find_first_of("\r\n") != std::string_view::npos)
        fail(std::string(ref) + " is multiline");
    const std::size_t max = limit & Option::MAX_LENGTH_MASK;
    // A UTF-8 character takes at least one byte, so text that fits in bytes needs no character
    // count.
    if (max != 0 && text.size() > max && Unicode::utf8_length(text) > max)
        fail(std::string(ref) + " is too long");
}

// One or more hexadecimal digits with a value up to `limit`.
bool parse_hex(std::string_view text, std::uint64_t limit, std::uint64_t& value) noexcept
{
    if (text.empty())
        return false;
    std::uint64_t v = 0;
    for (const char c : text) {
        const int d = hex_digit_value(c);
        if (d < 0)
            return false;
        // As v is at most limit before each shift, the 32-bit limits passed by get_num leave ample
        // room in 64 bits.
        v = (v << 4) | static_cast<unsigned>(d);
        if (v > limit)
            return false;
    }
    value = v;
    return true;
}

// Double quotes and backslashes are not tested here because escape_string puts a backslash before
// them, quoted or not. An empty term needs quotes to remain visible in the joined text.
bool needs_quotes(std::string_view term, bool comma) noexcept
{
    if (term.empty())
        return true;
    for (const char c : term) {
        if (std::isspace(static_cast<unsigned char>(c)) || c == '#' || c == ';' || c == '\'' ||
            (comma && c == ','))
            return true;
    }
    return false;
}

}  // namespace

void Option::remove_first(std::size_t n)
{
    // Clamping n lets a count beyond the end empty the list. Later indexes shift down, and error
    // texts then name the new first element.
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(std::min(n, data_.size())));
}

// Building a string can itself throw, so each fallback needs less than the one before, ending in
// an empty string; an escaping exception would terminate the program because of noexcept.
std::string Option::printable_name(std::string_view name) noexcept
{
    try {
        return Unicode::utf8_printable(name, 32);
    } catch (...) {
        try {
            return "[DIRECTIVE]";
        } catch (...) {
            return {};
        }
    }
}

std::string Option::err_ref() const
{
    if (data_.empty())
        return "option";
    return "option '" + printable_name(data_[0]) + "'";
}

void Option::min_args(std::size_t n) const
{
    // Here n counts the name as well, hence the n - 1 in the message: get(2) asks for 3 elements
    // and reports "at least 2 arguments".
    if (data_.size() < n)
        fail(err_ref() + " must have at least " + std::to_string(n - 1) + " arguments");
}

void Option::exact_args(std::size_t n) const
{
    if (data_.size() != n)
        fail(err_ref() + " must have exactly " + std::to_string(n) + " arguments");
}

void Option::validate_arg(std::size_t i, std::size_t limit) const
{
    // A missing argument passes, which get_optional relies on; get rules it out first with
    // min_args.
    if (limit == 0 || i >= data_.size())
        return;
    check_limit(data_[i], limit, err_ref());
}

void Option::validate_string(std::string_view label, std::string_view text, std::size_t limit)
{
    check_limit(text, limit, label);
}

const std::string& Option::get(std::size_t i, std::size_t limit) const
{
    min_args(i + 1);
    validate_arg(i, limit);
    // The reference points into data_, so it must not be used after remove_first or another change
    // to the list.
    return data_[i];
}

std::string Option::get_optional(std::size_t i, std::size_t limit) const
{
    validate_arg(i, limit);
    return i < data_.size() ? data_[i] : std::string();
}

void Option::throw_arg(std::size_t i, const char* what) const
{
    fail(err_ref() + "[" + std::to_string(i) + "] " + what);
}

template <typename T>
T Option::get_num(std::size_t i) const
{
    static_assert(std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::uint32_t>);
    min_args(i + 1);
    validate_arg(i, 64);
    const std::string_view s = data_[i];
    // Only a lowercase "0x" selects hexadecimal: "0x10" gives 16, while "0X10" fails as a decimal.
    // Hex input has no negative form, so 0xffffffff is accepted for std::uint32_t but refused for
    // std::int32_t.
    if (s.size() >= 2 && s[0] == '0' && s[1] == 'x') {
        std::uint64_t v = 0;
        if (!parse_hex(s.substr(2), static_cast<std::uint64_t>(std::numeric_limits<T>::max()), v))
            throw_arg(i, "expecting a hex number");
        return static_cast<T>(v);
    }
    T v{};
    if (!parse_number(s, v))
        throw_arg(i, "must be a number");
    return v;
}

template <typename T>
void Option::range_error(std::size_t i, T minimum, T maximum) const
{
    fail(err_ref() + "[" + std::to_string(i) + "] must be in the range [" + std::to_string(minimum) + "," +
         std::to_string(maximum) + "]");
}

// The template bodies are in this source file, so other sources can link only against the types
// instantiated here.
template std::int32_t Option::get_num<std::int32_t>(std::size_t) const;
template std::uint32_t Option::get_num<std::uint32_t>(std::size_t) const;
template void Option::range_error<std::int32_t>(std::size_t, std::int32_t, std::int32_t) const;
template void Option::range_error<std::uint32_t>(std::size_t, std::uint32_t, std::uint32_t) const;

std::string Option::render(unsigned flags) const
{
    // The 64-character cut applies to each term separately, not to the joined line.
    std::size_t limit = (flags & RENDER_TRUNC_64) ? 64 : 0;
    if (flags & RENDER_PASS_FMT)
        limit |= Unicode::UTF8_PASS_FMT;
    std::string out;
    for (std::size_t i = 0; i < data_.size(); ++i) {
        if (i)
            out += ' ';
        if (flags & RENDER_BRACKET)
            out += '[';
        out += Unicode::utf8_printable(data_[i], limit);
        if (flags & RENDER_BRACKET)
            out += ']';
    }
    return out;
}

void Option::escape_string(std::string& out, std::string_view term, bool comma)
{
    const bool quote = needs_quotes(term, comma);
    if (quote)
        out += '"';
    for (const char c : term) {
        // The term a"b becomes a\"b without quotes, and x "y" becomes "x \"y\"".
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    if (quote)
        out += '"';
}

std::string Option::escape(bool comma) const
{
    std::string out;
    for (std::size_t i = 0; i < data_.size(); ++i) {
        if (i)
            out += ' ';
        escape_string(out, data_[i], comma);
    }
    return out;
}

}  // namespace corvane
