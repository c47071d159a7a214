#pragma once
// The credentials of one connection: what the user and the application submitted (user name, password,
// HTTP proxy user name and password, an answer to a challenge, the dynamic challenge the server last
// posed) and the session token the server may push. It decides what is sent as the password:
//   1. a pending dynamic challenge: "CRV1::<state id>::<answer>";
//   2. an answer to a static challenge: "SCRV1:<Base64 password>:<Base64 answer>";
//   3. a session token received from the server;
//   4. the password.
//
// A new object is made for each submission and shared by counted reference between the client state and
// the running session. Passwords, the token and the answer live in wiped storage, so they are wiped when
// the object dies, when they are replaced, when purge_user_pass() runs and when a token empties the
// answer. Not thread-safe (plain count): one thread uses an object at a time.

#include <string>
#include <string_view>

#include "core/corvane/config/challenge_response.hpp"
#include "core/corvane/foundation/rc.hpp"
#include "core/corvane/foundation/secret_string.hpp"

namespace corvane {

class ClientCreds : public RC<thread_unsafe_refcount> {
public:
    using Ptr = RCPtr<ClientCreds>;

    ClientCreds() = default;

    // The user name; it also becomes the session user while that is empty.
    void set_username(std::string username);
    // A non-empty password sets password_given().
    void set_password(SecretString password);
    void set_http_proxy_username(std::string username);
    void set_http_proxy_password(SecretString password);
    // The user's answer to a static or dynamic challenge; a non-empty one sets response_given().
    void set_response(SecretString response);
    // A non-empty cookie becomes the pending dynamic challenge (for the stored user name), replacing any
    // earlier one; an empty cookie changes nothing. Throws ChallengeResponse::dynamic_challenge_parse_error
    // for a malformed cookie, before anything is stored.
    void set_dynamic_challenge_cookie(std::string_view cookie);

    // The text sent as the password (see the top of this file).
    SecretString effective_password() const;
    // The pending challenge's user name, else the session user when set, else the user name.
    std::string effective_username() const;

    // The server pushed a session token. A pending dynamic challenge hands its user name to the session
    // user and is dropped; otherwise a non-empty `token_user` (already decoded) becomes the session user.
    // The answer is emptied and the token stored.
    void set_session_token(SecretString token, std::string token_user);
    // Logs "Clearing credentials" and empties user name and password; the session token stays.
    void purge_user_pass();
    // Logs "Clearing session-id" and empties the session token and the session user (so the user name
    // is sent again).
    void clear_session_id();
    // The server asked the user for something (a web login, a challenge text): a refused token then
    // cannot be retried with the stored password.
    void set_need_user_interaction() noexcept { need_user_interaction_ = true; }
    // Authentication needs a password (a token refused without one cannot be retried).
    void set_password_needed(bool needed) noexcept { password_needed_ = needed; }

    const std::string& username() const noexcept { return username_; }
    const SecretString& password() const noexcept { return password_; }
    const std::string& http_proxy_username() const noexcept { return proxy_username_; }
    const SecretString& http_proxy_password() const noexcept { return proxy_password_; }
    const SecretString& session_token() const noexcept { return session_token_; }
    const std::string& session_user() const noexcept { return session_user_; }
    const SecretString& response() const noexcept { return challenge_response_; }
    bool response_given() const noexcept { return response_given_; }
    bool password_given() const noexcept { return password_given_; }
    bool need_user_interaction() const noexcept { return need_user_interaction_; }
    bool password_needed() const noexcept { return password_needed_; }
    // The pending dynamic challenge, or null.
    const ChallengeResponse* dynamic_challenge() const noexcept { return dynamic_challenge_.get(); }
    // Sets the session user directly (the session does so after authenticating when it was empty).
    void set_session_user(std::string user) { session_user_ = std::move(user); }

private:
    std::string username_;
    SecretString password_;
    std::string proxy_username_;
    SecretString proxy_password_;
    SecretString session_token_;
    std::string session_user_;
    SecretString challenge_response_;
    bool response_given_ = false;
    bool password_given_ = false;
    bool need_user_interaction_ = false;
    bool password_needed_ = false;
    ChallengeResponse::Ptr dynamic_challenge_;
};

}  // namespace corvane
