/*
 * Translates a credential-store result in two ways: into an error with a code and text, and into
 * the coarser outcome of a load, where a missing entry is a result of its own and not an error.
 */
#include "shared/agent_errors.hpp"

#include <string>

std::optional<platform::foundation::Error> credStoreError(CredStoreResult result, std::string_view operation)
{
    const char* text = nullptr;
    switch (result) {
    case CredStoreOk:
    case CredStoreNotFound:
        return std::nullopt;
    case CredStoreLocked:
        text = "keychain locked";
        break;
    case CredStoreStorageFailed:
        text = "keychain storage failed";
        break;
    case CredStoreInvalidProfileId:
        text = "invalid profile id";
        break;
    case CredStoreInvalidPayload:
        text = "invalid payload";
        break;
    case CredStoreCorrupt:
        text = "stored entry corrupt";
        break;
    }
    // The switch has no default, so a value outside the enumerators arrives here with no text. It
    // keeps its own number as the code: 9 with "load" gives code 9 and "load: keychain storage
    // failed".
    if (!text)
        text = "keychain storage failed";
    std::string description(operation);
    description += ": ";
    description += text;
    return agentError(static_cast<std::int64_t>(result), description);
}

CredsLoadResult credsLoadResult(CredStoreResult result)
{
    switch (result) {
    case CredStoreOk:
        return CredsLoadResult::OK;
    case CredStoreNotFound:
        return CredsLoadResult::Empty;
    case CredStoreLocked:
        return CredsLoadResult::Locked;
    // These four, like an unknown value, all become StorageFailure; only credStoreError tells them
    // apart.
    case CredStoreStorageFailed:
    case CredStoreInvalidProfileId:
    case CredStoreInvalidPayload:
    case CredStoreCorrupt:
        break;
    }
    return CredsLoadResult::StorageFailure;
}

platform::foundation::Error agentError(std::int64_t code, std::string_view description)
{
    return {kAgentErrorDomain, code, std::string(description)};
}
