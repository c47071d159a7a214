#pragma once
// The service state the extension hands to the user agent after every state change or error, which
// the agent keeps as the per-user file "service_state.json" (the agent withdraws stale banners from
// it and the application reads it at launch to learn how the last session ended).
//
// The record is built from what the relay knows (state text, profile, error, pending disconnect
// scripts) and the time; the presence rules of its optional keys live here, so the relay only gathers
// the inputs.

#include <optional>
#include <string>

#include "platform/foundation/value.hpp"

// What the relay knows when it records the state.
struct ServiceStateInputs {
    platform::foundation::Date now;
    // "Connecting", "Connected", "Disconnected" or "Error".
    std::string connectionState;
    std::optional<std::string> bootSessionUuid;
    std::string profileId;
    // The application's disconnect scripts still have to run for this profile.
    bool pendingDisconnectScripts = false;
    std::string errorCode;
    std::string errorMessage;
};

// The JSON object, key by key; an empty optional is a key that is left out.
struct ServiceStateRecord {
    std::string lastUpdateTimestamp;  // local time, "yyyy-MM-dd'T'HH:mm:ss"
    bool isServiceRunning = false;    // false exactly when the state is "Disconnected"
    std::string lastConnectionState;
    std::optional<std::string> bootSessionUuid;
    std::optional<std::string> lastProfileId;
    bool pendingDisconnectScripts = false;  // the key appears (as true) only when set
    std::optional<std::string> errorCode;
    std::optional<std::string> errorMessage;

    // Applies the presence rules: the boot session, code and message only when not empty; the profile
    // only when known and the state is not "Disconnected", unless disconnect scripts are pending (the
    // application then needs the profile to run them); the pending flag only for "Disconnected".
    static ServiceStateRecord make(const ServiceStateInputs& in);

    // The compact JSON text; nullopt when a text is not UTF-8 (a JSON text must be, and the agent stores
    // what it is given).
    std::optional<std::string> json() const;
};
