/*
 * Builds a snapshot of the connection state in two steps: make() decides which values are present,
 * and json() writes what it finds and skips the absent ones. Neither keeps state between calls,
 * and the clock is not read here, since the time comes in with the inputs.
 */
#include "extension/provider/service_state_record.hpp"

#include <json/json.h>


#include "platform/foundation/date_format.hpp"
#include "platform/foundation/unicode.hpp"

namespace {

constexpr const char* kDisconnected = "Disconnected";

std::optional<std::string> unlessEmpty(const std::optional<std::string>& text)
{
    if (!text || text->empty())
        return std::nullopt;
    return text;
}

}  // namespace

ServiceStateRecord ServiceStateRecord::make(const ServiceStateInputs& in)
{
    ServiceStateRecord record;
    record.lastUpdateTimestamp = platform::foundation::formatDate(in.now, platform::foundation::kTimestampDatePattern);
    record.lastConnectionState = in.connectionState;
    const bool disconnected = in.connectionState == kDisconnected;
    record.isServiceRunning = !disconnected;
    record.bootSessionUuid = unlessEmpty(in.bootSessionUuid);
    // Computed before the profile, whose rule reads it. With scripts pending, "Disconnected" sets
    // the flag and keeps the profile, while "Error" keeps the profile but leaves the flag false.
    record.pendingDisconnectScripts = in.pendingDisconnectScripts && disconnected;
    if (!in.profileId.empty() && (!disconnected || record.pendingDisconnectScripts))
        record.lastProfileId = in.profileId;
    record.errorCode = unlessEmpty(in.errorCode);
    record.errorMessage = unlessEmpty(in.errorMessage);
    return record;
}

std::optional<std::string> ServiceStateRecord::json() const
{
    Json::Value root(Json::objectValue);
    // One invalid text rejects the whole record, not just its own key.
    bool utf8 = true;
    const auto put = [&](const char* key, const std::optional<std::string>& text) {
        if (!text)
            return;
        utf8 = utf8 && platform::foundation::isValidUTF8(*text);
        root[key] = *text;
    };
    put("last_update_timestamp", lastUpdateTimestamp);
    root["is_service_running"] = isServiceRunning;
    put("last_connection_state", lastConnectionState);
    put("boot_session_uuid", bootSessionUuid);
    put("last_profile_id", lastProfileId);
    if (pendingDisconnectScripts)
        root["pending_disconnect_scripts"] = true;
    put("error_code", errorCode);
    put("error_message", errorMessage);
    if (!utf8)
        return std::nullopt;
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    writer["emitUTF8"] = true;
    return Json::writeString(writer, root);
}
