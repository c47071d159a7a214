#pragma once
// Range-checked integer narrowing. Lengths handed to C library calls that take int, 16-bit length
// prefixes and similar conversions go through here so that an out-of-range value fails loudly instead
// of wrapping.

#include <concepts>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace corvane {

class numeric_out_of_range : public std::range_error {
public:
    explicit numeric_out_of_range(const std::string& msg) : std::range_error("numeric_out_of_range: " + msg) {}
};

template <std::integral To, std::integral From>
constexpr To numeric_cast(From v)
{
    if constexpr (std::is_signed_v<From> && !std::is_signed_v<To>) {
        if (v < 0)
            throw numeric_out_of_range("Cannot store negative value for signed --> unsigned integer conversion");
        if (static_cast<std::make_unsigned_t<From>>(v) > std::numeric_limits<To>::max())
            throw numeric_out_of_range("Range exceeded for integer conversion");
    } else if constexpr (!std::is_signed_v<From> && std::is_signed_v<To>) {
        if (v > static_cast<std::make_unsigned_t<To>>(std::numeric_limits<To>::max()))
            throw numeric_out_of_range("Range exceeded for unsigned --> signed integer conversion");
    } else {
        if (v < std::numeric_limits<To>::min() || v > std::numeric_limits<To>::max())
            throw numeric_out_of_range("Range exceeded for integer conversion");
    }
    return static_cast<To>(v);
}

}  // namespace corvane
