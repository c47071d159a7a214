// Feeds arbitrary bytes to the credential readers: as a dynamic-challenge cookie (parsed alone and
// through per-connection credentials), and as a credentials block or argument list read by the
// credentials directive reader. Every call either succeeds or throws its own exception, and what a
// parsed cookie yields agrees with the answer texts built from it.
#include "core/corvane/config/client_creds.hpp"
#include "core/corvane/config/user_pass.hpp"
#include "core/corvane/foundation/base64.hpp"
#include "core/corvane/foundation/split_lines.hpp"
#include "fuzz/require.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

using fuzz::require;

using namespace corvane;

namespace {

// Passes the length explicitly, because a view need not end in NUL and may contain NUL bytes.
SecretString secret(std::string_view s)
{
    return SecretString(s.data(), s.size());
}

// The text is first parsed alone, and that verdict is later held against what ClientCreds makes of
// the same cookie.
void cookie(std::string_view text)
{
    ChallengeResponse cr;
    bool parsed = false;
    try {
        cr.parse(text);
        parsed = true;
    } catch (const ChallengeResponse::dynamic_challenge_parse_error&) {
    }
    if (parsed) {
        require(text.starts_with("CRV1:"));
        const SecretString answer = ChallengeResponse::dynamic_response_text(cr, "1234");
        // With state id "abc" the answer must be exactly "CRV1::abc::1234".
        require(answer.view() == "CRV1::" + std::string(cr.state_id().view()) + "::1234");
    }

    auto creds = make_rc<ClientCreds>();
    creds->set_username("user");
    creds->set_password(secret(text));
    // Half the text, rounded down, so a text of zero or one byte leaves the response empty.
    creds->set_response(secret(text.substr(0, text.size() / 2)));
    try {
        creds->set_dynamic_challenge_cookie(text);
        // When the call returns, an empty text must have set no challenge and any other text must
        // have set one.
        require(text.empty() == (creds->dynamic_challenge() == nullptr));
    } catch (const ChallengeResponse::dynamic_challenge_parse_error&) {
        // A refusal is allowed only where the lone parse failed too, and it must leave no
        // challenge behind.
        require(!parsed && creds->dynamic_challenge() == nullptr);
    }
    const SecretString sent = creds->effective_password();
    // The static form applies only with a response and no dynamic challenge. For the text "ab" the
    // password sent must begin with "SCRV1:YWI=:"; what follows that prefix is not compared.
    if (!creds->dynamic_challenge() && !creds->response().empty()) {
        const std::string p = base64->encode(text);
        require(sent.view().starts_with("SCRV1:" + p + ":"));
    }
    // The token must replace the password and drop the response, whatever was set before.
    creds->set_session_token(secret("token"), std::string(text));
    require(creds->effective_password() == secret("token") && creds->response().empty());
    creds->purge_user_pass();
}

void credentials_block(std::string_view text)
{
    // The first form passes the text as one argument, NUL bytes included; the second passes its
    // pieces.
    for (int form = 0; form < 2; ++form) {
        OptionList list;
        Option o("auth-user-pass");
        if (form == 0) {
            o.push_back(std::string(text));
        } else {
            // The text as several arguments, split at NUL bytes.
            std::size_t start = 0;
            // Empty pieces are kept, so a text without NUL gives one argument and a single NUL
            // gives two empty ones.
            for (;;) {
                const std::size_t nul = text.find('\0', start);
                o.push_back(std::string(text.substr(start, nul - start)));
                if (nul == std::string_view::npos)
                    break;
                start = nul + 1;
            }
        }
        list.add_item(o);
        std::vector<SecretString> out;
        try {
            require(UserPass::parse(list, "auth-user-pass", &out));
            // The size counts the directive's name, so 2 means exactly one argument.
            require(o.size() == 2 && out.size() <= 2);
        } catch (const UserPass::creds_error&) {
            require(o.size() > 2);
        } catch (const option_error&) {
        } catch (const SplitLinesType::overflow_error&) {
        }
        // Checked after a failure too, since out may already hold values by then.
        for (const SecretString& s : out)
            require(s.size() <= UserPass::MAX_CREDS_LEN);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Runs once before the first input, because cookie() encodes through the global base64 object.
    base64_init_static();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    cookie(text);
    credentials_block(text);
    return 0;
}
