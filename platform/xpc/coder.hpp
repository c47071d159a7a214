#pragma once
// Secure coding: how value objects cross a connection. A coded class names itself (`kClassName`),
// writes its properties under keys (`encodeWithCoder`) and is rebuilt from them (`initWithCoder`):
//
//   struct Greeting {
//       static constexpr std::string_view kClassName = "Greeting";
//       std::optional<std::string> text;
//       std::int64_t count = 0;
//       void encodeWithCoder(xpc::Coder& coder) const { coder.encodeObject(text, "text"); coder.encodeInteger(count, "count"); }
//       static std::shared_ptr<Greeting> initWithCoder(xpc::Decoder& decoder) { ... decodeString("text") ... }
//   };
//
// Decoding is secure: a key that is missing decodes as nil, 0, false or 0.0; a key holding another kind
// of value than the one asked for, or an object of a class the caller did not ask for or the interface
// does not admit, fails the whole message (DecodeError), so no method sees it. Property-list values
// (strings, numbers, data, dates, arrays, dictionaries) are always admitted; coded classes only when the
// argument's class set names them (interface.hpp).
//
// `Codec<T>` carries method arguments and reply values: std::string and Data (nil reads as empty),
// std::optional<std::string>, int64_t, bool, double, Value, std::optional<Error>, and shared_ptr<T> of a
// coded class. Other types do not compile.

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/data.hpp"
#include "platform/foundation/error.hpp"
#include "platform/foundation/value.hpp"
#include "platform/xpc/archive.hpp"

namespace platform::xpc {

// The names of the coded classes an argument admits.
using ClassSet = std::vector<std::string>;

// A message that cannot be decoded; it fails the message, never the process.
class DecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Coder;
class Decoder;

template <typename T>
concept SecureCoding = requires(const T& object, Coder& coder, Decoder& decoder) {
    { T::kClassName } -> std::convertible_to<std::string_view>;
    object.encodeWithCoder(coder);
    { T::initWithCoder(decoder) } -> std::convertible_to<std::shared_ptr<T>>;
};

// The property-list classes `decodeObjectOfClasses` can ask for. A number is a boolean, an integer or a
// double.
enum class PropertyClass { String, Number, Data, Date, Array, Dictionary };

class Coder {
public:
    explicit Coder(ArchiveWriter& writer) : writer_(writer) {}

    // Nil values (nullopt, a null Value, a null object) write nothing: they decode as nil.
    void encodeObject(const std::string& value, std::string_view key);
    void encodeObject(const std::optional<std::string>& value, std::string_view key);
    void encodeObject(const foundation::Data& value, std::string_view key);
    void encodeObject(const std::optional<foundation::Date>& value, std::string_view key);
    void encodeObject(const foundation::Value& value, std::string_view key);
    template <SecureCoding T>
    void encodeObject(const std::shared_ptr<T>& object, std::string_view key)
    {
        if (!object)
            return;
        member(key);
        encodeCoded(writer_, *object);
    }
    void encodeInteger(std::int64_t value, std::string_view key);
    void encodeInt64(std::int64_t value, std::string_view key) { encodeInteger(value, key); }
    void encodeBool(bool value, std::string_view key);
    void encodeDouble(double value, std::string_view key);

    std::uint32_t memberCount() const { return count_; }

    // Writes `object` as a whole object value.
    template <SecureCoding T>
    static void encodeCoded(ArchiveWriter& writer, const T& object)
    {
        const std::size_t at = writer.beginObject(T::kClassName);
        Coder coder(writer);
        object.encodeWithCoder(coder);
        writer.endCount(at, coder.memberCount());
    }

private:
    void member(std::string_view key);

    ArchiveWriter& writer_;
    std::uint32_t count_ = 0;
};

class Decoder {
public:
    // Reads the members of `object` (an object node), admitting the coded classes of `admitted`.
    Decoder(const ArchiveNode& object, const ClassSet& admitted) : object_(object), admitted_(admitted) {}

    bool containsValueForKey(std::string_view key) const { return find(key) != nullptr; }

