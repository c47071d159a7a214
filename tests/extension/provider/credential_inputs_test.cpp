// The credential inputs of a start: reading them from the start options, merging an application's
// credential command, the cached challenge cookie, the park decision table and the server-lock test.

#include <gtest/gtest.h>

#include <string>

#include "extension/provider/credential_inputs.hpp"

namespace {

using corvane::ClientAPI::Credentials;
using corvane::ClientAPI::EvalResult;
using platform::foundation::Dictionary;

std::string s(const corvane::SecretString& t)
{
    return std::string(t.view());
}
// Flattens the credentials into a fixed order: user name, password, proxy user, proxy password,
// response, challenge cookie. The expected lists in the tests below are positional, so a change of
// order here must be made in each of them too.
std::vector<std::string> fields(const Credentials& c)
{
    return {c.username, s(c.password), c.http_proxy_user, s(c.http_proxy_pass), s(c.response),
            s(c.dynamic_challenge_cookie)};
}

TEST(CredentialInputs, ReadTakesEachTextOptionAndFallsBackToTheLockedUser)
{
    const Dictionary options{{"crvn_username", "alice"},
                             {"crvn_password", "pw"},
                             {"crvn_proxy_username", "pu"},
                             {"crvn_proxy_password", "pp"},
                             {"crvn_response", "123456"},
                             {"crvn_dynamic_challenge_cookie", "CRV1:R:s:dQ==:c"}};
    EvalResult eval;
    // The lock is set although a user name is given: the result must still be "alice", so the
    // locked name is only a fallback.
    eval.userlocked_username = "locked";
    CredentialInputs in;
    readCredentialInputs(in.creds, options, eval);
    EXPECT_EQ(fields(in.creds), (std::vector<std::string>{"alice", "pw", "pu", "pp", "123456", "CRV1:R:s:dQ==:c"}));

    // Absent, empty and wrongly typed options read as empty; the user name then is the locked one.
    CredentialInputs other;
    // A leftover value shows that a read overwrites: with a wrongly typed password the old text
    // must go, not survive.
    other.creds.password.assign("old");
    // The number 5 must not turn into the text "5", and an empty user name counts as not given,
    // which lets "locked" in.
    readCredentialInputs(other.creds, Dictionary{{"crvn_username", ""}, {"crvn_password", 5}, {"crvn_response", true}},
                         eval);
    EXPECT_EQ(fields(other.creds), (std::vector<std::string>{"locked", "", "", "", "", ""}));
    // The same credentials are read once more, now without options and without a lock, so the
    // "locked" left by the previous read has to disappear as well.
    readCredentialInputs(other.creds, std::nullopt, EvalResult{});
    EXPECT_EQ(fields(other.creds), (std::vector<std::string>(6)));
}

TEST(CredentialInputs, ACommandReplacesOnlyWhatItGives)
{
    CredentialInputs in;
    // User name and password are left out on purpose; after the merge they can only have come from
    // the pair passed to it.
    readCredentialInputs(in.creds,
                         Dictionary{{"crvn_proxy_username", "pu"}, {"crvn_proxy_password", "pp"},
                                    {"crvn_response", "r"}, {"crvn_dynamic_challenge_cookie", "c"}},
                         EvalResult{});
    CRVNProvideCredsCommand command;
    command.username = "ignored: the session's pair is used";
    command.proxyPassword = "pp2";
    // An empty text in the command counts as not given, so the earlier "r" stays. The proxy user
    // is not set at all and keeps "pu" in the same way, while "pp" and "c" give way to "pp2" and
    // "c2".
    command.response = "";
    command.challengeCookie = "c2";
    mergeProvideCredsCommand(in.creds, command, "bob", "secret");
    EXPECT_EQ(fields(in.creds), (std::vector<std::string>{"bob", "secret", "pu", "pp2", "r", "c2"}));
}

TEST(CredentialInputs, ACachedCookieJoinsOnlyAGivenResponse)
{
    // One object goes through all three steps, so their order matters: first a cookie without a
    // response, then a response with an empty cookie, and last both, the only case that attaches.
    CredentialInputs in;
    attachCachedChallengeCookie(in.creds, "cookie");
    EXPECT_TRUE(in.creds.dynamic_challenge_cookie.empty());
    in.creds.response.assign("42");
    attachCachedChallengeCookie(in.creds, "");
    EXPECT_TRUE(in.creds.dynamic_challenge_cookie.empty());
    attachCachedChallengeCookie(in.creds, "cookie");
    EXPECT_EQ(s(in.creds.dynamic_challenge_cookie), "cookie");
}

TEST(CredentialInputs, WipeEmptiesAllSixTexts)
{
    CredentialInputs in;
    // The 40-character user name is too long for the in-object buffer of the common standard
    // libraries, so the wipe is also tried on a text held on the heap.
    readCredentialInputs(in.creds,
                         Dictionary{{"crvn_username", std::string(40, 'u')}, {"crvn_password", "p"},
                                    {"crvn_proxy_username", "x"}, {"crvn_proxy_password", "y"}, {"crvn_response", "z"},
                                    {"crvn_dynamic_challenge_cookie", "c"}},
                         EvalResult{});
    wipeCredentialInputs(in.creds);
    EXPECT_EQ(fields(in.creds), (std::vector<std::string>(6)));
}

// The rows also fix which cause wins when several apply. A missing password comes before an
// unanswered static challenge (0, not 2), an unanswered static challenge before the server lock
// (2, not 3), and missing credentials before the key password (0, not 4). A cookie with a response
// stands in for user name and password, but not for the key password.
TEST(CredentialInputs, PreconnectDecisionTable)
{
    struct Case {
        const char* name;
        Dictionary options;
        const char* locked;            // userlocked_username
        const char* staticChallenge;   // static_challenge
        // The rows fill the fields by position, and three flags of the same type stand side by
        // side here: swapping two of them still compiles and tests another case.
        bool autologin;
        bool keyPasswordRequired;
        bool serverLocked;
        const char* reason;  // null: no park
        // 0 is expected both without a park and for plainly missing credentials, so the number
        // alone does not tell whether the start parks.
        std::int64_t requestReason;
    };
    const Dictionary userAndPassword{{"crvn_username", "u"}, {"crvn_password", "p"}};
    const Case cases[] = {
        {"all given", userAndPassword, "", "", false, false, false, nullptr, 0},
        {"nothing given", {}, "", "", false, false, false, "CREDS_REQUIRED", 0},
        {"password missing", {{"crvn_username", "u"}}, "", "", false, false, false, "CREDS_REQUIRED", 0},
        {"user only in the profile's lock", {{"crvn_password", "p"}}, "locked", "", false, false, false, nullptr, 0},
        {"autologin needs nothing", {}, "", "", true, false, false, nullptr, 0},
        {"static challenge unanswered", userAndPassword, "", "Code?", false, false, false, "CREDS_REQUIRED", 2},
        {"static challenge unanswered, server-locked", userAndPassword, "", "Code?", false, false, true,
         "CREDS_REQUIRED", 2},
        {"static challenge answered", {{"crvn_username", "u"}, {"crvn_password", "p"}, {"crvn_response", "1"}}, "",
         "Code?", false, false, false, nullptr, 0},
        {"static challenge and no password", {{"crvn_username", "u"}}, "", "Code?", false, false, false,
         "CREDS_REQUIRED", 0},
        {"server-locked without password", {{"crvn_username", "u"}}, "", "", false, false, true, "SERVER_LOCKED_CREDS", 3},
        {"challenge answered without password",
         {{"crvn_dynamic_challenge_cookie", "CRV1:R:s:dQ==:c"}, {"crvn_response", "1"}}, "", "", false, false, false,
         nullptr, 0},
        {"challenge answered, key password then needed",
         {{"crvn_dynamic_challenge_cookie", "CRV1:R:s:dQ==:c"}, {"crvn_response", "1"}}, "", "", false, true, false,
         "PKP_REQUIRED", 4},
        {"cookie without response is no answer", {{"crvn_dynamic_challenge_cookie", "c"}}, "", "", false, false, false,
         "CREDS_REQUIRED", 0},
        {"key password missing", userAndPassword, "", "", false, true, false, "PKP_REQUIRED", 4},
        {"key password given", {{"crvn_username", "u"}, {"crvn_password", "p"}, {"crvn_private_key_password", "k"}}, "",
         "", false, true, false, nullptr, 0},
        {"credentials come before the key password", {}, "", "", false, true, false, "CREDS_REQUIRED", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EvalResult eval;
        eval.userlocked_username = c.locked;
        eval.static_challenge = c.staticChallenge;
        eval.autologin = c.autologin;
        eval.private_key_password_required = c.keyPasswordRequired;
        CredentialInputs in;
        // The read has to come first: it puts the locked user name into the credentials, which is
        // how the row with only a password and a lock gets by without a park.
        readCredentialInputs(in.creds, c.options, eval);
        // The options are passed along with the credentials because the private key password is
        // not among the six texts. The last two key password rows with a user and password differ
        // only in that option.
        const auto decision = evaluatePreconnect(in.creds, eval, c.options, c.serverLocked);
        EXPECT_EQ(decision.park, c.reason != nullptr);
        // A null reason is mapped to an empty optional before any string is built, since
        // constructing a std::string from a null pointer is undefined. A start that does not park
        // must have no reason at all, not an empty one.
        EXPECT_EQ(decision.reason, c.reason ? std::optional<std::string>(c.reason) : std::nullopt);
        EXPECT_EQ(decision.requestReason, c.requestReason);
    }
}

// The code must open the message and then either end it or meet a colon at once. A further letter,
// a space before the colon, a leading space or another code in front each make the answer false.
TEST(CredentialInputs, ServerLockedIsTheCodeAloneOrFollowedByAColon)
{
    const std::pair<const char*, bool> cases[] = {
        {"ERR_PROFILE_SERVER_LOCKED_UNSUPPORTED: server locked profiles are currently unsupported", true},
        {"ERR_PROFILE_SERVER_LOCKED_UNSUPPORTED", true},
        {"ERR_PROFILE_SERVER_LOCKED_UNSUPPORTED:", true},
        {"ERR_PROFILE_SERVER_LOCKED_UNSUPPORTEDX", false},
        {"ERR_PROFILE_SERVER_LOCKED_UNSUPPORTED : x", false},
        {"ERR_PROFILE_SERVER_LOCKED", false},
        {" ERR_PROFILE_SERVER_LOCKED_UNSUPPORTED", false},
        {"ERR_PROFILE_GENERIC: ERR_PROFILE_SERVER_LOCKED_UNSUPPORTED", false},
        {"", false},
    };
    for (const auto& [message, locked] : cases) {
        // Only the message is filled in, so the answer has to come from its text and not from
        // another field of the result.
        EvalResult eval;
        eval.message = message;
        EXPECT_EQ(isServerLockedEval(eval), locked) << message;
    }
}

}  // namespace
