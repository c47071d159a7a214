/*
 * Fills one credentials record, from the start options or from a later command, and judges whether
 * it is enough to connect with. Both ways of filling overwrite the user name and password, so a
 * cached challenge cookie is attached only afterwards, once the response is known. The decision
 * reads the filled record together with the profile's evaluation and changes neither. The small
 * overloads for std::string and SecretString let the same code serve fields of either type.
 */
#include "extension/provider/credential_inputs.hpp"

#include <openssl/crypto.h>

namespace {

using corvane::ClientAPI::Credentials;
using corvane::ClientAPI::EvalResult;

// The view points into the dictionary held by `options`, so it must not outlive it or a change to
// that entry.
std::string_view optionText(const StartOptions& options, std::string_view key)
{
    const std::string* s = options ? options->getString(key) : nullptr;
    return s ? std::string_view(*s) : std::string_view();
}

void wipeText(std::string& s)
{
    // Must come before clear(), which sets the size to 0 and would leave nothing to overwrite.
    // OPENSSL_cleanse is used because a plain memset of a dying buffer may be optimised away.
    OPENSSL_cleanse(s.data(), s.size());
    s.clear();
    s.shrink_to_fit();
}
void wipeText(corvane::SecretString& s)
{
    s = corvane::SecretString();
}

bool empty(const std::string& s)
{
    return s.empty();
}
bool empty(const corvane::SecretString& s)
{
    return s.empty();
}

// An absent value and an empty one both leave the field as it was, so a command cannot blank a
// field.
void replaceIfGiven(std::string& field, const CRVNString& value)
{
    if (value && !value->empty())
        field.assign(*value);
}
void replaceIfGiven(corvane::SecretString& field, const CRVNString& value)
{
    if (value && !value->empty())
        field.assign(*value);
}

}  // namespace

void readCredentialInputs(Credentials& creds, const StartOptions& options, const EvalResult& eval)
{
    creds.username.assign(optionText(options, "crvn_username"));
    creds.password.assign(optionText(options, "crvn_password"));
    creds.http_proxy_user.assign(optionText(options, "crvn_proxy_username"));
    creds.http_proxy_pass.assign(optionText(options, "crvn_proxy_password"));
    creds.response.assign(optionText(options, "crvn_response"));
    creds.dynamic_challenge_cookie.assign(optionText(options, "crvn_dynamic_challenge_cookie"));
    if (empty(creds.username) && !eval.userlocked_username.empty())
        creds.username.assign(eval.userlocked_username);
}

void mergeProvideCredsCommand(Credentials& creds, const CRVNProvideCredsCommand& command, std::string_view username,
                              std::string_view password)
{
    // Assigned even when empty, unlike the four below: the caller passes the session's texts,
    // where empty ones have already been filled from the stored ones.
    creds.username.assign(username);
    creds.password.assign(password);
    replaceIfGiven(creds.http_proxy_user, command.proxyUsername);
    replaceIfGiven(creds.http_proxy_pass, command.proxyPassword);
    replaceIfGiven(creds.response, command.response);
    replaceIfGiven(creds.dynamic_challenge_cookie, command.challengeCookie);
}

void attachCachedChallengeCookie(Credentials& creds, std::string_view cookie)
{
    // The cookie replaces one already in the record; without a response it is not attached, as it
    // would have nothing to answer.
    if (!empty(creds.response) && !cookie.empty())
        creds.dynamic_challenge_cookie.assign(cookie);
}

void wipeCredentialInputs(Credentials& creds)
{
    wipeText(creds.username);
    wipeText(creds.password);
    wipeText(creds.http_proxy_user);
    wipeText(creds.http_proxy_pass);
    wipeText(creds.response);
    wipeText(creds.dynamic_challenge_cookie);
}

PreconnectDecision evaluatePreconnect(const Credentials& creds, const EvalResult& eval, const StartOptions& options,
                                      bool serverLocked)
{
    const bool noUser = empty(creds.username) && eval.userlocked_username.empty();
    const bool responseMissing = !eval.static_challenge.empty() && empty(creds.response);
    const bool userOrPasswordMissing = noUser || empty(creds.password);
    const bool challengeAnswered = !empty(creds.dynamic_challenge_cookie) && !empty(creds.response);

    // An autologin profile, or a cookie together with its response, needs no user name, password
    // or static response.
    if (!eval.autologin && !challengeAnswered && (userOrPasswordMissing || responseMissing)) {
        if (serverLocked && userOrPasswordMissing)
            return PreconnectDecision("SERVER_LOCKED_CREDS", 3);
        // With user name and password present and only the static response missing the reason is
        // 2; if the password is missing as well it is 0, since everything must be asked for.
        return PreconnectDecision("CREDS_REQUIRED", responseMissing && !userOrPasswordMissing ? 2 : 0);
    }
    // Reached only when the credentials suffice, but it applies to autologin profiles too.
    if (eval.private_key_password_required && optionText(options, "crvn_private_key_password").empty())
        return PreconnectDecision("PKP_REQUIRED", 4);
    return {};
}

bool isServerLockedEval(const EvalResult& eval)
{
    static constexpr std::string_view kCode = "ERR_PROFILE_SERVER_LOCKED_UNSUPPORTED";
    const std::string_view message = eval.message;
    // The size test comes first so that the index stays in range; requiring ':' next keeps a
    // longer code with the same beginning from matching.
    return message.starts_with(kCode) && (message.size() == kCode.size() || message[kCode.size()] == ':');
}
