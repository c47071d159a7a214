// Credentials directives, the password text a connection sends, and dynamic-challenge cookies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/corvane/config/client_creds.hpp"
#include "core/corvane/config/user_pass.hpp"
#include "core/corvane/foundation/base64.hpp"
#include "tests/support/expect_what.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/release_recorder.hpp"

namespace corvane {
namespace {

using test::expect_what;
using test::what_of;

// The length is passed on explicitly, so the bytes come from data() and size() and an empty or
// NUL-containing text keeps its exact length.
SecretString S(const std::string& s)
{
    return SecretString(s.data(), s.size());
}

// Copies the secrets into ordinary strings, so a whole result can be compared with a literal list
// in one expectation.
std::vector<std::string> plain(const std::vector<SecretString>& v)
{
    std::vector<std::string> out;
    for (const SecretString& s : v)
        out.emplace_back(s.data(), s.size());
    return out;
}

// Runs a table of directive forms through UserPass::parse and checks the return value, the
// exception text and the stored lines together.
TEST(UserPass, ReadsOneOrTwoLines)
{
    std::string wide;  // 600 characters, 1200 bytes: within the argument limit, over the line limit
    for (int i = 0; i < 600; ++i)
        wide += "\xC3\xA9";
    struct Case {
        const char* name;
        std::vector<std::string> strings;  // empty: the directive is absent
        bool present;
        std::vector<std::string> out;
        std::string error;
    };
    // The 1024 and 1025 character rows sit on either side of the argument limit. In the last row
    // the argument has 606 characters and passes that check, but its second line is 1200 bytes, so
    // the failure comes from reading lines, after "alice" has already been stored.
    const Case cases[] = {
        {"absent", {}, false, {}, ""},
        {"no argument", {"auth-user-pass"}, true, {}, ""},
        {"two lines", {"auth-user-pass", "alice\nsecret\n"}, true, {"alice", "secret"}, ""},
        {"one line", {"auth-user-pass", "alice\n"}, true, {"alice"}, ""},
        {"third line ignored", {"auth-user-pass", "alice\nsecret\nextra\n"}, true, {"alice", "secret"}, ""},
        {"CR LF", {"auth-user-pass", "alice\r\nsecret\r\n"}, true, {"alice", "secret"}, ""},
        {"1024 characters", {"auth-user-pass", std::string(1024, 'u')}, true, {std::string(1024, 'u')}, ""},
        {"1025 characters", {"auth-user-pass", std::string(1025, 'u')}, true, {},
         "ERR_INVALID_OPTION_VAL: option_error: option 'auth-user-pass' is too long"},
        {"two arguments", {"auth-user-pass", "a", "b"}, true, {},
         "creds_error: auth-user-pass : credentials option incorrectly specified"},
        {"password line over 1024 bytes", {"auth-user-pass", "alice\n" + wide}, true, {"alice"},
         "overflow_error: line 2 is too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OptionList list;
        // A directive whose name merely begins with the one sought. It must not be taken for it,
        // and the untouched check at the end of the loop proves that the lookup compares whole
        // names.
        list.add_item(Option("auth-user-pass-verify", "x"));
        if (!c.strings.empty()) {
            Option o;
            for (const std::string& s : c.strings)
                o.push_back(s);
            list.add_item(o);
        }
        std::vector<SecretString> out;
        bool present = false;
        // When parse throws, the assignment to present does not happen, which is why the flag is
        // compared just for rows without an error.
        EXPECT_EQ(what_of([&] { present = UserPass::parse(list, "auth-user-pass", &out); }, ""), c.error);
        if (c.error.empty()) {
            EXPECT_EQ(present, c.present);
        }
        // Compared for failing rows too: a rejected argument leaves the vector empty, while an
        // overlong second line leaves the first one in it.
        EXPECT_EQ(plain(out), c.out);
        EXPECT_EQ(list[0].touched(), Option::NOT_TOUCHED);
    }
}

// The directive is given twice and the later one carries two arguments, one more than is accepted.
// The exception text must name the directive that was asked for, here the proxy one, not a fixed
// name.
TEST(UserPass, ErrorNamesTheDirectiveAndMarksEveryOccurrence)
{
    OptionList list;
    list.add_item(Option("http-proxy-user-pass", "old"));
    list.add_item(Option("http-proxy-user-pass", "proxy-user", "proxy-pass"));
    expect_what<UserPass::creds_error>(
        [&] { UserPass::parse(list, "http-proxy-user-pass"); },
        "creds_error: http-proxy-user-pass : credentials option incorrectly specified");
    // The later occurrence is the one examined; the earlier is marked as seen but superseded. Both
    // marks are in place even though parse throws.
    EXPECT_EQ(list[0].touched(), Option::TOUCHED_BUT_NOT_USED);
    EXPECT_EQ(list[1].touched(), Option::TOUCHED);

    // The line reader's overflow text names no credential.
    const std::string text = what_of([] {
        OptionList l;
        std::string wide;
        for (int i = 0; i < 600; ++i)
            wide += "\xC3\xA9";
        // The recognisable word opens the overlong line: 8 bytes plus 1200 exceed the line limit,
        // while 608 characters still pass the argument limit. If the reader quoted the line in its
        // error, the word would show up there.
        l.add_item(Option("auth-user-pass", "hunter2-" + wide));
        std::vector<SecretString> out;
        UserPass::parse(l, "auth-user-pass", &out);
    });
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
}

// Building the static answer and decoding a cookie's user name both need the shared Base64 state,
// so it is set up before each test body and released afterwards.
class ChallengeTest : public ::testing::Test {
protected:
    void SetUp() override { base64_init_static(); }
    void TearDown() override { base64_uninit_static(); }
};

// The Base64 inside the static answer is RFC 4648 section 10's.
TEST_F(ChallengeTest, StaticAnswerUsesStandardBase64)
{
    // Each pair is a plain text and its encoding. Lengths 0 to 6 cover the three padding forms,
    // and the nested loops try all 49 combinations as password and answer, including both empty,
    // which gives "SCRV1::".
    const char* vectors[][2] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
                                {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (const auto& p : vectors) {
        for (const auto& a : vectors) {
            SCOPED_TRACE(std::string(p[0]) + "/" + a[0]);
            EXPECT_EQ(ChallengeResponse::static_response_text(p[0], a[0]),
                      S(std::string("SCRV1:") + p[1] + ":" + a[1]));
        }
    }
}

TEST_F(ChallengeTest, Cookies)
{
    // The defaults let a rejected cookie be written with two values, since a failing row compares
    // none of the later fields. A good cookie is CRV1, flags, state id, Base64 user name and text.
    // Flags are matched as whole comma-separated items, so "RE" sets neither and a lower-case "e"
    // is ignored. The text is all that follows the fourth colon, so "Code: 12:34 ok" keeps its own
    // colons.
    struct Case {
        const char* cookie;
        bool ok;
        bool echo = false;
        bool required = false;
        const char* state_id = "";
        const char* username = "";
        const char* text = "";
    };
    // "dXNlcg==" is "user".
    const Case cases[] = {
        {"CRV1:R,E:Om01u7Fh4LrGBS7uh0SWmg==:dXNlcg==:Please enter token PIN", true, true, true,
         "Om01u7Fh4LrGBS7uh0SWmg==", "user", "Please enter token PIN"},
        {"CRV1:RE:sid:dXNlcg==:x", true, false, false, "sid", "user", "x"},
        {"CRV1:E:sid:dXNlcg==:x", true, true, false, "sid", "user", "x"},
        {"CRV1:R,X,,e:sid:dXNlcg==:x", true, false, true, "sid", "user", "x"},
        {"CRV1::sid::", true, false, false, "sid", "", ""},
        {"CRV1:R:sid:dXNlcg==:Code: 12:34 ok", true, false, true, "sid", "user", "Code: 12:34 ok"},
        {"CRV1:R:sid:dXNlcg==", false},
        {"crv1:R:sid:dXNlcg==:x", false},
        {"CRV2:R:sid:dXNlcg==:x", false},
        {"CRV1:R:sid:dXNlcg=:x", false},
        {"CRV1:R:sid:not base64:x", false},
        {"no-colon:here", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cookie);
        ChallengeResponse cr;
        if (!c.ok) {
            expect_what<ChallengeResponse::dynamic_challenge_parse_error>([&] { cr.parse(c.cookie); },
                                                                          "dynamic_challenge_parse_error");
            // A failed parse must leave no state id behind in the object.
            EXPECT_TRUE(cr.state_id().empty());
            continue;
        }
        cr.parse(c.cookie);
        EXPECT_EQ(cr.echo(), c.echo);
        EXPECT_EQ(cr.response_required(), c.required);
        EXPECT_EQ(cr.state_id(), S(c.state_id));
        EXPECT_EQ(cr.username(), c.username);
        EXPECT_EQ(cr.challenge_text(), c.text);
    }

    // A cookie without ':' is the state id itself, for the submitted user name.
    const ChallengeResponse bare("opaque-state", "alice");
    EXPECT_EQ(bare.state_id(), S("opaque-state"));
    EXPECT_EQ(bare.username(), "alice");
    EXPECT_EQ(bare.challenge_text(), "");
    // One colon is enough for the text to be treated as a full cookie, so this one is parsed and
    // rejected instead of becoming a state id for alice.
    EXPECT_THROW(ChallengeResponse("CRV1:x", "alice"), ChallengeResponse::dynamic_challenge_parse_error);
}

TEST_F(ChallengeTest, EffectivePasswordFollowsWhatIsHeld)
{
    auto creds = make_rc<ClientCreds>();
    creds->set_username("alice");
    EXPECT_EQ(creds->session_user(), "alice");
    creds->set_password(S("pw"));
    // An empty answer counts as none given, so the plain password is sent rather than the SCRV1
    // form.
    creds->set_response(S(""));
    EXPECT_FALSE(creds->response_given());
    EXPECT_TRUE(creds->password_given());
    EXPECT_EQ(creds->effective_password(), S("pw"));
    EXPECT_EQ(creds->effective_username(), "alice");

    creds->set_response(S("123456"));
    EXPECT_TRUE(creds->response_given());
    // With both a password and an answer, the two are combined: "cHc=" is "pw" and "MTIzNDU2" is
    // "123456".
    EXPECT_EQ(creds->effective_password(), S("SCRV1:cHc=:MTIzNDU2"));

    // A malformed cookie stores nothing; an empty one is no challenge.
    EXPECT_THROW(creds->set_dynamic_challenge_cookie("CRV1:R:sid"), ChallengeResponse::dynamic_challenge_parse_error);
    creds->set_dynamic_challenge_cookie("");
    EXPECT_EQ(creds->dynamic_challenge(), nullptr);
    creds->set_dynamic_challenge_cookie("CRV1:R:sid-1:Ym9i:Enter code");  // "Ym9i" is "bob"
    // A pending challenge outranks the password: the text carries the state id and the answer
    // given earlier, and "pw" no longer appears. The user name comes from the cookie, not from
    // set_username.
    EXPECT_EQ(creds->effective_password(), S("CRV1::sid-1::123456"));
    EXPECT_EQ(creds->effective_username(), "bob");

    // The token arrives: the challenge's user becomes the session user, the answer is emptied.
    creds->set_session_token(S("tok-1"), "ignored");
    EXPECT_EQ(creds->dynamic_challenge(), nullptr);
    EXPECT_TRUE(creds->response().empty());
    EXPECT_EQ(creds->session_user(), "bob");
    // From here on the token is what gets sent, although the password "pw" is still held.
    EXPECT_EQ(creds->effective_password(), S("tok-1"));
    EXPECT_EQ(creds->effective_username(), "bob");

    // Without a challenge a pushed token user becomes the session user; an empty one changes nothing.
    creds->set_session_token(S("tok-2"), "carol");
    EXPECT_EQ(creds->session_user(), "carol");
    creds->set_session_token(S("tok-3"), "");
    EXPECT_EQ(creds->session_user(), "carol");
    EXPECT_EQ(creds->effective_password(), S("tok-3"));

    test::LogCapture log;
    creds->purge_user_pass();
    EXPECT_EQ(log.lines, std::vector<std::string>{"Clearing credentials\n"});
    EXPECT_TRUE(creds->username().empty());
    EXPECT_TRUE(creds->password().empty());
    // Purging removes the user name and password but leaves the token in force.
    EXPECT_EQ(creds->effective_password(), S("tok-3"));

    // Clearing the session id drops the token and its user; the flags stay false until set.
    creds->set_username("dave");
    creds->set_password(S("pw"));
    EXPECT_FALSE(creds->need_user_interaction());
    EXPECT_FALSE(creds->password_needed());
    test::LogCapture cleared;
    creds->clear_session_id();
    EXPECT_EQ(cleared.lines, std::vector<std::string>{"Clearing session-id\n"});
    EXPECT_TRUE(creds->session_token().empty());
    EXPECT_TRUE(creds->session_user().empty());
    // The session user is empty now, so the effective name and password fall back to the stored
    // pair.
    EXPECT_EQ(creds->effective_username(), "dave");
    EXPECT_EQ(creds->effective_password(), S("pw"));
    creds->set_need_user_interaction();
    creds->set_password_needed(true);
    EXPECT_TRUE(creds->need_user_interaction());
    EXPECT_TRUE(creds->password_needed());
}

// Every secret a connection's credentials hold is wiped when it is replaced, purged or emptied by a
// session token, and when the credentials die: short texts (kept inside the object) and long ones.
TEST_F(ChallengeTest, SecretsAreWiped)
{
    using test::ReleaseRecorder;
    // The two lengths matter because a short string lives inside the object and a long one on the
    // heap, and these are released in different ways.
    for (const std::string text : {"pw", "a secret far too long for any in-object buffer of a string"}) {
        SCOPED_TRACE(text);
        ReleaseRecorder rec;
        auto creds = make_rc<ClientCreds>();
        // The answer is set twice because set_session_token empties it; the second call makes sure
        // all four secrets are held when the addresses are taken.
        const auto fill = [&] {
            creds->set_password(S(text));
            creds->set_http_proxy_password(S(text));
            creds->set_response(S(text));
            creds->set_session_token(S(text), "");
            creds->set_response(S(text));
        };
        // Collects the buffer addresses while the secrets are still held. They must be taken
        // before the replacing calls, and afterwards they are just handed to the recorder.
        const auto storage = [&] {
            return std::vector<const void*>{creds->password().data(), creds->http_proxy_password().data(),
                                            creds->session_token().data(), creds->response().data()};
        };
        const auto all_wiped = [](const std::vector<const void*>& ps) {
            for (const void* p : ps)
                EXPECT_TRUE(ReleaseRecorder::wiped(p));
        };

        fill();
        std::vector<const void*> old = storage();
        creds->set_password(S("new"));
        creds->set_http_proxy_password(S("new"));
        creds->set_response(S("new"));
        creds->set_session_token(S("new"), "");
        all_wiped(old);  // the token replaced the answer too

        fill();
        // The purge empties the password, and the token that follows empties the answer, so both
        // old buffers must be wiped by the end of the two calls.
        old = {creds->password().data(), creds->response().data()};
        creds->purge_user_pass();
        creds->set_session_token(S("newer"), "");
        all_wiped(old);

        fill();
        old = storage();
        // Earlier rounds may have recorded the same addresses, since freed memory is reused.
        // Clearing the record makes the next check depend on the destruction alone.
        ReleaseRecorder::seen.clear();
        // This is the sole reference, so resetting it destroys the credentials.
        creds.reset();
        all_wiped(old);
    }
}

TEST_F(ChallengeTest, DynamicChallengeCookieUsesStoredUserWhenBare)
{
    ClientCreds creds;
    creds.set_username("alice");
    creds.set_dynamic_challenge_cookie("state-without-colon");
    ASSERT_NE(creds.dynamic_challenge(), nullptr);
    EXPECT_EQ(creds.effective_username(), "alice");
    // No answer has been set, so the last field stays empty; with "123456" the text would end in
    // "::123456".
    EXPECT_EQ(creds.effective_password(), S("CRV1::state-without-colon::"));
}

}  // namespace
}  // namespace corvane
