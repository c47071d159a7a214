#include "core/corvane/config/client_creds.hpp"

#include <utility>

#include <openssl/crypto.h>

#include "core/corvane/foundation/log.hpp"

namespace corvane {

namespace {

// Wipes the old secret's whole storage before the new one takes its place: an assignment may reuse the
// old buffer and leave its tail in place.
void replace(SecretString& field, SecretString value)
{
    OPENSSL_cleanse(field.data(), field.capacity());
    field.clear();
    field = std::move(value);
}

}  // namespace

void ClientCreds::set_username(std::string username)
{
    username_ = std::move(username);
    if (session_user_.empty())
        session_user_ = username_;
}

void ClientCreds::set_password(SecretString password)
{
    replace(password_, std::move(password));
    if (!password_.empty())
        password_given_ = true;
}

void ClientCreds::set_http_proxy_username(std::string username)
{
    proxy_username_ = std::move(username);
}

void ClientCreds::set_http_proxy_password(SecretString password)
{
    replace(proxy_password_, std::move(password));
}

void ClientCreds::set_response(SecretString response)
{
    replace(challenge_response_, std::move(response));
    if (!challenge_response_.empty())
        response_given_ = true;
}

void ClientCreds::set_dynamic_challenge_cookie(std::string_view cookie)
{
    if (!cookie.empty())
        dynamic_challenge_ = make_rc<ChallengeResponse>(cookie, username_);
}

SecretString ClientCreds::effective_password() const
{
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
    if (dynamic_challenge_) {
        session_user_ = dynamic_challenge_->username();
        dynamic_challenge_.reset();
    } else if (!token_user.empty()) {
        session_user_ = std::move(token_user);
    }
    replace(challenge_response_, SecretString());
    replace(session_token_, std::move(token));
}

void ClientCreds::purge_user_pass()
{
    CRVN_LOG("Clearing credentials");
    username_.clear();
    replace(password_, SecretString());
}

}  // namespace corvane
