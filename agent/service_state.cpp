#include "agent/service_state.hpp"

#include <json/json.h>

#include <memory>
#include <string>

namespace companion {

BannerWithdrawals withdrawalsForServiceState(std::string_view json)
{
    if (json.empty())
        return {true, true, false};
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    bool parsed = false;
    try {
        parsed = reader->parse(json.data(), json.data() + json.size(), &root, &errors);
    } catch (const Json::Exception&) {
        // Nesting beyond the reader's depth limit is thrown rather than reported: malformed all the same.
    }
    if (!parsed || !root.isObject())
        return {false, true, false};
    const Json::Value& state = root["last_connection_state"];
    const std::string name = state.isString() ? state.asString() : std::string();
    if (name == "Error")
        return {false, true, false};
    if (name == "Disconnected")
        return {true, true, false};
    if (name == "Connected" || name == "Connecting")
        return {true, false, true};
    return {true, false, false};
}

}  // namespace companion
