/*
 * Runs a new JsonCpp reader over the given bytes and folds its two ways of failing, a false return
 * and an exception, into one.
 */
#include "shared/json_text.hpp"

#include <exception>
#include <memory>

bool parseJson(std::string_view text, Json::Value& value, std::string& errors)
{
    const Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    try {
        return reader->parse(text.data(), text.data() + text.size(), &value, &errors);
    } catch (const std::exception& e) {
        errors = e.what();
        return false;
    }
}
