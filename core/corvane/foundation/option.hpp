#pragma once
// One configuration directive: a name followed by its arguments, as read from the profile text, from
// key/value input or from the server's push. Readers validate arguments through the checks here, whose
// failure texts name the directive, so that a bad profile line is reported in the user's own terms.
//
// An Option also remembers whether a reader looked at it (`touched`), so that the configuration layer can
// later list directives that nothing used, and whether it came from a meta comment, a key/value entry with
// the meta prefix or an inline block (`meta`), or wrapped in "setenv opt" (`warn_only_if_unknown`).
//
// Every failure is an option_error with code ERR_INVALID_OPTION_VAL; the option itself is left unchanged.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/corvane/foundation/exception.hpp"

namespace corvane {

class Option {
public:
    // Values of `touched`: it only grows, 0 -> 1 -> 2 or 0 -> 2.
    enum : int {
        NOT_TOUCHED = 0,
        TOUCHED_BUT_NOT_USED = 1,  // looked at, but a later occurrence of the name was the one used
        TOUCHED = 2,               // used
    };

    // Limit word of validate_arg / validate_string: the low 27 bits hold a maximum length in characters
    // (0 = no length check); this bit allows line feeds and carriage returns.
    static constexpr std::size_t MULTILINE = std::size_t{1} << 27;
    static constexpr std::size_t MAX_LENGTH_MASK = MULTILINE - 1;

    // Flags of render().
    enum : unsigned {
        RENDER_TRUNC_64 = 1,  // each string cut to 64 characters, then "..."
        RENDER_PASS_FMT = 2,  // tab, line feed and carriage return kept as they are
        RENDER_BRACKET = 8,   // each string in square brackets
    };

    // Raised by the pushed-options filter with the rejected option's escape() text, stored as given.
    class RejectedException : public Exception {
    public:
        using Exception::Exception;
    };

    Option() noexcept = default;

    // A name and up to three arguments, reserved in one step.
    template <typename... Args>
        requires(sizeof...(Args) >= 1 && sizeof...(Args) <= 4 &&
                 (std::is_constructible_v<std::string, Args&&> && ...))
    explicit Option(Args&&... args)
    {
        data_.reserve(sizeof...(Args));
        (data_.emplace_back(std::forward<Args>(args)), ...);
    }

    // Strings, name included.
    std::size_t size() const noexcept { return data_.size(); }
    bool empty() const noexcept { return data_.empty(); }
    const std::string& ref(std::size_t i) const { return data_.at(i); }
    std::string& ref(std::size_t i) { return data_.at(i); }
    const std::string& operator[](std::size_t i) const { return data_.at(i); }
    std::string& operator[](std::size_t i) { return data_.at(i); }
    const std::vector<std::string>& data() const noexcept { return data_; }
    auto begin() const noexcept { return data_.begin(); }
    auto end() const noexcept { return data_.end(); }

    void push_back(const char* s) { data_.emplace_back(s); }
    void push_back(std::string s) { data_.push_back(std::move(s)); }
    void reserve(std::size_t n) { data_.reserve(n); }
    // Drops the first `n` strings (all of them when there are fewer).
    void remove_first(std::size_t n);

    int touched() const noexcept { return touched_; }
    // Marks the option used; with `lightly`, marks it looked at unless it is already used.
    void touch(bool lightly = false) noexcept
    {
        if (!lightly)
            touched_ = TOUCHED;
        else if (touched_ != TOUCHED)
            touched_ = TOUCHED_BUT_NOT_USED;
    }
    bool meta() const noexcept { return meta_ != 0; }
    void set_meta(bool value = true) noexcept { meta_ = value ? 1 : 0; }
    bool warn_only_if_unknown() const noexcept { return warn_only_if_unknown_ != 0; }
    void set_warn_only_if_unknown(bool value = true) noexcept { warn_only_if_unknown_ = value ? 1 : 0; }

    // "option" for an option without strings, else "option '<name>'" with the name printable and cut to
    // 32 characters.
    std::string err_ref() const;
    // The printable form of a directive name used in messages (at most 32 characters), or "[DIRECTIVE]"
    // should rendering fail.
    static std::string printable_name(std::string_view name) noexcept;

    // Throw unless the option has at least `n` strings / exactly `n` strings (name included).
    void min_args(std::size_t n) const;
    void exact_args(std::size_t n) const;
    // Checks string i against a limit word (see MULTILINE); does nothing for a limit of 0 or a missing
    // string. A line break fails first ("... is multiline"), then the length ("... is too long").
    void validate_arg(std::size_t i, std::size_t limit) const;
    // The same checks on a free string, the messages beginning with `label`.
    static void validate_string(std::string_view label, std::string_view text, std::size_t limit);

    // String i after min_args(i + 1) and validate_arg(i, limit).
    const std::string& get(std::size_t i, std::size_t limit) const;
    // String i after validate_arg(i, limit), or an empty string when there is no string i.
    std::string get_optional(std::size_t i, std::size_t limit) const;

    // String i as a 32-bit number (T is std::int32_t or std::uint32_t): hexadecimal after "0x", else
    // decimal (the signed form takes one leading '-'). Runs min_args(i + 1) and validate_arg(i, 64) first.
    template <typename T>
    T get_num(std::size_t i) const;

    // Throws "<ref>[i] must be in the range [min,max]".
    template <typename T>
    [[noreturn]] void range_error(std::size_t i, T minimum, T maximum) const;

    // Text for logs and reports: the strings, each printable, separated by one blank (see RENDER_*).
    std::string render(unsigned flags) const;

    // The option as one profile line. A string is double-quoted when the profile lexer would otherwise
    // read it differently: when it is empty or holds white space, '#', ';' or a single quote, or a comma
    // when `comma` is set. Backslashes and double quotes are escaped with a backslash.
    std::string escape(bool comma) const;
    // Appends one string in that form to `out`.
    static void escape_string(std::string& out, std::string_view term, bool comma);

private:
    [[noreturn]] void throw_arg(std::size_t i, const char* what) const;

    std::int32_t touched_ = NOT_TOUCHED;
    std::uint8_t warn_only_if_unknown_ = 0;
    std::uint8_t meta_ = 0;
    std::vector<std::string> data_;
};

extern template std::int32_t Option::get_num<std::int32_t>(std::size_t) const;
extern template std::uint32_t Option::get_num<std::uint32_t>(std::size_t) const;
extern template void Option::range_error<std::int32_t>(std::size_t, std::int32_t, std::int32_t) const;
extern template void Option::range_error<std::uint32_t>(std::size_t, std::uint32_t, std::uint32_t) const;

}  // namespace corvane
