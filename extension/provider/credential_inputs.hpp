#pragma once
// The credential inputs of one start or credential retry: the client API's credentials record filled
// from the start options (or from the application's credential command), the decision whether the
// start must first ask the user (`PreconnectDecision`), and the test that recognises a profile the core
// refuses as server-locked. The record lives on its caller's stack inside `CredentialInputs`, which
// wipes all six texts when it goes.
//
// Stateless; callable from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/corvane/client/client_api_records.hpp"
#include "extension/ipc/messages.hpp"
#include "platform/foundation/value.hpp"

using StartOptions = std::optional<platform::foundation::Dictionary>;

// Whether the start must not connect yet, and why.
struct PreconnectDecision {
    bool park = false;
    // "CREDS_REQUIRED", "SERVER_LOCKED_CREDS" or "PKP_REQUIRED"; none when not parking.
    std::optional<std::string> reason;
    // The credentials-request reason the application is sent: 0 credentials needed, 2 static-challenge
    // response missing, 3 server-locked profile, 4 private-key password needed.
    std::int64_t requestReason = 0;

    // No park.
    PreconnectDecision() = default;
    // Park for `reason`.
    PreconnectDecision(std::string reason, std::int64_t requestReason)
        : park(true), reason(std::move(reason)), requestReason(requestReason)
    {
    }
};

// Each of the six texts from the start option of the same name ("crvn_username", "crvn_password",
// "crvn_proxy_username", "crvn_proxy_password", "crvn_response", "crvn_dynamic_challenge_cookie"), empty
// when the option is absent or not a text; an empty user name then takes the profile's locked one.
void readCredentialInputs(corvane::ClientAPI::Credentials& creds, const StartOptions& options,
                          const corvane::ClientAPI::EvalResult& eval);
// User name and password from `username`/`password` (what the credential session holds after the
// command); each of the command's proxy user, proxy password, response and challenge cookie that is
// not empty replaces its field.
void mergeProvideCredsCommand(corvane::ClientAPI::Credentials& creds, const CRVNProvideCredsCommand& command,
                              std::string_view username, std::string_view password);
// With a response given, a cached cookie (not empty) names the dynamic challenge it answers.
void attachCachedChallengeCookie(corvane::ClientAPI::Credentials& creds, std::string_view cookie);
// Overwrites all six texts and empties them.
void wipeCredentialInputs(corvane::ClientAPI::Credentials& creds);

// Whether the start must first ask the user for credentials, a challenge response or the private key's
// password.
PreconnectDecision evaluatePreconnect(const corvane::ClientAPI::Credentials& creds,
                                      const corvane::ClientAPI::EvalResult& eval, const StartOptions& options,
                                      bool serverLocked);

// Whether an evaluation refused the profile as server-locked: its message is the code
// "ERR_PROFILE_SERVER_LOCKED_UNSUPPORTED", alone or followed by ":".
bool isServerLockedEval(const corvane::ClientAPI::EvalResult& eval);

// The credentials of one start, wiped when they go.
class CredentialInputs {
public:
    CredentialInputs() = default;
    ~CredentialInputs() { wipeCredentialInputs(creds); }
    CredentialInputs(const CredentialInputs&) = delete;
    CredentialInputs& operator=(const CredentialInputs&) = delete;

    corvane::ClientAPI::Credentials creds;
};
