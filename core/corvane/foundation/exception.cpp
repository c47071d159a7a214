/*
 * Forms and edits the texts that exceptions carry. Both option_error constructors share one
 * formatter, the first after turning its code into a name, and detail_of takes the detail back out
 * of such a text. prepend_label and remove_label undo each other on the stored text.
 */
#include "core/corvane/foundation/exception.hpp"

#include <array>

namespace corvane {

namespace detail {
std::string labelled(std::string_view label, std::string_view detail)
{
    std::string s;
    s.reserve(label.size() + 2 + detail.size());
    s.append(label).append(": ").append(detail);
    return s;
}
}  // namespace detail

void Exception::prepend_label(std::string_view label)
{
    text_ = detail::labelled(label, text_);
}

void Exception::remove_label(std::string_view label)
{
    const std::string_view t(text_);
    // The length test comes first because substr throws when its start lies past the end. With
    // label "a", the text "a: b" loses three characters and becomes "b".
    if (t.size() >= label.size() + 2 && t.substr(0, label.size()) == label &&
        t.substr(label.size(), 2) == ": ")
        text_.erase(0, label.size() + 2);
}

namespace {
std::string option_text(std::string_view label, std::string_view detail)
{
    std::string s;
    // 16 is the length of ": option_error: ".
    s.reserve(label.size() + 16 + detail.size());
    s.append(label).append(": option_error: ").append(detail);
    return s;
}
}  // namespace

option_error::option_error(option_error_code code, std::string_view detail)
    : Exception(option_text(code2string(code), detail))
{
}

option_error::option_error(std::string_view label, std::string_view detail)
    : Exception(option_text(label, detail))
{
}

std::string_view option_error::detail_of(std::string_view text) noexcept
{
    static constexpr std::string_view marker = "option_error: ";
    const std::size_t at = text.rfind(marker);
    // The result points into the caller's text, so that text must outlive it.
    return at == std::string_view::npos ? text : text.substr(at + marker.size());
}

const char* option_error::code2string(option_error_code code) noexcept
{
    static constexpr std::array<const char*, 5> names = {
        "ERR_INVALID_OPTION_DNS",    "ERR_INVALID_OPTION_CRYPTO", "ERR_INVALID_CONFIG",
        "ERR_INVALID_OPTION_PUSHED", "ERR_INVALID_OPTION_VAL",
    };
    // The unsigned index needs only one bound check; the table order must follow the enum values.
    const auto i = static_cast<unsigned int>(code);
    return i < names.size() ? names[i] : "ERR_UNKNOWN";
}

}  // namespace corvane
