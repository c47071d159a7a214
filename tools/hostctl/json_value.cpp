/*
 * Converts between JSON text and foundation::Value by way of jsoncpp's tree. Parsing builds the
 * whole tree, then fromJSON walks it recursively, and the first value it cannot represent fails
 * the entire text; printing goes back through toJSONValue. Data and dates do not survive a round
 * trip: they print as a string and a number, and parse back as those.
 */
#include "tools/hostctl/json_value.hpp"

#include <json/json.h>

#include <limits>
#include <memory>

#include "platform/foundation/base64.hpp"

namespace hostctl {

namespace foundation = platform::foundation;

namespace {

std::optional<foundation::Value> fromJSON(const Json::Value& json, std::string& error)
{
    switch (json.type()) {
    case Json::nullValue:
        return foundation::Value();
    case Json::booleanValue:
        return foundation::Value(json.asBool());
    case Json::intValue:
        return foundation::Value(static_cast<std::int64_t>(json.asInt64()));
    case Json::uintValue:
        // The largest signed value, 9223372036854775807, passes; 9223372036854775808 is refused,
        // as the cast below would turn it negative.
        if (json.asUInt64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            error = "an integer does not fit in 64 bits";
            return std::nullopt;
        }
        return foundation::Value(static_cast<std::int64_t>(json.asUInt64()));
    case Json::realValue:
        return foundation::Value(json.asDouble());
    case Json::stringValue:
        return foundation::Value(json.asString());
    case Json::arrayValue: {
        foundation::Array array;
        for (const auto& item : json) {
            // The nested call has already set `error`, so each level only passes the failure up.
            auto value = fromJSON(item, error);
            if (!value)
                return std::nullopt;
            array.push_back(std::move(*value));
        }
        return foundation::Value(std::move(array));
    }
    case Json::objectValue: {
        foundation::Dictionary dictionary;
        for (const auto& name : json.getMemberNames()) {
            auto value = fromJSON(json[name], error);
            if (!value)
                return std::nullopt;
            dictionary.set(name, std::move(*value));
        }
        return foundation::Value(std::move(dictionary));
    }
    }
    error = "unknown JSON value";
    return std::nullopt;
}

Json::Value toJSONValue(const foundation::Value& value)
{
    if (value.isBool())
        return Json::Value(value.boolValue());
    // Integers are kept apart from doubles because a double holds every integer only up to 2^53:
    // 9007199254740993 would become 9007199254740992.
    if (value.isNumber())
        return value.type() == foundation::Value::Type::Integer ? Json::Value(static_cast<Json::Int64>(value.int64Value())) : Json::Value(value.doubleValue());
    if (const auto* s = value.asString())
        return Json::Value(*s);
    if (const auto* d = value.asData())
        return Json::Value(foundation::base64Encode(*d));
    if (const auto* date = value.asDate())
        return Json::Value(date->secondsSince1970());
    if (const auto* array = value.asArray()) {
        Json::Value json(Json::arrayValue);
        for (const auto& item : *array)
            json.append(toJSONValue(item));
        return json;
    }
    if (const auto* dictionary = value.asDictionary()) {
        Json::Value json(Json::objectValue);
        for (const auto& [key, item] : *dictionary)
            json[key] = toJSONValue(item);
        return json;
    }
    // Null prints as null, and so does a value of any type not tested above.
    return Json::Value();
}

}  // namespace

std::optional<foundation::Value> parseJSON(std::string_view text, std::string& error)
{
    Json::CharReaderBuilder builder;
    // Strict mode refuses comments, repeated keys, text after the value and a root that is neither
    // object nor array, so a bare 5 does not parse.
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    // Set after strictMode, which writes its own limit into the settings. It bounds nesting, and
    // so the depth of fromJSON's recursion.
    builder["stackLimit"] = 64;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value json;
    if (!reader->parse(text.data(), text.data() + text.size(), &json, &error))
        return std::nullopt;
    return fromJSON(json, error);
}

std::string toJSON(const foundation::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    return Json::writeString(builder, toJSONValue(value));
}

}  // namespace hostctl
