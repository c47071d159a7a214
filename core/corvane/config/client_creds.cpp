/*
 * Stores submitted credentials and picks the user name and password text to send. The setters fill
 * the fields, and the two effective_ methods choose among them by what is present at the time of
 * the call. A pushed token or a cleared session id therefore changes what the next login sends.
 */
#include "core/corvane/config/client_creds.hpp"

#include <utility>

#include "core/corvane/foundation/log.hpp"

namespace corvane {

void ClientCreds::set_username(std::string username)
{
    username_ = std::move(username);
    // Only the first name is copied: after "a" and then "b", effective_username() still returns
    // "a" until the session user is cleared or replaced.
    if (session_user_.empty())
        session_user_ = username_;
}

void ClientCreds::set_password(SecretString password)
{
    password_ = std::move(password);
    // Stays set when the password is later emptied or purged.
    if (!password_.empty())
        password_given_ = true;
}

void ClientCreds::set_http_proxy_username(std::string username)
{
    proxy_username_ = std::move(username);
}

void ClientCreds::set_http_proxy_password(SecretString password)
{
    proxy_password_ = std::move(password);
}

void ClientCreds::set_response(SecretString response)
{
    challenge_response_ = std::move(response);
    if (!challenge_response_.empty())
        response_given_ = true;
}

void ClientCreds::set_dynamic_challenge_cookie(std::string_view cookie)
{
    // An opaque cookie takes the user name stored at this moment, so set_username() has to come
    // first.
    if (!cookie.empty())
        dynamic_challenge_ = make_rc<ChallengeResponse>(cookie, username_);
}

SecretString ClientCreds::effective_password() const
{
    // A pending challenge wins even with an empty answer.
    if (dynamic_challenge_)
        return ChallengeResponse::dynamic_response_text(*dynamic_challenge_, challenge_response_);
    if (!challenge_response_.empty())
        return ChallengeResponse::static_response_text(password_, challenge_response_);
    if (!session_token_.empty())
        return session_token_;
    return password_;
}

std::string ClientCreds::effective_username() const
{
    if (dynamic_challenge_)
        return dynamic_challenge_->username();
    if (!session_user_.empty())
        return session_user_;
    return username_;
}

void ClientCreds::set_session_token(SecretString token, std::string token_user)
{
    // The challenge and the answer must both go, because effective_password() would prefer either
    // of them to the new token.
    if (dynamic_challenge_) {
        session_user_ = dynamic_challenge_->username();
        dynamic_challenge_.reset();
    } else if (!token_user.empty()) {
        session_user_ = std::move(token_user);
    }
    // Assignment wipes the whole old storage, not just the text.
    challenge_response_ = SecretString();
    session_token_ = std::move(token);
}

void ClientCreds::purge_user_pass()
{
    CRVN_LOG("Clearing credentials");
    // The session user is kept, so effective_username() may still return a name.
    username_.clear();
    password_ = SecretString();
}

void ClientCreds::clear_session_id()
{
    CRVN_LOG("Clearing session-id");
    session_token_ = SecretString();
    session_user_.clear();
}

}  // namespace corvane
