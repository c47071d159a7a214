// The handlers of the server's control messages and of the pushed options on a session with a scripted
// transport and a manual clock: the temporary-failure flags, the AUTH_PENDING timeout conversion and
// rhythm, HALT/RESTART parsing, the throwing forms without a driver, the option rendering, "inactive",
// the session token and echo texts, the warnings after connecting, and the INFO hold limit.

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "core/corvane/client/client_halt.hpp"
#include "core/corvane/client/session_text.hpp"
#include "core/corvane/foundation/base64.hpp"
#include "tests/extension/client_session/scripted_fixture.hpp"
#include "tests/support/expect_what.hpp"

namespace corvane {
namespace {

using ClientProto::Session;

// Two values outlive a temporary failure, the restart delay and the list advance mode, and the
// table shows how each text changes them. Every case starts from the same earlier failure on a
// fresh session, so a value carried over can be told from one that was reset.
TEST_F(SessionTest, TemporaryAuthFailureFlags)
{
    struct Case {
        std::string q;  // after "AUTH_FAILED,TEMP"
        std::string reason;
        std::int64_t delay_ms;
        std::uint32_t mode;
        std::vector<std::string> log;
    };
    // Text that is not empty first puts the delay back to 0 and the mode to 1, then its flags
    // apply from left to right. In "[ backoff  30 extra, advance no ]:x,y" the spare blanks and
    // the extra word are ignored, 30 becomes 30000 ms, "advance no" gives mode 0, and the reason
    // keeps its comma. A bad number also wipes a good one before it: "[backoff 30,backoff +5]"
    // ends with 0. An unknown advance word leaves the mode set earlier, so "[advance
    // remote,advance sideways]" stays at 2. The bounds are those of a signed 32-bit number of
    // seconds, while the milliseconds need 64 bits.
    const Case cases[] = {
        {"", "", 1000, 2, {}},  // keeps what the earlier failure set
        {"[backoff 30,advance remote]:busy", "busy", 30000, 2, {}},
        {"[ backoff  30 extra, advance no ]:x,y", "x,y", 30000, 0, {}},
        {":plain reason", "plain reason", 0, 1, {}},
        {"other text", "", 0, 1, {}},
        {"[backoff 30]", "", 30000, 1, {}},
        {"[backoff 3x]:r", "r", 0, 1, {"invalid AUTH_FAILED,TEMP flag: backoff 3x\n"}},
        {"[backoff 30,backoff +5]", "", 0, 1, {"invalid AUTH_FAILED,TEMP flag: backoff +5\n"}},
        {"[backoff -5]", "", -5000, 1, {}},
        {"[backoff -]", "", 0, 1, {}},
        {"[backoff 2147483647]", "", 2147483647000LL, 1, {}},
        {"[backoff 2147483648]", "", 0, 1, {"invalid AUTH_FAILED,TEMP flag: backoff 2147483648\n"}},
        {"[backoff -2147483648]", "", -2147483648000LL, 1, {}},
        {"[backoff -2147483649]", "", 0, 1, {"invalid AUTH_FAILED,TEMP flag: backoff -2147483649\n"}},
        {"[backoff 99999999999999999999999]", "", 0, 1,
         {"invalid AUTH_FAILED,TEMP flag: backoff 99999999999999999999999\n"}},
        {"[advance sideways]", "", 0, 1, {"unknown AUTH_FAILED,TEMP flag: advance sideways\n"}},
        {"[advance remote,advance sideways]", "", 0, 2, {"unknown AUTH_FAILED,TEMP flag: advance sideways\n"}},
        {"[backoff]", "", 0, 1, {"invalid AUTH_FAILED,TEMP flag: backoff\n"}},
        {"[]", "", 0, 1, {"invalid AUTH_FAILED,TEMP flag: \n"}},
        {"[color blue]", "", 0, 1, {"unknown AUTH_FAILED,TEMP flag: color blue\n"}},
        {"[backoff 5", "", 0, 1, {}},  // no closing bracket: no flags, and no ':' first
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.q);
        Session::Ptr s = make();
        // The seed gives 1000 ms and mode 2, both different from the 0 and 1 that a reset leaves,
        // so the first case can prove that nothing was touched.
        s->parse_auth_failed_temp("[backoff 1,advance remote]");
        // Capturing starts after the seed, so the lines compared below come from the case's own
        // text.
        test::LogCapture log;
        EXPECT_EQ(s->parse_auth_failed_temp(c.q), c.reason);
        EXPECT_EQ(s->restart_delay_ms(), c.delay_ms);
        EXPECT_EQ(s->list_advance_mode(), c.mode);
        EXPECT_EQ(log.lines, c.log);
    }
}

// The number follows the strtoull rules: leading blanks and a sign are accepted, and reading stops
// at the first character that is not a digit. "-1" therefore wraps to UINT64_MAX and counts as a
// success, which the limits applied to the granted timeout have to absorb. One past UINT64_MAX is
// a failure and is not clamped.
TEST(AuthPendingTimeout, ReadLikeTheCLibrary)
{
    struct Case {
        const char* text;
        bool ok;
        std::uint64_t value;
    };
    const Case cases[] = {
        {"300", true, 300},
        {"  300", true, 300},
        {"+300", true, 300},
        {"300s", true, 300},
        {"-1", true, UINT64_MAX},
        {"18446744073709551615", true, UINT64_MAX},
        {"18446744073709551616", false, 0},
        {"99999999999999999999", false, 0},
        {"abc", false, 0},
        {" ", false, 0},
        {"-", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The 7 is a marker that no case expects as a result, so it reveals a write to the output
        // on failure.
        std::uint64_t v = 7;
        EXPECT_EQ(ClientProto::parse_auth_pending_timeout(c.text, v), c.ok);
        // A failed parse must leave the output as the caller set it.
        EXPECT_EQ(v, c.ok ? c.value : 7u);
    }
}

// The timeout granted: limited to half of "reneg-sec" and to INT_MAX; a number that cannot be read is
// logged and taken as 0 (no extension, the event still posted).
TEST_F(SessionTest, AuthPendingTimeouts)
{
    struct Case {
        const char* msg;
        Time reneg;
        int timeout;
        std::string info;
        // A null pointer stands for a case that must log nothing.
        const char* log;
    };
    // With 3600 s the limit is 1800, so 100000 is cut to 1800 while 300 passes; 3601 halves to
    // 1800 as well, since the fraction is dropped. An infinite interval sets no useful limit,
    // which leaves INT_MAX as the bound for 99999999999. "timeout -1" is read as UINT64_MAX and so
    // ends at half of 600, which is 300. The event's text stays the server's own wording, even
    // where the granted value is smaller.
    const Case cases[] = {
        {"AUTH_PENDING", Time::seconds(3600), 0, "", nullptr},
        {"AUTH_PENDING,", Time::seconds(3600), 0, "", nullptr},
        {"AUTH_PENDING,timeout 300", Time::seconds(3600), 300, "timeout 300", nullptr},
        {"AUTH_PENDING,timeout 100000", Time::seconds(3600), 1800, "timeout 100000", nullptr},
        {"AUTH_PENDING,timeout 100000", Time::seconds(3601), 1800, "timeout 100000", nullptr},
        {"AUTH_PENDING,timeout 99999999999", Time::infinite(), INT_MAX, "timeout 99999999999", nullptr},
        {"AUTH_PENDING,timeout -1", Time::seconds(600), 300, "timeout -1", nullptr},
        {"AUTH_PENDING,timeout soon", Time::seconds(3600), 0, "timeout soon",
         "could not parse AUTH_PENDING timeout: soon\n"},
        {"AUTH_PENDING,openurl,timeout 60", Time::seconds(3600), 60, "openurl,timeout 60", nullptr},
        {"AUTH_PENDING,timeout ''", Time::seconds(3600), 0, "timeout ''", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.msg);
        // The recorders belong to the fixture and not to the session, so calls and events of the
        // previous case would otherwise be counted again.
        driver.calls.clear();
        events->events.clear();
        config->proto_context_config->reneg_interval = c.reneg;
        Session::Ptr s = make();
        test::LogCapture log;
        s->handle_auth_pending(c.msg);
        // The repeat would grant 30 s if it counted. It must add neither an event nor a driver
        // call, even where the first message granted nothing.
        s->handle_auth_pending("AUTH_PENDING,timeout 30");  // only the first counts
        ASSERT_EQ(events->events.size(), 1u);
        const auto* ev = static_cast<const ClientEvent::AuthPending*>(events->events[0].get());
        EXPECT_EQ(ev->timeout, c.timeout);
        EXPECT_EQ(ev->render(), c.info);
        // The driver is asked to extend only for a timeout above 0, and it receives the limited
        // value, not the one the server sent.
        EXPECT_EQ(driver.calls, c.timeout ? std::vector<std::string>{"auth_pending_extend " + std::to_string(c.timeout)}
                                          : std::vector<std::string>{});
        EXPECT_EQ(log.text(), c.log ? c.log : "");
        s->stop(false);
    }
    // A "timeout" without a value, or with one of more than 20 characters, is a failure.
    for (const char* bad : {"AUTH_PENDING,timeout", "AUTH_PENDING,timeout 123456789012345678901"}) {
        // The second text has 21 digits. Unlike "soon", which is logged and read as 0, these two
        // leave the handler as an option_error.
        Session::Ptr s = make();
        EXPECT_THROW(s->handle_auth_pending(bad), option_error) << bad;
        s->stop(false);
    }
}

// After AUTH_PENDING the push request goes out every 8 s.
TEST_F(SessionTest, AuthPendingSlowsThePushRequests)
{
    test::LogCapture log;
    Session::Ptr s = make();
    s->active(true);
    run();
    // Requests are counted by their log line, so the capture has to exist before the session
    // becomes active and sends the first one.
    const auto requests = [&] { return count(log.lines, "Sending PUSH_REQUEST to server...\n"); };
    ASSERT_EQ(requests(), 1u);
    s->handle_auth_pending("AUTH_PENDING");
    advance(1100ms);  // the request armed before still goes out after 1 s
    ASSERT_EQ(requests(), 2u);
    for (int i = 0; i < 3; ++i) {
        // Each round brackets the 8 s mark: nothing new after 7.9 s, one more after 8.1 s. The
        // count goes from 2 to 3 in the first round and from 4 to 5 in the last.
        advance(7900ms);
        EXPECT_EQ(requests(), 2u + i);
        advance(200ms);
        EXPECT_EQ(requests(), 3u + i);
    }
    s->stop(false);
}

// The message is a keyword, optionally followed by a comma and a reason. Only RESTART understands
// the "[P]:" prefix, which sets psid and is removed from the reason.
TEST(ClientHaltMessage, Parsing)
{
    struct Case {
        std::string msg;
        bool restart;
        bool psid;
        std::string reason;
        std::string render;
    };
    // The prefix needs its colon, so "RESTART,[P]" keeps "[P]" as plain reason text, and HALT
    // keeps it in any form. Commas after the first belong to the reason. In the reason a tab
    // becomes a space and the control character a '?'. A reason of 256 characters stays whole; one
    // of 300 is cut to 256 and gets "...", 259 in all.
    const Case cases[] = {
        {"HALT", false, false, "", "HALT psid=0 reason=''"},
        {"HALT,bye, for now", false, false, "bye, for now", "HALT psid=0 reason='bye, for now'"},
        {"HALT,[P]:x", false, false, "[P]:x", "HALT psid=0 reason='[P]:x'"},
        {"RESTART", true, false, "", "RESTART psid=0 reason=''"},
        {"RESTART,", true, false, "", "RESTART psid=0 reason=''"},
        {"RESTART,[P]:later", true, true, "later", "RESTART psid=1 reason='later'"},
        {"RESTART,[P]", true, false, "[P]", "RESTART psid=0 reason='[P]'"},
        {"RESTART,a\tb\x01", true, false, "a b?", "RESTART psid=0 reason='a b?'"},
        {"HALT," + std::string(256, 'r'), false, false, std::string(256, 'r'), ""},
        {"HALT," + std::string(300, 'r'), false, false, std::string(256, 'r') + "...", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.msg);
        EXPECT_TRUE(ClientHalt::match(c.msg));
        const ClientHalt h(c.msg, true);
        EXPECT_EQ(h.restart(), c.restart);
        EXPECT_EQ(h.psid(), c.psid);
        EXPECT_EQ(h.reason(), c.reason);
        // The two long reasons leave the rendering empty in the table, which means it is not
        // compared.
        if (!c.render.empty()) {
            EXPECT_EQ(h.render(), c.render);
        }
    }
    // The keyword is case-sensitive and must be followed by a comma or the end of the text, so
    // "HALTX" and "RESTART2,x" do not match. The constructor throws on the same texts, so a caller
    // should ask match() first.
    for (const char* no : {"HALTX", "halt", "RESTART2,x", "", ",HALT"}) {
        EXPECT_FALSE(ClientHalt::match(no)) << no;
        test::expect_what<ClientHalt::client_halt_error>([&] { ClientHalt(no, true); }, "client_halt_error");
    }
}

// Without a driver the ending handlers throw, with the session's type and reason already set.
TEST_F(SessionTest, ServerMessagesThrowWithoutADriver)
{
    // Only a token is set and no password, the combination that keeps AUTH_FAILED from being
    // recorded as a fatal error.
    ClientCreds::Ptr creds(new ClientCreds);
    creds->set_session_token(SecretString("tok"), "");
    config->creds = creds;
    Session::Ptr s = make(false);
    test::expect_what<Session::authentication_failed>([&] { s->handle_auth_failed("AUTH_FAILED,no"); },
                                                      "authentication_failed");
    EXPECT_EQ(s->fatal_error(), Error::SUCCESS);  // a token and a password-less retry
    // The same session takes all three messages, and each later one replaces the error and text
    // before it. Here the recorded text is "soon" without the prefix, while the exception carries
    // the full rendering.
    test::expect_what<Session::client_halt_restart>([&] { s->handle_halt_restart("RESTART,[P]:soon"); },
                                                    "client_halt_restart: RESTART psid=1 reason='soon'");
    EXPECT_EQ(s->fatal_error(), Error::CLIENT_RESTART);
    EXPECT_EQ(s->fatal_text(), "soon");
    test::expect_what<Session::relay_event>([&] { s->handle_relay(); }, "relay_event");
    EXPECT_EQ(s->fatal_error(), Error::RELAY_ERROR);
    EXPECT_EQ(s->fatal_text(), "not in relay mode");
    // Throwing does not halt the session; that is left to whoever catches the exception, here the
    // explicit stop.
    EXPECT_FALSE(s->is_halted());
    s->stop(false);
}

// Each option takes one line, with its index, then every argument in brackets. The arguments of
// "auth-token" are replaced by "..." so that the token cannot reach a log, while "auth-token-user"
// stays readable in its encoded form and the tab is kept as it came.
TEST(RenderOptions, TokenRedactedEverythingElseInFull)
{
    OptionList o = OptionList::parse_pushed_text(
        "route 10.0.0.0 255.0.0.0,echo 'a\tb',auth-token-user Ym9i,auth-token SECRET,topology subnet", nullptr);
    EXPECT_EQ(Session::render_options(o), "0 [route] [10.0.0.0] [255.0.0.0]\n"
                                          "1 [echo] [a\tb]\n"
                                          "2 [auth-token-user] [Ym9i]\n"
                                          "3 [auth-token] ...\n"
                                          "4 [topology] [subnet]\n");
}

// "inactive": 0 means one week; a bad number is logged and starts nothing; a byte threshold.
TEST_F(SessionTest, InactiveValues)
{
    struct Case {
        const char* push;
        const char* log;
        std::chrono::seconds ends;  // 0: never
    };
    // 9999999 is above one week and is cut to 604800 s, the same as 0. "inactive 30 1000" ends
    // after 30 s because no traffic passes to meet the threshold. A bad byte count cancels the
    // whole option: "inactive 60 lots" starts no timer although its 60 is valid.
    const Case cases[] = {
        {"inactive 120", nullptr, 120s},
        {"inactive 0", nullptr, 604800s},
        {"inactive 9999999", nullptr, 604800s},
        {"inactive 30 1000", nullptr, 30s},
        {"inactive 1x", "exception parsing inactive: ERR_INVALID_OPTION_VAL: option_error: inactive: error parsing number of seconds\n", 0s},
        {"inactive 60 lots", "exception parsing inactive: number_parse_exception: inactive bytes\n", 0s},
        {"inactive", "exception parsing inactive: ERR_INVALID_OPTION_VAL: option_error: option 'inactive' must have at least 1 arguments\n", 0s},
        {"inactive 12345678901234567", "exception parsing inactive: ERR_INVALID_OPTION_VAL: option_error: option 'inactive' is too long\n", 0s},
        {"topology subnet", nullptr, 0s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.push);
        driver.calls.clear();
        Session::Ptr s = make();
        OptionList o = OptionList::parse_pushed_text(c.push, nullptr);
        test::LogCapture log;
        // Errors in the option stay inside this call and show up as a log line, so a bad value
        // from the server does not end the session.
        s->process_inactive(o);
        if (c.log) {
            EXPECT_EQ(log.text(), c.log);
        }
        if (c.ends.count() == 0) {
            // One second more than the longest possible timeout, so a timer started by mistake
            // would have fired by now.
            advance(std::chrono::seconds(604801));
            EXPECT_TRUE(driver.calls.empty());
        } else {
            // The end is pinned to a two-second window: silent one second before the expected
            // time, terminated exactly once by one second after it.
            advance(c.ends - 1s);
            EXPECT_TRUE(driver.calls.empty());
            advance(2s);
            EXPECT_EQ(driver.calls, std::vector<std::string>{"terminated INACTIVE_TIMEOUT "});
        }
        s->stop(false);
    }
}

TEST_F(SessionTest, SessionTokenAndUser)
{
    ClientCreds::Ptr creds(new ClientCreds);
    creds->set_username("alice");
    creds->set_password(SecretString("pw"));
    config->creds = creds;
    // Off at the start, so that the check below proves it was the token that switched it on.
    config->proto_context_config->send_credentials = false;
    Session::Ptr s = make();
    {
        test::LogCapture log;
        // The user name travels in Base64 and the token as plain text. The name is decoded before
        // use, as "bob" in the expected lines shows, and it then takes the place of "alice" as the
        // effective name.
        OptionList o = OptionList::parse_pushed_text("auth-token-user Ym9i,auth-token TOKEN-9", nullptr);
        s->apply_auth_token(o);
        // The token's value must not appear in the log, only the fact that one arrived.
        EXPECT_EQ(log.lines, (std::vector<std::string>{"Session user: bob\n", "Session token: [redacted]\n"}));
        EXPECT_EQ(creds->session_token().view(), "TOKEN-9");
        EXPECT_EQ(creds->effective_username(), "bob");
        EXPECT_TRUE(config->proto_context_config->send_credentials);
    }
    {
        // A user without a token changes nothing and logs nothing; a bad user name is refused.
        test::LogCapture log;
        OptionList o = OptionList::parse_pushed_text("auth-token-user Y2Fyb2w=", nullptr);
        s->apply_auth_token(o);
        EXPECT_TRUE(log.lines.empty());
        // The user from the earlier token stays in force, because a new name counts only together
        // with a token.
        EXPECT_EQ(creds->effective_username(), "bob");
        OptionList bad = OptionList::parse_pushed_text("auth-token-user !!!!,auth-token T", nullptr);
        EXPECT_THROW(s->apply_auth_token(bad), Base64::base64_decode_error);
        // Neither a token without a value nor one of 257 characters is accepted.
        OptionList empty = OptionList::parse_pushed_text("auth-token", nullptr);
        EXPECT_THROW(s->apply_auth_token(empty), option_error);
        OptionList long_token = OptionList::parse_pushed_text("auth-token " + std::string(257, 't'), nullptr);
        EXPECT_THROW(s->apply_auth_token(long_token), option_error);
    }
    s->stop(false);
    // Without credentials a pushed token changes nothing and logs nothing.
    config->creds.reset();
    // The credentials are gone from the configuration before this second session is made, so the
    // token has nowhere to be stored.
    Session::Ptr t = make();
    test::LogCapture log;
    OptionList o = OptionList::parse_pushed_text("auth-token-user Ym9i,auth-token TOKEN-9", nullptr);
    t->apply_auth_token(o);
    EXPECT_TRUE(log.lines.empty());
    t->stop(false);
}

// Each "echo" option yields one event, in the order pushed, with options of other kinds skipped
// between them.
TEST_F(SessionTest, EchoOptionsBecomeEvents)
{
    Session::Ptr s = make();
    OptionList o = OptionList::parse_pushed_text("echo one,route 10.0.0.0 255.0.0.0,echo 'two words' more", nullptr);
    s->post_echo_events(o);
    ASSERT_EQ(events->of(ClientEvent::ECHO).size(), 2u);
    EXPECT_EQ(events->of(ClientEvent::ECHO)[0]->render(), "one");
    // Only the first argument becomes the text, so "more" is dropped; the quotes are what keep
    // "two words" together.
    EXPECT_EQ(events->of(ClientEvent::ECHO)[1]->render(), "two words");
    // A posted option is marked as used.
    EXPECT_EQ(o[0].touched(), Option::TOUCHED);
    // An "echo" without text and one of 513 characters both throw instead of being skipped.
    OptionList bare = OptionList::parse_pushed_text("echo", nullptr);
    EXPECT_THROW(s->post_echo_events(bare), option_error);
    OptionList long_text = OptionList::parse_pushed_text("echo " + std::string(513, 'e'), nullptr);
    EXPECT_THROW(s->post_echo_events(long_text), option_error);
    s->stop(false);
}

// SWEET32 for a 64-bit block cipher; the compression method under each policy.
TEST_F(SessionTest, WarningsAfterConnecting)
{
    using CC = CompressContext;
    using Mode = ProtoContextCompressionOptions::Mode;
    const std::string sweet32 =
        "Proto: Using a 64-bit block cipher that is vulnerable to the SWEET32 attack. Please inform your admin to "
        "upgrade to a stronger algorithm. Support for 64-bit block cipher will be dropped in the future.";
    const std::string enabled = "Compression enabled.  This may be a potential security issue.";
    const std::string asym =
        "Asymmetric compression enabled.  Server may send compressed data.  This may be a potential security issue.";
    struct Case {
        const char* cipher;
        CC::Type method;
        Mode mode;
        std::vector<std::string> events;  // "NAME text"
        bool compress_error;
    };
    // Stub methods are accepted under COMPRESS_NO and raise no event even under COMPRESS_YES,
    // while a real method, or ANY, under COMPRESS_NO is an error. The last case meets both
    // conditions: the cipher warning is posted first, and the compression error follows.
    const Case cases[] = {
        {"AES-256-GCM", CC::NONE, Mode::COMPRESS_NO, {}, false},
        {"DES-EDE3-CBC", CC::NONE, Mode::COMPRESS_NO, {"WARN " + sweet32}, false},
        {"AES-256-GCM", CC::COMP_STUBv2, Mode::COMPRESS_NO, {}, false},
        {"AES-256-GCM", CC::COMP_STUB, Mode::COMPRESS_NO, {}, false},
        {"AES-256-GCM", CC::LZO_STUB, Mode::COMPRESS_NO, {}, false},
        {"AES-256-GCM", CC::LZ4v2, Mode::COMPRESS_NO, {}, true},
        {"AES-256-GCM", CC::LZO, Mode::COMPRESS_NO, {}, true},
        {"AES-256-GCM", CC::ANY, Mode::COMPRESS_NO, {}, true},
        {"AES-256-GCM", CC::LZ4v2, Mode::COMPRESS_ASYM, {"COMPRESSION_ENABLED " + asym}, false},
        {"AES-256-GCM", CC::LZ4, Mode::COMPRESS_YES, {"COMPRESSION_ENABLED " + enabled}, false},
        {"AES-256-GCM", CC::COMP_STUB, Mode::COMPRESS_YES, {}, false},
        {"DES-EDE3-CBC", CC::LZ4v2, Mode::COMPRESS_NO, {"WARN " + sweet32}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cipher) + " " + CC::method_to_string(c.method) + " " + std::to_string(c.mode));
        events->events.clear();
        config->proto_context_config->dc_settings.choose_cipher(CryptoAlgs::lookup(c.cipher));
        config->proto_context_config->compression = CC(c.method, false);
        config->proto_context_options.reset(new ProtoContextCompressionOptions(c.mode));
        Session::Ptr s = make();
        if (c.compress_error) {
            // A plain catch gives access to the code, the fatal flag and the text together.
            try {
                s->post_connect_warnings();
                ADD_FAILURE() << "no COMPRESS_ERROR";
            } catch (const ErrorCode& e) {
                EXPECT_EQ(e.code(), Error::COMPRESS_ERROR);
                EXPECT_TRUE(e.fatal());
                EXPECT_STREQ(e.what(), "server pushed compression settings that are not allowed and will result in a "
                                       "non-working connection. ");
            }
        } else {
            s->post_connect_warnings();
        }
        // Compared after both branches, so events posted before the exception are checked too.
        std::vector<std::string> got;
        for (const auto& e : events->events)
            got.push_back(std::string(e->name()) + " " + e->render());
        EXPECT_EQ(got, c.events);
        s->stop(false);
    }
}

// INFO events held before CONNECTED are limited; the ones past the limit are posted at once, so none is
// lost.
TEST_F(SessionTest, HeldInfoEventsAreLimited)
{
    config->info = true;
    Session::Ptr s = make();
    // Three more than can be held: the surplus shows up at once and the rest stays back until the
    // hold ends.
    const std::size_t n = Session::max_held_info_events + 3;
    for (std::size_t i = 0; i < n; ++i)
        s->handle_info("INFO,m" + std::to_string(i), false);
    EXPECT_EQ(events->of(ClientEvent::INFO).size(), 3u);
    s->schedule_info_hold_callback();
    advance(1100ms);
    // Once the hold of about a second is over, the held events join the three already posted,
    // which makes n with none missing and none doubled.
    EXPECT_EQ(events->of(ClientEvent::INFO).size(), n);
    s->stop(false);
}

}  // namespace
}  // namespace corvane
