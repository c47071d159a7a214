#pragma once
// Rendering of a log message from a printf-style format and typed arguments.
//
// Conversions: %d %i %u %x with the length modifiers hh h l ll z j t (any integer type is taken), %p,
// %s, %@, %f (with a precision, as in %.1f), and %% for a percent sign; flags and widths work as in
// printf for numbers. A conversion may carry a privacy annotation right after the percent sign:
// %{public}s or %{private}d. Strings and objects (%s, %@) are private unless marked public; numbers and
// pointers are public unless marked private. A private argument renders as "<private>".
//
// %s takes a C string, std::string or std::string_view; %@ also takes a foundation Error (its
// description). A null C string or an empty optional renders as "(null)". An argument whose type does
// not fit its conversion, a missing argument and an unknown conversion render as "<bad-arg>"; extra
// arguments are ignored.

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/foundation/error.hpp"

namespace platform::log {

// One argument, captured by reference for the duration of the logging call.
class Arg {
public:
    enum class Kind { Signed, Unsigned, Double, Pointer, String, Error, Null };

    template <typename T>
        requires std::integral<T>
    Arg(T v) : kind_(std::is_signed_v<T> ? Kind::Signed : Kind::Unsigned), bytes_(sizeof(T))
    {
        if constexpr (std::is_signed_v<T>)
            signed_ = v;
        else
            unsigned_ = v;
    }
    template <typename T>
        requires std::is_enum_v<T>
    Arg(T v) : Arg(static_cast<std::underlying_type_t<T>>(v))
    {
    }
    template <typename T>
        requires std::floating_point<T>
    Arg(T v) : kind_(Kind::Double), double_(static_cast<double>(v))
    {
    }
    Arg(const char* s) : kind_(s ? Kind::String : Kind::Null), string_(s ? std::string_view(s) : std::string_view()) {}
    Arg(char* s) : Arg(static_cast<const char*>(s)) {}
    Arg(const std::string& s) : kind_(Kind::String), string_(s) {}
    Arg(std::string_view s) : kind_(Kind::String), string_(s) {}
    Arg(const foundation::Error& e) : kind_(Kind::Error), error_(&e) {}
    template <typename T>
        requires(!std::same_as<std::remove_cv_t<T>, char>)
    Arg(T* p) : kind_(Kind::Pointer), pointer_(static_cast<const void*>(p))
    {
    }
    Arg(std::nullptr_t) : kind_(Kind::Null) {}
    template <typename T>
    Arg(const std::optional<T>& o) : Arg(o ? Arg(*o) : Arg(nullptr))
    {
    }

    Kind kind() const { return kind_; }
    std::int64_t asSigned() const;
    std::uint64_t asUnsigned() const;
    double asDouble() const { return double_; }
    const void* asPointer() const { return pointer_; }
    std::string_view asString() const { return string_; }
    const foundation::Error& asError() const { return *error_; }

private:
    Kind kind_;
    unsigned bytes_ = 8;
    std::int64_t signed_ = 0;
    std::uint64_t unsigned_ = 0;
    double double_ = 0;
    const void* pointer_ = nullptr;
    std::string_view string_;
    const foundation::Error* error_ = nullptr;
};

std::string render(std::string_view format, std::initializer_list<Arg> args);

}  // namespace platform::log
