/*
 * Converts property values between their types and compares, looks up and wipes them. The readers
 * switch on the stored type and give zero or false for types with no numeric meaning; text first
 * loses its leading blanks, then goes through a parser that stops at the first unusable character.
 * Conversions to 64-bit integers clamp at the range's ends, while dates and unsigned integers that
 * do not fit are refused. Lookups return pointers into the dictionary, valid only until that entry
 * is replaced or erased.
 */
#include "platform/foundation/value.hpp"

#include <openssl/crypto.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace platform::foundation {

namespace {

bool isBlank(char c)
{
    // Direct comparison keeps the result independent of the locale and well defined for negative
    // char values, unlike std::isspace.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view skipBlanks(std::string_view s)
{
    while (!s.empty() && isBlank(s.front()))
        s.remove_prefix(1);
    return s;
}

std::int64_t clampToInt64(double d)
{
    if (std::isnan(d))
        return 0;
    // The literal rounds to 2^63 as a double, so >= also catches 2^63 itself, whose cast would be
    // undefined.
    if (d >= 9223372036854775807.0)
        return std::numeric_limits<std::int64_t>::max();
    if (d <= -9223372036854775808.0)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}

// The leading decimal integer of `s` after blanks, clamped to the int64 range; 0 when there is none.
std::int64_t leadingInteger(std::string_view s)
{
    s = skipBlanks(s);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // Accumulate negatively so that INT64_MIN fits.
    std::int64_t value = 0;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    for (char c : s) {
        if (c < '0' || c > '9')
            break;
        const int digit = c - '0';
        // The division truncates toward zero, which gives the smallest value that can still take
        // this digit. At -922337203685477580 a digit 8 passes and reaches INT64_MIN exactly; a
        // digit 9 clamps.
        if (value < (kMin + digit) / 10) {
            value = kMin;
            break;
        }
        value = value * 10 - digit;
    }
    if (negative)
        return value;
    // INT64_MIN has no positive counterpart, so negating it would overflow: "9223372036854775808"
    // gives INT64_MAX.
    return value == kMin ? std::numeric_limits<std::int64_t>::max() : -value;
}

}  // namespace

std::optional<Date> Date::fromSecondsSince1970(double seconds)
{
    if (!std::isfinite(seconds))
        return std::nullopt;
    // Rounds down, so an instant before 1970 that falls between two ticks takes the earlier one. A
    // product that overflows to infinity is caught by the limit check below.
    const double ticks = std::floor(seconds * static_cast<double>(TimePoint::period::den) / TimePoint::period::num);
    // The double nearest to the range's ends may round outside it: keep a margin.
    constexpr double kLimit = 9.2e18;
    if (ticks > kLimit || ticks < -kLimit)
        return std::nullopt;
    return Date(TimePoint(TimePoint::duration(static_cast<TimePoint::rep>(ticks))));
}

double Date::secondsSince1970() const
{
    return std::chrono::duration<double>(time_.time_since_epoch()).count();
}

Value::Value(std::uint64_t i)
{
    // Without this check 2^63 would wrap to a negative number in the signed storage.
    if (i > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw std::out_of_range("Value: integer above the signed 64-bit range");
    v_ = static_cast<std::int64_t>(i);
}

Value::Value(Array a) : v_(std::make_shared<const Array>(std::move(a))) {}

Value::Value(Dictionary d) : v_(std::make_shared<const Dictionary>(std::move(d))) {}

const Array* Value::asArray() const
{
    // get_if yields the address of the shared pointer, null for another type, so it is tested
    // before being unwrapped.
    const auto* p = std::get_if<std::shared_ptr<const Array>>(&v_);
    return p ? p->get() : nullptr;
}

const Dictionary* Value::asDictionary() const
{
    const auto* p = std::get_if<std::shared_ptr<const Dictionary>>(&v_);
    return p ? p->get() : nullptr;
}

bool Value::boolValue() const
{
    switch (type()) {
    case Type::Bool:
        return std::get<bool>(v_);
    case Type::Integer:
        return std::get<std::int64_t>(v_) != 0;
    case Type::Double:
        return std::get<double>(v_) != 0;
    case Type::String: {
        std::string_view s = skipBlanks(*asString());
        if (!s.empty() && (s.front() == 'Y' || s.front() == 'y' || s.front() == 'T' || s.front() == 't'))
            return true;
        if (!s.empty() && (s.front() == '+' || s.front() == '-'))
            s.remove_prefix(1);
        // Skipping zeros leaves the first significant character to decide: "-007" is true through
        // its 7, while "0.5" is false because a point follows the zero.
        while (!s.empty() && s.front() == '0')
            s.remove_prefix(1);
        return !s.empty() && s.front() >= '1' && s.front() <= '9';
    }
    default:
        return false;
    }
}

std::int64_t Value::int64Value() const
{
    switch (type()) {
    case Type::Bool:
        return std::get<bool>(v_) ? 1 : 0;
    case Type::Integer:
        return std::get<std::int64_t>(v_);
    case Type::Double:
        // 2.9 becomes 2 and -2.9 becomes -2; NaN becomes 0.
        return clampToInt64(std::get<double>(v_));
    case Type::String:
        return leadingInteger(*asString());
    default:
        return 0;
    }
}

double Value::doubleValue() const
{
    switch (type()) {
    case Type::Bool:
        return std::get<bool>(v_) ? 1 : 0;
    case Type::Integer:
        return static_cast<double>(std::get<std::int64_t>(v_));
    case Type::Double:
        return std::get<double>(v_);
    case Type::String: {
        // strtod reads the C locale's decimal notation here: nothing in these programs changes the locale.
        const std::string s(skipBlanks(*asString()));
        // The copy supplies the terminating null that strtod needs and a string_view lacks.
        // "1.5abc" gives 1.5, and text without a leading number gives 0.
        return std::strtod(s.c_str(), nullptr);
    }
    default:
        return 0;
    }
}

bool operator==(const Value& a, const Value& b)
{
    // Numbers are not converted for comparison: integer 1, double 1.0 and true all differ.
    if (a.type() != b.type())
        return false;
    switch (a.type()) {
    case Value::Type::Array:
        // Compares contents, recursing through nested values; comparing the variants would only
        // compare the shared pointers.
        return *a.asArray() == *b.asArray();
    case Value::Type::Dictionary:
        return *a.asDictionary() == *b.asDictionary();
    default:
        return a.v_ == b.v_;
    }
}

const Value* Dictionary::get(std::string_view key) const
{
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
}

const std::string* Dictionary::getString(std::string_view key) const
{
    const Value* v = get(key);
    // A missing key and a value of another type both give null, so callers cannot tell them apart.
    return v ? v->asString() : nullptr;
}

const Dictionary* Dictionary::getDictionary(std::string_view key) const
{
    const Value* v = get(key);
    return v ? v->asDictionary() : nullptr;
}

bool Dictionary::erase(std::string_view key)
{
    auto it = entries_.find(key);
    if (it == entries_.end())
        return false;
    entries_.erase(it);
    return true;
}

void Value::cleanse()
{
    if (auto* text = std::get_if<std::string>(&v_)) {
        // Must run before clear(), which sets the size to zero. Only this value's own characters
        // are overwritten, so copies of the string keep theirs.
        OPENSSL_cleanse(text->data(), text->size());
        text->clear();
    }
}

void Dictionary::cleanse(std::string_view key)
{
    if (auto it = entries_.find(key); it != entries_.end()) {
        // The entry stays in the map with an empty string, so contains() still finds the key.
        it->second.cleanse();
    }
}

}  // namespace platform::foundation
