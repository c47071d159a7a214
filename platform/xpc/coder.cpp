/*
 * Turns the members of coded objects into archive output and reads parsed archive nodes back into
 * typed values. On the way out, a key goes to the shared writer, its value follows, and the member
 * is counted so that the enclosing object can be closed with the right total. On the way in, keyed
 * reads look a node up by name, compare its tag with the kind asked for and copy the content out.
 * Method arguments and replies have no keys and are converted straight from their nodes. A tag
 * that does not fit raises DecodeError, so a mismatch ends the decoding instead of yielding a
 * converted value.
 */
#include "platform/xpc/coder.hpp"

#include <algorithm>

namespace platform::xpc {

using foundation::Value;

namespace {

const char* tagName(Tag tag)
{
    switch (tag) {
    case Tag::Nil:
        return "nil";
    case Tag::False:
    case Tag::True:
        return "a boolean";
    case Tag::Integer:
        return "an integer";
    case Tag::Double:
        return "a double";
    case Tag::String:
        return "a string";
    case Tag::Data:
        return "data";
    case Tag::Date:
        return "a date";
    case Tag::Array:
        return "an array";
    case Tag::Dictionary:
        return "a dictionary";
    case Tag::Object:
        return "an object";
    case Tag::Error:
        return "an error";
    }
    return "an unknown value";
}

// Never returns, so callers can read the node's payload right after their tag check. Asking for an
// integer where the node is True gives "expected an integer, found a boolean".
[[noreturn]] void unexpected(const ArchiveNode& node, const char* wanted)
{
    throw DecodeError(std::string("expected ") + wanted + ", found " + tagName(node.tag));
}

// An empty list means no restriction, not that nothing is admitted.
bool admits(std::initializer_list<PropertyClass> classes, PropertyClass c)
{
    return classes.size() == 0 || std::find(classes.begin(), classes.end(), c) != classes.end();
}

}  // namespace

// Every member must pass through here, with exactly one value written after it: encodeCoded hands
// the count to endCount when it closes the object. A nested object is written with a Coder of its
// own, so it adds one here however many members it has.
void Coder::member(std::string_view key)
{
    writer_.key(key);
    ++count_;
}

// An empty string still writes its member, so it decodes as an empty string and not as nil.
void Coder::encodeObject(const std::string& value, std::string_view key)
{
    member(key);
    writer_.string(value);
}

void Coder::encodeObject(const std::optional<std::string>& value, std::string_view key)
{
    // Nullopt must leave before the key is written, since a key without a value would also be
    // counted.
    if (value)
        encodeObject(*value, key);
}

void Coder::encodeObject(const foundation::Data& value, std::string_view key)
{
    member(key);
    writer_.data(value.view());
}

void Coder::encodeObject(const std::optional<foundation::Date>& value, std::string_view key)
{
    if (!value)
        return;
    member(key);
    writer_.date(*value);
}

void Coder::encodeObject(const Value& value, std::string_view key)
{
    if (value.isNull())
        return;
    member(key);
    writer_.value(value);
}

void Coder::encodeInteger(std::int64_t value, std::string_view key)
{
    member(key);
    writer_.integer(value);
}

void Coder::encodeBool(bool value, std::string_view key)
{
    member(key);
    writer_.boolean(value);
}

void Coder::encodeDouble(double value, std::string_view key)
{
    member(key);
    writer_.real(value);
}

// Keys and items run in parallel, so the index of a key is that of its value. If a key occurs
// twice the first one decides, even when it is Nil. A Nil item reads as absent, which makes
// containsValueForKey false for it too. The pointer refers into the object's node and is good only
// as long as that node.
const ArchiveNode* Decoder::find(std::string_view key) const
{
    for (std::size_t i = 0; i < object_.keys.size(); ++i)
        if (object_.keys[i] == key)
            return object_.items[i].tag == Tag::Nil ? nullptr : &object_.items[i];
    return nullptr;
}

// For an object node, the text is its class name. Being admitted is not enough: with "A" and "B"
// admitted and "A" expected, a node of class "B" passes the second test and fails the third. An
// empty admitted set refuses every object.
void Decoder::checkClass(const ArchiveNode& node, std::string_view expected, const ClassSet& admitted)
{
    if (node.tag != Tag::Object)
        unexpected(node, "an object");
    if (std::find(admitted.begin(), admitted.end(), node.text) == admitted.end())
        throw DecodeError("class " + std::string(node.text) + " is not admitted here");
    if (node.text != expected)
        throw DecodeError("expected class " + std::string(expected) + ", found " + std::string(node.text));
}

std::optional<std::string> Decoder::decodeString(std::string_view key) const
{
    const ArchiveNode* node = find(key);
    if (!node)
        return std::nullopt;
    if (node->tag != Tag::String)
        unexpected(*node, "a string");
    return std::string(node->text);
}

std::optional<foundation::Data> Decoder::decodeData(std::string_view key) const
{
    const ArchiveNode* node = find(key);
    if (!node)
        return std::nullopt;
    if (node->tag != Tag::Data)
        unexpected(*node, "data");
    // The length is passed along, so zero bytes inside the data are kept.
    return foundation::Data(node->text.data(), node->text.size());
}

std::optional<foundation::Date> Decoder::decodeDate(std::string_view key) const
{
    const ArchiveNode* node = find(key);
    if (!node)
        return std::nullopt;
    if (node->tag != Tag::Date)
        unexpected(*node, "a date");
    return foundation::Date::fromSecondsSince1970(node->real);
}

std::optional<Value> Decoder::decodeObjectOfClasses(std::string_view key, std::initializer_list<PropertyClass> classes) const
{
    const ArchiveNode* node = find(key);
    if (!node)
        return std::nullopt;
    return decodePropertyValue(*node, classes);
}

// A missing key and a stored 0 look the same here; containsValueForKey tells them apart. A double
// is refused, not rounded.
std::int64_t Decoder::decodeInteger(std::string_view key) const
{
    const ArchiveNode* node = find(key);
    if (!node)
        return 0;
    if (node->tag != Tag::Integer)
        unexpected(*node, "an integer");
    return node->integer;
}

bool Decoder::decodeBool(std::string_view key) const
{
    const ArchiveNode* node = find(key);
    if (!node)
        return false;
    if (node->tag != Tag::True && node->tag != Tag::False)
        unexpected(*node, "a boolean");
    // The tag itself carries the value; an integer 1 is not accepted as true.
    return node->tag == Tag::True;
}

double Decoder::decodeDouble(std::string_view key) const
{
    const ArchiveNode* node = find(key);
    if (!node)
        return 0.0;
    if (node->tag != Tag::Double)
        unexpected(*node, "a double");
    return node->real;
}

// The same class list applies at every depth, so it must name containers and contents alike: an
// array of strings needs both Array and String, and with Array alone the first string inside
// throws. Nil passes whatever the list says.
Value decodePropertyValue(const ArchiveNode& node, std::initializer_list<PropertyClass> classes)
{
    const auto require = [&](PropertyClass c, const char* name) {
        if (!admits(classes, c))
            throw DecodeError(std::string(name) + " is not admitted here");
    };
    switch (node.tag) {
    case Tag::Nil:
        return Value();
    case Tag::False:
    case Tag::True:
        // Booleans count as numbers, so a list without Number refuses them as well.
        require(PropertyClass::Number, "a number");
        return Value(node.tag == Tag::True);
    case Tag::Integer:
        require(PropertyClass::Number, "a number");
        return Value(node.integer);
    case Tag::Double:
        require(PropertyClass::Number, "a number");
        return Value(node.real);
    case Tag::String:
        require(PropertyClass::String, "a string");
        return Value(std::string(node.text));
    case Tag::Data:
        require(PropertyClass::Data, "data");
        return Value(foundation::Data(node.text.data(), node.text.size()));
    case Tag::Date:
        require(PropertyClass::Date, "a date");
        return Value(*foundation::Date::fromSecondsSince1970(node.real));
    case Tag::Array: {
        require(PropertyClass::Array, "an array");
        foundation::Array elements;
        elements.reserve(node.items.size());
        for (const auto& item : node.items)
            elements.push_back(decodePropertyValue(item, classes));
        return Value(std::move(elements));
    }
    case Tag::Dictionary: {
        require(PropertyClass::Dictionary, "a dictionary");
        foundation::Dictionary entries;
        for (std::size_t i = 0; i < node.items.size(); ++i)
            entries.set(std::string(node.keys[i]), decodePropertyValue(node.items[i], classes));
        return Value(std::move(entries));
    }
    case Tag::Object:
    case Tag::Error:
        break;
    }
    // Coded objects and errors end up here, even with an empty class list, because they are not
    // property values.
    unexpected(node, "a property value");
}

std::string Codec<std::string>::decode(const ArchiveNode& node, const ClassSet&)
{
    // Tested before the tag check, which would otherwise refuse nil; the optional variant below
    // keeps nil distinct from an empty string.
    if (node.tag == Tag::Nil)
        return {};
    if (node.tag != Tag::String)
        unexpected(node, "a string");
    return std::string(node.text);
}

std::optional<std::string> Codec<std::optional<std::string>>::decode(const ArchiveNode& node, const ClassSet&)
{
    if (node.tag == Tag::Nil)
        return std::nullopt;
    if (node.tag != Tag::String)
        unexpected(node, "a string");
    return std::string(node.text);
}

// Nil is refused here, unlike in the keyed decodeInteger, where a Nil member reads as 0. The bool
// and double codecs are equally strict.
std::int64_t Codec<std::int64_t>::decode(const ArchiveNode& node, const ClassSet&)
{
    if (node.tag != Tag::Integer)
        unexpected(node, "an integer");
    return node.integer;
}

bool Codec<bool>::decode(const ArchiveNode& node, const ClassSet&)
{
    if (node.tag != Tag::True && node.tag != Tag::False)
        unexpected(node, "a boolean");
    return node.tag == Tag::True;
}

double Codec<double>::decode(const ArchiveNode& node, const ClassSet&)
{
    if (node.tag != Tag::Double)
        unexpected(node, "a double");
    return node.real;
}

foundation::Data Codec<foundation::Data>::decode(const ArchiveNode& node, const ClassSet&)
{
    if (node.tag == Tag::Nil)
        return {};
    if (node.tag != Tag::Data)
        unexpected(node, "data");
    return foundation::Data(node.text.data(), node.text.size());
}

// Nil stands for no error. Otherwise one node supplies all three parts: text the domain, integer
// the code, and description the message.
std::optional<foundation::Error> Codec<std::optional<foundation::Error>>::decode(const ArchiveNode& node, const ClassSet&)
{
    if (node.tag == Tag::Nil)
        return std::nullopt;
    if (node.tag != Tag::Error)
        unexpected(node, "an error");
    return foundation::Error{std::string(node.text), node.integer, std::string(node.description)};
}

}  // namespace platform::xpc
