/*
 * Maps the recorded connection state to the tunnel banners it makes stale, with flags in the order
 * failure, connected, disconnected.
 */
#include "agent/service_state.hpp"

#include <json/json.h>

#include <string>

#include "shared/json_text.hpp"

namespace companion {

BannerWithdrawals withdrawalsForServiceState(std::string_view json)
{
    if (json.empty())
        return {true, true, false};
    Json::Value root;
    std::string errors;
    // Unreadable text does not show that a failure is over, so that banner stays.
    if (!parseJson(json, root, errors) || !root.isObject())
        return {false, true, false};
    const Json::Value& state = root["last_connection_state"];
    const std::string name = state.isString() ? state.asString() : std::string();
    if (name == "Error")
        return {false, true, false};
    if (name == "Disconnected")
        return {true, true, false};
    if (name == "Connected" || name == "Connecting")
        return {true, false, true};
    // A missing or non-string state ends here too.
    return {true, false, false};
}

}  // namespace companion
