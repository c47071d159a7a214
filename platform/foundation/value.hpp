#pragma once
// Property values, as the frameworks' numbers, strings, data, dates, arrays and dictionaries: provider
// configurations, start options, bundle information, notification payloads. A Value is immutable and
// cheap to copy (arrays and dictionaries are shared).
//
// Numbers are booleans, 64-bit integers or doubles; `isNumber()` holds for all three, as the platform's
// number objects hold booleans too. Readers that expect one type treat a value of another type as
// absent: `asString()` and the other `as` accessors return null for the wrong type.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/foundation/data.hpp"

namespace platform::foundation {

// A calendar instant.
class Date {
public:
    using TimePoint = std::chrono::system_clock::time_point;

    explicit Date(TimePoint t = TimePoint()) : time_(t) {}
    // Nullopt for a number that is not finite or lies outside the range of TimePoint.
    static std::optional<Date> fromSecondsSince1970(double seconds);

    TimePoint timePoint() const { return time_; }
    double secondsSince1970() const;

    friend bool operator==(const Date&, const Date&) = default;

private:
    TimePoint time_;
};

class Value;
class Dictionary;
using Array = std::vector<Value>;

class Value {
public:
    enum class Type { Null, Bool, Integer, Double, String, Data, Date, Array, Dictionary };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    template <typename T>
        requires(std::integral<T> && !std::same_as<T, bool> && (std::is_signed_v<T> || sizeof(T) < 8))
    Value(T i) : v_(static_cast<std::int64_t>(i))
    {
    }
    // Throws std::out_of_range above INT64_MAX.
    Value(std::uint64_t i);
    Value(unsigned long long i) : Value(static_cast<std::uint64_t>(i)) {}
    Value(double d) : v_(d) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(const char* s) : v_(std::string(s ? s : "")) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(Data d) : v_(std::move(d)) {}
    Value(Date d) : v_(d) {}
    Value(Array a);
    Value(Dictionary d);

    Type type() const { return static_cast<Type>(v_.index()); }
    bool isNull() const { return type() == Type::Null; }
    bool isBool() const { return type() == Type::Bool; }
    bool isNumber() const { return type() == Type::Bool || type() == Type::Integer || type() == Type::Double; }
    bool isString() const { return type() == Type::String; }

    const std::string* asString() const { return std::get_if<std::string>(&v_); }
    const Data* asData() const { return std::get_if<Data>(&v_); }
    const Date* asDate() const { return std::get_if<Date>(&v_); }
    const Array* asArray() const;
    const Dictionary* asDictionary() const;

    // A number's truth (non-zero); a string's by the platform's rule: after leading blanks and an
    // optional sign and zeros, "Y", "y", "T", "t" or a digit 1-9 make true. Anything else is false.
    bool boolValue() const;
    // A number converted (doubles truncated toward zero and clamped); a string's leading decimal
    // integer (after blanks, clamped); anything else 0.
    std::int64_t int64Value() const;
    // int64Value() reduced modulo 2^32, as the platform's unsignedIntValue reads a number.
    std::uint32_t uint32Value() const { return static_cast<std::uint32_t>(int64Value()); }
    // A number as a double; a string's leading decimal number; anything else 0.
    double doubleValue() const;

    // A string's bytes are overwritten and the string emptied (for secrets about to be dropped);
    // values of other types are left as they are.
    void cleanse();

    friend bool operator==(const Value& a, const Value& b);

private:
    std::variant<std::monostate, bool, std::int64_t, double, std::string, Data, Date, std::shared_ptr<const Array>,
                 std::shared_ptr<const Dictionary>>
        v_;
};

// String keys to values, ordered by key.
class Dictionary {
public:
    using Map = std::map<std::string, Value, std::less<>>;

    Dictionary() = default;
    Dictionary(std::initializer_list<std::pair<const std::string, Value>> entries) : entries_(entries) {}

    // The value under `key`, or null when there is none.
    const Value* get(std::string_view key) const;
    // The value under `key` when it is a string / a dictionary; else null.
    const std::string* getString(std::string_view key) const;
    const Dictionary* getDictionary(std::string_view key) const;
    bool contains(std::string_view key) const { return entries_.find(key) != entries_.end(); }

    void set(std::string key, Value value) { entries_.insert_or_assign(std::move(key), std::move(value)); }
    bool erase(std::string_view key);
    // Cleanses the string under `key` in place (Value::cleanse); nothing when there is none.
    void cleanse(std::string_view key);

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    Map::const_iterator begin() const { return entries_.begin(); }
    Map::const_iterator end() const { return entries_.end(); }

    friend bool operator==(const Dictionary& a, const Dictionary& b) { return a.entries_ == b.entries_; }

private:
    Map entries_;
};

}  // namespace platform::foundation
