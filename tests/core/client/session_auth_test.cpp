/*
 * Follows a client's credentials through write_client_auth: which user name and password go into
 * the buffer, and which description goes to the log. Two helpers carry most tests: one fills fresh
 * credentials, the other writes them and reads both strings back. A write can change the
 * credentials it is given, by clearing them or by filling the session user, so the later tests
 * depend on the order of their steps. Log captures are created before the write whose output they
 * check.
 */
#include "core/corvane/client/session_auth.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/corvane/foundation/base64.hpp"
#include "core/corvane/foundation/exception.hpp"
#include "core/corvane/protocol/proto_context.hpp"
#include "tests/support/log_capture.hpp"

using namespace corvane;
using namespace corvane::ClientProto;

namespace {

// The callback fills a newly made object, so no row inherits values from another. The returned Ptr
// holds the credentials; a caller that passes on the raw pointer has to keep the Ptr alive
// meanwhile.
ClientCreds::Ptr creds(const std::function<void(ClientCreds&)>& fill)
{
    base64_init_static();  // a dynamic challenge carries its user name in Base64
    ClientCreds::Ptr c(new ClientCreds);
    fill(*c);
    return c;
}

// The two auth strings written into a fresh buffer.
std::vector<std::string> written(ClientCreds* c, const ProtoConfig& config)
{
    // 64 bytes are just the starting size; MAY_GROW lets longer credentials fit.
    BufferAllocated buf(64, BufAllocFlags::MAY_GROW);
    write_client_auth(buf, c, config);
    std::vector<std::string> out;
    out.push_back(ProtoContext::KeyContext::read_auth_string(buf));
    out.push_back(ProtoContext::KeyContext::read_auth_string(buf));
    // Both strings have been consumed by now, so a leftover byte would mean that more than user
    // name and password was written.
    EXPECT_TRUE(buf.empty());
    return out;
}

// The fields are separated by colons. The state "state-7" comes back in the expected password
// "CRV1::state-7::4711", and the user name in the cookie is sent in place of the one set with
// set_username.
const char* const dynamic_cookie = "CRV1:R,E:state-7:dXNlcg==:Enter PIN";  // user "user"

}  // namespace

