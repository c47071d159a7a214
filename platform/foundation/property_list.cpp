/*
 * Reads an XML property list into a Value, or gives nullopt for the whole text when one part of it
 * is refused. parsePropertyList checks the size and the plist wrapper and hands the single value
 * element to readValue, which parses leaves itself and calls readDict or readArray for containers;
 * those call readValue again one level deeper. A nullopt travels back up the same path, so no
 * partly read value is returned.
 */
#include "platform/foundation/property_list.hpp"

#include <tinyxml2.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/foundation/base64.hpp"

namespace platform::foundation {

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && isBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

bool isBlankText(const char* text)
{
    for (; text && *text; ++text)
        if (!isBlank(*text))
            return false;
    return true;
}

// Calls `f` with each element child of `parent` in order. False when `parent` also holds text other
// than blanks (or a node that is neither element, text nor comment), or when `f` returns false.
template <typename F>
bool forEachChildElement(const tinyxml2::XMLNode& parent, F&& f)
{
    for (const tinyxml2::XMLNode* child = parent.FirstChild(); child; child = child->NextSibling()) {
        if (child->ToComment())
            continue;
        if (const tinyxml2::XMLText* t = child->ToText()) {
            if (!isBlankText(t->Value()))
                return false;
            continue;
        }
        const tinyxml2::XMLElement* e = child->ToElement();
        if (!e || !f(*e))
            return false;
    }
    return true;
}

// The text inside a leaf element: its text children joined; nullopt when it has an element child.
std::optional<std::string> leafText(const tinyxml2::XMLElement& element)
{
    // A comment in the middle splits the text into two nodes, so "12", a comment and "34" read as
    // 1234. An element with no children gives the empty string, not nullopt.
    std::string text;
    for (const tinyxml2::XMLNode* child = element.FirstChild(); child; child = child->NextSibling()) {
        if (child->ToComment())
            continue;
        const tinyxml2::XMLText* t = child->ToText();
        if (!t)
            return std::nullopt;
        text += t->Value();
    }
    return text;
}

std::optional<std::int64_t> parseInteger(std::string_view s)
{
    s = trim(s);
    if (s.empty())
        return std::nullopt;
    const std::string copy(s);
    const char first = copy.front();
    // strtoll would skip white space that trim keeps, such as a vertical tab; this check refuses
    // it.
    if (!(first == '-' || first == '+' || (first >= '0' && first <= '9')))
        return std::nullopt;
    // strtoll reports overflow through errno and does not clear it, so it is zeroed first:
    // 9223372036854775808, one past the largest value, sets it. "0x10" stops at the x and a lone
    // "+" converts nothing, so for both end falls short of the text's end.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(copy.c_str(), &end, 10);
    if (errno != 0 || end != copy.c_str() + copy.size())
        return std::nullopt;
    return value;
}

std::optional<double> parseReal(std::string_view s)
{
    s = trim(s);
    if (s.empty())
        return std::nullopt;
    const std::string copy(s);
    char* end = nullptr;
    // The whole text must be used: "1.5e3" gives 1500, while "1.5x" stops at the x and is refused.
    const double value = std::strtod(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size())
        return std::nullopt;
    return value;
}

// YYYY-MM-DDTHH:MM:SSZ, in UTC.
std::optional<Date> parseDate(std::string_view s)
{
    s = trim(s);
    // The exact length is tested first, which keeps the fixed positions here and below in range.
    if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' || s[19] != 'Z')
        return std::nullopt;
    // Gives -1 at the first character that is not a digit, signs and blanks included; the range
    // checks below refuse it.
    const auto number = [&](std::size_t pos, std::size_t len) -> int {
        int v = 0;
        for (std::size_t i = pos; i < pos + len; ++i) {
            if (s[i] < '0' || s[i] > '9')
                return -1;
            v = v * 10 + (s[i] - '0');
        }
        return v;
    };
    std::tm tm{};
    const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
    const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59 || second < 0 || second > 60)
        return std::nullopt;
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // timegm writes the normalised date back into tm: 2025-02-31 becomes March 3, and 3 differs
    // from 31 in the check below.
    const time_t t = ::timegm(&tm);
    // timegm normalises impossible dates (February 31st); such a text is refused.
    if (tm.tm_mday != day || tm.tm_mon != month - 1)
        return std::nullopt;
    return Date::fromSecondsSince1970(static_cast<double>(t));
}

