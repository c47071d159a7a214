#pragma once
// The agent's error domain and the results of its credential store, as both the agent and the extension
// read them. Every error the agent makes itself carries kAgentErrorDomain and one description.

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/foundation/error.hpp"

inline constexpr const char* kAgentErrorDomain = "corvane.client.app.companiond";
inline constexpr const char* kAgentLaunchErrorDomain = "corvane.client.app.companiond.launch";

// Profile text (loadProfileBodyForProfile).
inline constexpr std::int64_t kAgentErrorInvalidProfileId = 1;
inline constexpr std::int64_t kAgentErrorProfileBody = 2;
// Certificates and signatures.
inline constexpr std::int64_t kAgentErrorIdentity = -1;

// The result of every credential-store operation; values 2 to 6 are also the codes of its errors.
enum CredStoreResult : int {
    CredStoreOk = 0,
    CredStoreNotFound = 1,
    CredStoreLocked = 2,
    CredStoreStorageFailed = 3,
    CredStoreInvalidProfileId = 4,
    CredStoreInvalidPayload = 5,
    CredStoreCorrupt = 6,
};

// What a credential load tells the extension beside the fields.
enum class CredsLoadResult : std::int64_t {
    OK = 0,
    Empty = 1,
    Locked = 2,
    StorageFailure = 3,
};

// The error of `result` for the operation word `operation` ("save", "load", "delete", "has"): code
// 2 to 6 with "<operation>: keychain locked" and so on; none for 0 and 1.
std::optional<platform::foundation::Error> credStoreError(CredStoreResult result, std::string_view operation);

CredsLoadResult credsLoadResult(CredStoreResult result);

// An error in the agent's domain.
platform::foundation::Error agentError(std::int64_t code, std::string_view description);
