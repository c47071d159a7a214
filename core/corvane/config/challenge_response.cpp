/*
 * Reads a server's dynamic challenge cookie into its parts and builds the password texts that
 * carry the user's answer. The constructor sends a cookie with a ':' through parse() and keeps any
 * other as an opaque state id. dynamic_response_text() later puts that state id in front of the
 * answer, while static_response_text() needs no challenge object.
 */
#include "core/corvane/config/challenge_response.hpp"

#include <utility>
#include <vector>

#include <openssl/crypto.h>

#include "core/corvane/foundation/base64.hpp"
#include "core/corvane/foundation/split.hpp"

namespace corvane {

namespace {

// The split fields of a cookie hold its state id: wipe them before they are freed.
struct WipedFields {
    std::vector<std::string> fields;
    // Runs on the throwing paths of parse() too, so a rejected cookie's fields are wiped as well.
    ~WipedFields()
    {
        for (std::string& f : fields)
            OPENSSL_cleanse(f.data(), f.size());
    }
};

}  // namespace

ChallengeResponse::ChallengeResponse(std::string_view cookie, std::string_view username)
{
    // Every "CRV1:" cookie holds a ':'; one without is an opaque state id.
    if (cookie.find(':') != std::string_view::npos) {
        // The `username` argument is not used here; the name comes from the cookie.
        parse(cookie);
    } else {
        state_id_.assign(cookie);
        username_ = username;
    }
}

void ChallengeResponse::parse(std::string_view cookie)
{
    // At most four cuts give five fields: "CRV1:E,R:abc:Ym9i:Code: 12" yields "CRV1", "E,R",
    // "abc", "Ym9i" (bob) and "Code: 12".
    WipedFields f{Split::by_char(cookie, ':', 0u, 4)};
    if (f.fields.size() != 5 || f.fields[0] != "CRV1")
        throw dynamic_challenge_parse_error();

    // Results stay in locals until the decoding has succeeded, so a parse error leaves the members
    // untouched. Unknown flags are ignored.
    bool echo = false;
    bool response_required = false;
    for (const std::string& flag : Split::by_char(f.fields[1], ',')) {
        if (flag == "E")
            echo = true;
        else if (flag == "R")
            response_required = true;
    }
    std::string username;
    try {
        username = base64->decode(f.fields[3]);
    } catch (const Base64::base64_decode_error&) {
        throw dynamic_challenge_parse_error();
    }

    echo_ = echo;
    response_required_ = response_required;
    state_id_.assign(f.fields[2]);
    username_ = std::move(username);
    challenge_text_ = std::move(f.fields[4]);
}

SecretString ChallengeResponse::dynamic_response_text(const ChallengeResponse& challenge,
                                                      std::string_view answer)
{
    SecretString text("CRV1::");
    text.append(challenge.state_id_);
    text.append("::");
    text.append(answer);
    return text;
}

SecretString ChallengeResponse::static_response_text(std::string_view password, std::string_view answer)
{
    // Base64 output has no ':', so a password containing one cannot shift the fields: "pw" and
    // "42" give "SCRV1:cHc=:NDI=".
    std::string p = base64->encode(password);
    std::string a = base64->encode(answer);
    SecretString text("SCRV1:");
    text.append(p);
    text.push_back(':');
    text.append(a);
    // The encoded copies are ordinary strings and easily decoded, so they are wiped like the
    // originals.
    OPENSSL_cleanse(p.data(), p.size());
    OPENSSL_cleanse(a.data(), a.size());
    return text;
}

}  // namespace corvane