    std::optional<std::string> decodeString(std::string_view key) const;
    std::optional<foundation::Data> decodeData(std::string_view key) const;
    std::optional<foundation::Date> decodeDate(std::string_view key) const;
    // A property value that, with everything it holds, belongs to `classes`.
    std::optional<foundation::Value> decodeObjectOfClasses(std::string_view key,
                                                           std::initializer_list<PropertyClass> classes) const;
    template <SecureCoding T>
    std::shared_ptr<T> decodeObjectOfClass(std::string_view key) const
    {
        const ArchiveNode* node = find(key);
        return node ? decodeCoded<T>(*node, admitted_) : nullptr;
    }
    std::int64_t decodeInteger(std::string_view key) const;
    std::int64_t decodeInt64(std::string_view key) const { return decodeInteger(key); }
    bool decodeBool(std::string_view key) const;
    double decodeDouble(std::string_view key) const;

    // Rebuilds a `T` from an object node (nil: null), checking its class against `T` and `admitted`.
    template <SecureCoding T>
    static std::shared_ptr<T> decodeCoded(const ArchiveNode& node, const ClassSet& admitted)
    {
        if (node.tag == Tag::Nil)
            return nullptr;
        checkClass(node, T::kClassName, admitted);
        Decoder decoder(node, admitted);
        std::shared_ptr<T> object = T::initWithCoder(decoder);
        if (!object)
            throw DecodeError("an object of class " + std::string(T::kClassName) + " failed to initialise");
        return object;
    }

private:
    const ArchiveNode* find(std::string_view key) const;
    static void checkClass(const ArchiveNode& node, std::string_view expected, const ClassSet& admitted);

    const ArchiveNode& object_;
    const ClassSet& admitted_;
};

// A property value from a node whose every part belongs to `classes` (all classes when empty).
foundation::Value decodePropertyValue(const ArchiveNode& node, std::initializer_list<PropertyClass> classes = {});

// How each argument and reply type travels; see the header comment.
template <typename T>
struct Codec;

template <>
struct Codec<std::string> {
    static void encode(ArchiveWriter& w, const std::string& v) { w.string(v); }
    static std::string decode(const ArchiveNode& node, const ClassSet&);
    static ClassSet classes() { return {}; }
};

template <>
struct Codec<std::optional<std::string>> {
    static void encode(ArchiveWriter& w, const std::optional<std::string>& v)
    {
        if (v)
            w.string(*v);
        else
            w.nil();
    }
    static std::optional<std::string> decode(const ArchiveNode& node, const ClassSet&);
    static ClassSet classes() { return {}; }
};

template <>
struct Codec<std::int64_t> {
    static void encode(ArchiveWriter& w, std::int64_t v) { w.integer(v); }
    static std::int64_t decode(const ArchiveNode& node, const ClassSet&);
    static ClassSet classes() { return {}; }
};

template <>
struct Codec<bool> {
    static void encode(ArchiveWriter& w, bool v) { w.boolean(v); }
    static bool decode(const ArchiveNode& node, const ClassSet&);
    static ClassSet classes() { return {}; }
};

template <>
struct Codec<double> {
    static void encode(ArchiveWriter& w, double v) { w.real(v); }
    static double decode(const ArchiveNode& node, const ClassSet&);
    static ClassSet classes() { return {}; }
};

template <>
struct Codec<foundation::Data> {
    static void encode(ArchiveWriter& w, const foundation::Data& v) { w.data(v.view()); }
    static foundation::Data decode(const ArchiveNode& node, const ClassSet&);
    static ClassSet classes() { return {}; }
};

template <>
struct Codec<foundation::Value> {
    static void encode(ArchiveWriter& w, const foundation::Value& v) { w.value(v); }
    static foundation::Value decode(const ArchiveNode& node, const ClassSet&) { return decodePropertyValue(node); }
    static ClassSet classes() { return {}; }
};

template <>
struct Codec<std::optional<foundation::Error>> {
    static void encode(ArchiveWriter& w, const std::optional<foundation::Error>& v)
    {
        if (v)
            w.error(*v);
        else
            w.nil();
    }
    static std::optional<foundation::Error> decode(const ArchiveNode& node, const ClassSet&);
    static ClassSet classes() { return {}; }
};

template <SecureCoding T>
struct Codec<std::shared_ptr<T>> {
    static void encode(ArchiveWriter& w, const std::shared_ptr<T>& v)
    {
        if (v)
            Coder::encodeCoded(w, *v);
        else
            w.nil();
    }
    static std::shared_ptr<T> decode(const ArchiveNode& node, const ClassSet& admitted)
    {
        return Decoder::decodeCoded<T>(node, admitted);
    }
    static ClassSet classes() { return {std::string(T::kClassName)}; }
};

template <typename T>
concept Codable = requires { &Codec<T>::classes; };

}  // namespace platform::xpc