TEST(SessionAuth, CredentialsDescriptions)
{
    struct Case {
        const char* expected;
        std::function<void(ClientCreds&)> fill;
    };
    // The rows also fix which kind wins: a session token hides a password that is set as well, and
    // a response turns user name and password into a challenge. "UsernameSessionId" appears when
    // the name came with the token and no user name was set.
    const Case cases[] = {
        {"UsernameEmpty/PasswordEmpty", [](ClientCreds&) {}},
        {"Username/Password", [](ClientCreds& c) { c.set_username("u"); c.set_password(SecretString("p")); }},
        {"Username/PasswordEmpty", [](ClientCreds& c) { c.set_username("u"); }},
        {"UsernameEmpty/Password", [](ClientCreds& c) { c.set_password(SecretString("p")); }},
        {"Username/SessionID",
         [](ClientCreds& c) { c.set_username("u"); c.set_password(SecretString("p")); c.set_session_token(SecretString("t"), ""); }},
        {"UsernameSessionId/SessionID",
         [](ClientCreds& c) { c.set_session_token(SecretString("t"), "token-user"); }},
        {"StaticChallenge",
         [](ClientCreds& c) { c.set_username("u"); c.set_password(SecretString("p")); c.set_response(SecretString("123")); }},
        {"DynamicChallenge",
         [](ClientCreds& c) { c.set_username("u"); c.set_dynamic_challenge_cookie(dynamic_cookie); c.set_response(SecretString("9")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // The temporary Ptr lives until the end of the whole expression, so the reference stays
        // valid during the call.
        EXPECT_EQ(credentials_description(*creds(c.fill)), c.expected);
    }
}

// What goes into the key-method-2 message, and that the log names only the kinds of credentials.
TEST(SessionAuth, WritesUserAndEffectivePassword)
{
    ProtoConfig config;
    struct Case {
        const char* name;
        std::function<void(ClientCreds&)> fill;
        std::vector<std::string> expected;
        const char* log;
    };
    const Case cases[] = {
        {"password", [](ClientCreds& c) { c.set_username("alice"); c.set_password(SecretString("s3cret-pw")); },
         {"alice", "s3cret-pw"}, "Creds: Username/Password\n"},
        {"token user", [](ClientCreds& c) {
             c.set_username("alice");
             c.set_password(SecretString("s3cret-pw"));
             // The name given with the token replaces "alice", and the token replaces the
             // password.
             c.set_session_token(SecretString("tok-123456"), "bob");
         },
         {"bob", "tok-123456"}, "Creds: Username/SessionID\n"},
        {"dynamic", [](ClientCreds& c) {
             c.set_username("alice");
             c.set_dynamic_challenge_cookie(dynamic_cookie);
             c.set_response(SecretString("4711"));
         },
         {"user", "CRV1::state-7::4711"}, "Creds: DynamicChallenge\n"},
        {"empty", [](ClientCreds&) {}, {"", ""}, "Creds: UsernameEmpty/PasswordEmpty\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop, so that each row starts with an empty log and the comparison
        // can be exact.
        test::LogCapture log;
        auto cr = creds(c.fill);
        EXPECT_EQ(written(cr.get(), config), c.expected);
        EXPECT_EQ(log.text(), c.log);
    }
}

// Without credentials, and in the relay configuration even with them, two empty strings go out.
TEST(SessionAuth, NoneWithoutCredentialsOrInRelayMode)
{
    ProtoConfig config;
    {
        // The inner block ends this capture before the second one starts, so the two writes are
        // checked apart.
        test::LogCapture log;
        EXPECT_EQ(written(nullptr, config), (std::vector<std::string>{"", ""}));
        EXPECT_EQ(log.text(), "Creds: None\n");
    }
    config.relay_mode = true;
    auto c = creds([](ClientCreds& c) { c.set_username("alice"); c.set_password(SecretString("pw")); });
    test::LogCapture log;
    // Here the raw bytes are compared instead of being read back, which pins that the lengths
    // themselves are sent: two bytes for each string, 2 + 2 = 4.
    BufferAllocated buf(16, BufAllocFlags::MAY_GROW);
    write_client_auth(buf, c.get(), config);
    EXPECT_EQ(buf.size(), 4u);  // two zero lengths
    EXPECT_EQ(buf.to_string(), std::string(4, '\0'));
    EXPECT_EQ(log.text(), "Creds: None\n");
}

// "auth-nocache" clears user name and password after they went out; the next negotiation then has no
// password to send and ends the attempt with NEED_CREDS, unless a session token stands in.
TEST(SessionAuth, AuthNocacheThenMissingPassword)
{
    ProtoConfig config;
    config.auth_nocache = true;
    auto c = creds([](ClientCreds& c) { c.set_username("alice"); c.set_password(SecretString("pw")); });
    test::LogCapture log;
    // The strings read back are still complete, which shows that the clearing comes after the
    // write.
    EXPECT_EQ(written(c.get(), config), (std::vector<std::string>{"alice", "pw"}));
    EXPECT_EQ(log.text(), "Creds: Username/Password\nClearing credentials\n");
    EXPECT_TRUE(c->username().empty());
    EXPECT_EQ(c->session_user(), "alice");  // kept for the CONNECTED event

    BufferAllocated buf(16, BufAllocFlags::MAY_GROW);
    // Caught by hand, because code, fatal flag and message are all checked. FAIL() leaves the test
    // if nothing is thrown.
    try {
        write_client_auth(buf, c.get(), config);
        FAIL() << "no exception";
    } catch (const ExceptionCode& e) {
        EXPECT_EQ(e.code(), Error::NEED_CREDS);
        EXPECT_TRUE(e.fatal());
        EXPECT_STREQ(e.what(), "missing password");
    }
    // The refused write left nothing behind, not even the user name.
    EXPECT_TRUE(buf.empty());

    // The token brings no user name and username() was cleared, yet "alice" goes out again: the
    // name that session_user() kept.
    c->set_session_token(SecretString("tok"), "");
    EXPECT_EQ(written(c.get(), config), (std::vector<std::string>{"alice", "tok"}));
}

// The session user is filled from the user name when it is still empty after the write.
TEST(SessionAuth, SessionUserTakesTheUserName)
{
    ProtoConfig config;
    auto c = creds([](ClientCreds& c) {
        c.set_password(SecretString("pw"));
    });
    // With both names empty the write has nothing to fill in, so the session user stays empty.
    c->set_session_user("");
    written(c.get(), config);
    EXPECT_EQ(c->session_user(), "");
    c->set_username("carol");
    // Emptied again right before the write, so that the "carol" found afterwards can come from the
    // write alone.
    c->set_session_user("");
    written(c.get(), config);
    EXPECT_EQ(c->session_user(), "carol");
}
