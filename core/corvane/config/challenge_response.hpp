#pragma once
// A dynamic challenge posed by the server during authentication, and the two texts that carry a user's
// answer in the password field.
//
// The server's cookie reads "CRV1:<flags>:<state id>:<Base64 user name>:<challenge text>": flags are
// separated by ',' ("E" lets the answer be echoed while typed, "R" says an answer is required), and the
// challenge text may itself hold ':'. The application hands the cookie back with the user's answer; the
// answer then travels as "CRV1::<state id>::<answer>". A static challenge, which the profile announces,
// is answered as "SCRV1:<Base64 password>:<Base64 answer>".
//
// The state id and answers are kept in wiped storage. Not thread-safe: one thread uses an object at a
// time. The process-wide Base64 codec must exist (process initialisation).

#include <string>
#include <string_view>

#include "core/corvane/foundation/exception.hpp"
#include "core/corvane/foundation/rc.hpp"
#include "core/corvane/foundation/secret_string.hpp"

namespace corvane {

class ChallengeResponse : public RC<thread_unsafe_refcount> {
public:
    using Ptr = RCPtr<ChallengeResponse>;

    // "dynamic_challenge_parse_error": the cookie is not in the "CRV1" form.
    CRVN_EXCEPTION(dynamic_challenge_parse_error);

    ChallengeResponse() = default;
    // A cookie that starts with "CRV1:" or holds a ':' is parsed (and may throw as parse() does); any
    // other cookie is taken whole as the state id, with `username` as the user name.
    ChallengeResponse(std::string_view cookie, std::string_view username);

    // Fills this object from a "CRV1:" cookie. Throws dynamic_challenge_parse_error unless the cookie has
    // exactly five ':'-separated fields (the fifth keeps any further ':'), the first exactly "CRV1", and
    // the fourth valid Base64; the object is unchanged then.
    void parse(std::string_view cookie);

    // "CRV1::" + state id + "::" + answer.
    static SecretString dynamic_response_text(const ChallengeResponse& challenge, std::string_view answer);
    // "SCRV1:" + Base64(password) + ":" + Base64(answer).
    static SecretString static_response_text(std::string_view password, std::string_view answer);

    bool echo() const noexcept { return echo_; }
    bool response_required() const noexcept { return response_required_; }
    const SecretString& state_id() const noexcept { return state_id_; }
    const std::string& username() const noexcept { return username_; }
    const std::string& challenge_text() const noexcept { return challenge_text_; }

private:
    bool echo_ = false;
    bool response_required_ = false;
    SecretString state_id_;
    std::string username_;
    std::string challenge_text_;
};

}  // namespace corvane