std::optional<Value> readValue(const tinyxml2::XMLElement& element, int depth);

std::optional<Value> readDict(const tinyxml2::XMLElement& element, int depth)
{
    Dictionary dict;
    // The key that waits for its value: while it is empty the next element must be a key, and once
    // it is set the next element is the value. A second key element in that place goes to
    // readValue, which refuses it.
    std::optional<std::string> key;
    const bool ok = forEachChildElement(element, [&](const tinyxml2::XMLElement& e) {
        if (!key) {
            if (std::strcmp(e.Name(), "key") != 0)
                return false;
            key = leafText(e);
            return key.has_value();
        }
        auto value = readValue(e, depth + 1);
        if (!value)
            return false;
        dict.set(std::move(*key), std::move(*value));
        // Moving the string out leaves the optional engaged, so without the reset the next key
        // would be read as a value.
        key.reset();
        return true;
    });
    if (!ok || key)
        return std::nullopt;  // a bad entry, or a key without a value
    return Value(std::move(dict));
}

std::optional<Value> readArray(const tinyxml2::XMLElement& element, int depth)
{
    Array array;
    const bool ok = forEachChildElement(element, [&](const tinyxml2::XMLElement& e) {
        auto value = readValue(e, depth + 1);
        if (value)
            array.push_back(std::move(*value));
        return value.has_value();
    });
    if (!ok)
        return std::nullopt;
    return Value(std::move(array));
}

std::optional<Value> readValue(const tinyxml2::XMLElement& element, int depth)
{
    // The outermost value has depth 1 and each container adds 1, so this bounds the recursion on
    // nested input.
    if (depth > kMaxPropertyListDepth)
        return std::nullopt;
    const std::string_view name = element.Name();
    if (name == "dict")
        return readDict(element, depth);
    if (name == "array")
        return readArray(element, depth);
    const auto text = leafText(element);
    if (!text)
        return std::nullopt;
    // Strings keep their blanks; the number and date readers trim theirs.
    if (name == "string")
        return Value(*text);
    if (name == "integer") {
        if (auto i = parseInteger(*text))
            return Value(*i);
        return std::nullopt;
    }
    if (name == "real") {
        if (auto d = parseReal(*text))
            return Value(*d);
        return std::nullopt;
    }
    if (name == "true" || name == "false") {
        // The element's name is the value, so it may hold nothing but blanks.
        if (!isBlankText(text->c_str()))
            return std::nullopt;
        return Value(name == "true");
    }
    if (name == "date") {
        if (auto d = parseDate(*text))
            return Value(*d);
        return std::nullopt;
    }
    if (name == "data") {
        if (auto d = base64Decode(*text, Base64Mode::IgnoreUnknown))
            return Value(std::move(*d));
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::optional<Value> parsePropertyList(std::string_view xml)
{
    if (xml.size() > kMaxPropertyListBytes)
        return std::nullopt;
    // The first argument has entities decoded; whitespace is preserved so that strings keep their
    // blanks and line breaks.
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    if (document.Parse(xml.data(), xml.size()) != tinyxml2::XML_SUCCESS)
        return std::nullopt;
    const tinyxml2::XMLElement* root = document.RootElement();
    // RootElement gives the first element at the top, so a second one beside it has to be looked
    // for.
    if (!root || std::strcmp(root->Name(), "plist") != 0 || root->NextSiblingElement() != nullptr)
        return std::nullopt;
    const tinyxml2::XMLElement* only = nullptr;
    const bool ok = forEachChildElement(*root, [&](const tinyxml2::XMLElement& e) {
        if (only)
            return false;  // a property list holds one value
        // Points into the document, which has to outlive the readValue call below.
        only = &e;
        return true;
    });
    if (!ok)
        return std::nullopt;
    if (!only)
        return std::nullopt;
    return readValue(*only, 1);
}

}  // namespace platform::foundation
