// The device-posture router and the helper client in one process: a scripted helper listens on the
// helper's service in the sandbox, a recording delegate plays the provider, and the manual clock
// decides the time-outs. JSON is compared byte for byte.

#include <gtest/gtest.h>

#include <future>

#include "extension/ipc/dpc_router.hpp"
#include "helper_test_support.hpp"
#include "ipc_test_support.hpp"
#include "tests/support/tunnel_log_capture.hpp"

namespace {

namespace fd = platform::foundation;
using namespace std::chrono_literals;
using ipc_test::eventually;
using ipc_test::RecordingRouterDelegate;
using ipc_test::ScriptedHelper;

// Shared setup for the tests below. processDpc1Payload returns only after the exchange with the
// helper has ended, so a test scripts the helper's answer first, makes the call, and can then read
// helper->requests() without waiting. What the router hands to the delegate arrives later through
// the main queue, so those calls are read through sent() or lastSent().
class DpcRouterTest : public ::testing::Test {
protected:
    // The body runs after the router member has been built, so the console user must be looked up
    // per request and not at construction; a later test clears the user halfway and relies on the
    // same thing.
    DpcRouterTest() { sandbox.consoleUser().set(501, "tester"); }
    ~DpcRouterTest() override { helper->stop(); }

    // The delegate's calls once the main queue has run what the router handed it (at least `count`).
    std::vector<std::string> sent(std::size_t count = 0)
    {
        // Settling runs the work already queued, then the wait covers calls still on their way. A
        // wait that runs out is not reported here: the shorter list is returned and the caller's
        // comparison fails. With a count of 0 the condition holds at once, which is how tests
        // check that nothing was sent.
        sandbox.clock().settle();
        eventually([&] { return delegate->calls().size() >= count; });
        return delegate->calls();
    }
    // The newest of `count` calls, or "" when fewer came.
    std::string lastSent(std::size_t count)
    {
        const auto calls = sent(count);
        // Picks call number `count`, not simply the last one, so an unexpected extra call shifts
        // later comparisons. With 2 calls and a count of 3 the result is "" and the check fails
        // cleanly; the test for 0 keeps count - 1 from wrapping around.
        return calls.size() >= count && count > 0 ? calls[count - 1] : std::string();
    }
    bool logged(const std::string& line) const
    {
        const auto lines = log.core();
        // Captured lines keep their newline and are compared whole, so a line that merely starts
        // with the given text does not match.
        return std::find(lines.begin(), lines.end(), line + "\n") != lines.end();
    }
    std::string logText() const { return testing::PrintToString(log.core()); }

    // Declaration order matters: the helper is started on the sandbox and the router is given the
    // delegate, so each must follow what it uses. Destruction runs backwards, which leaves the
    // sandbox until last.
    platform::testing::Sandbox sandbox;
    corvane::test::TunnelLogCapture log;
    std::shared_ptr<ScriptedHelper> helper = ScriptedHelper::start(sandbox);
    std::shared_ptr<RecordingRouterDelegate> delegate = std::make_shared<RecordingRouterDelegate>();
    std::shared_ptr<DpcRouter> router = DpcRouter::initWithDelegate(delegate);
};

// The description is pasted in without escaping, so a caller has to pass text already escaped for
// JSON. The members stand in alphabetical order because that is how the router writes them.
std::string errorAnswer(const std::string& description)
{
    return "send dpc1 {\"dpc_response\":{\"errors\":[{\"description\":\"" + description + "\",\"location\":\"dpc1\"}]}}";
}

TEST_F(DpcRouterTest, APostureRequestGoesToTheHelperWithTheConsoleUserAndItsAnswerToTheServer)
{
    helper->answer(R"({"dpc_response":{"x":"\u00e9","errors":[],"certificate":{"status":true}},"other":1})");
    // The server's user id "999" must be replaced by the console user's "501", while the nested
    // values, including 2.5, come through unchanged.
    router->processDpc1Payload(
        R"({"dpc_request":{"user_id":"999","correlation_id":"c-1","certificate":{"issuers":["CN=Root A"],"k":1},"z":[1,{"b":2.5}]}})");
    EXPECT_EQ(helper->requests(),
              (std::vector<std::string>{R"({"dpc_request":{"certificate":{"issuers":["CN=Root A"],"k":1},"correlation_id":"c-1","user_id":"501","z":[1,{"b":2.5}]}})"}));
    // The answer first, then the certificate check.
    EXPECT_EQ(sent(2), (std::vector<std::string>{
                          R"(send dpc1 {"dpc_response":{"certificate":{"status":true},"errors":[],"x":"\u00e9"}})",
                          "certcheck"}));
    for (const char* line : {"DPC Request RECEIVED", "DPC Response SENT"})
        EXPECT_TRUE(logged(line)) << line << logText();
    // An empty "errors" array counts as success; only an array with an entry leads to this log
    // line.
    EXPECT_FALSE(logged("ERROR: Failed to process dpc request"));
}

TEST_F(DpcRouterTest, HelperAnswersAreRelayedAsTheyAre)
{
    // The certificate check follows only a status that is the boolean true: false and the text
    // "yes" do not start it. It does not depend on success, as the last case has an error entry
    // and still expects it.
    struct Case {
        const char* answer;
        const char* toServer;
        bool certCheck;
        bool failureLogged;
    };
    const Case cases[] = {
        // No "dpc_response": the server still gets an answer.
        {R"({"other":1})", R"({"dpc_response":null})", false, false},
        {R"([1,2])", R"({"dpc_response":null})", false, false},
        {R"({"dpc_response":{"certificate":{"status":false}}})", R"({"dpc_response":{"certificate":{"status":false}}})",
         false, false},
        {R"({"dpc_response":{"certificate":{"status":"yes"}}})", R"({"dpc_response":{"certificate":{"status":"yes"}}})",
         false, false},
        // A failed evaluation is logged and still answered.
        {R"({"dpc_response":{"errors":[{"description":"no agent"}],"certificate":{"status":true}}})",
         R"({"dpc_response":{"certificate":{"status":true},"errors":[{"description":"no agent"}]}})", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        // A new delegate and an emptied log for each case keep calls and lines of the previous
        // case out of the comparison.
        auto d = std::make_shared<RecordingRouterDelegate>();
        router->setDelegate(d);
        log.clear();
        helper->answer(c.answer);
        router->processDpc1Payload(R"({"dpc_request":{}})");
        std::vector<std::string> expected{std::string("send dpc1 ") + c.toServer};
        if (c.certCheck)
            expected.push_back("certcheck");
        sandbox.clock().settle();
        eventually([&] { return d->calls().size() >= expected.size(); });
        EXPECT_EQ(d->calls(), expected);
        EXPECT_EQ(logged("ERROR: Failed to process dpc request"), c.failureLogged);
    }
    // Nobody at the console: an empty user id.
    sandbox.consoleUser().clear();
    // The numeric user id 7 is overwritten too, so the server's value is not used as a fallback
    // when there is no console user.
    router->processDpc1Payload(R"({"dpc_request":{"user_id":7}})");
    EXPECT_EQ(helper->requests().back(), R"({"dpc_request":{"user_id":""}})");
}

TEST_F(DpcRouterTest, MalformedMessagesGetTheErrorAnswerAndStatusesOnlyALogLine)
{
    // Having a known key is not enough: a "dpc_status" of 1 or a "dpc_request" that is an array is
    // treated like an unknown message, because the value must be an object.
    const std::pair<std::string, const char*> cases[] = {
        {"[]", "Malformed payload - expected object"},
        {"\"text\"", "Malformed payload - expected object"},
        {"\xff{}", "non-utf8 payload"},
        {R"({"other":{}})", "Unknown DPC message type"},
        {R"({"dpc_status":1})", "Unknown DPC message type"},
        {R"({"dpc_request":[]})", "Unknown DPC message type"},
    };
    // Running total of the delegate's calls over the whole test. Each malformed message must add
    // exactly one, so ++count both waits for the new answer and selects it.
    std::size_t count = 0;
    for (const auto& [payload, description] : cases) {
        SCOPED_TRACE(payload);
        log.clear();
        router->processDpc1Payload(payload);
        EXPECT_EQ(lastSent(++count), errorAnswer(description));
        EXPECT_TRUE(logged(std::string("ERROR: ") + description)) << logText();
    }
    // The reader's own text for what does not parse.
    router->processDpc1Payload("{\"dpc_request\":");
    const std::string answer = lastSent(++count);
    // The payload is 15 characters long, so the missing value is reported at column 16. Only the
    // start and the end are compared, which leaves the rest of the parser's wording open.
    EXPECT_EQ(answer.rfind(R"(send dpc1 {"dpc_response":{"errors":[{"description":"* Line 1, Column 16)", 0), 0u) << answer;
    EXPECT_TRUE(answer.ends_with(R"(","location":"dpc1"}]}})")) << answer;

    const auto before = sent(count).size();
    // With both members present the status wins: the request beside it is neither forwarded to the
    // helper nor answered.
    router->processDpc1Payload(R"({"dpc_status":{"state":"ok"},"dpc_request":{}})");
    EXPECT_TRUE(logged("DPC Status RECEIVED"));
    EXPECT_EQ(sent().size(), before);
    EXPECT_TRUE(helper->requests().empty());

    // A null description is allowed and becomes "unknown". The next call passes a raw quote and
    // backslash, which the router must escape itself; the expected text is therefore given in
    // escaped form.
    router->sendDpc1ErrorResponse(nullptr);
    EXPECT_EQ(lastSent(++count), errorAnswer("unknown"));
    router->sendDpc1ErrorResponse("quote \" and \\ kept");
    EXPECT_EQ(lastSent(++count), errorAnswer("quote \\\" and \\\\ kept"));
}

TEST_F(DpcRouterTest, ExternalKeyRequestsUseTheIssuersOfTheLastPostureRequest)
{
    std::string error, cert, chain;
    // Before any posture request, and after one without a certificate member.
    EXPECT_FALSE(router->processEpkiCert(&cert, &chain, &error));
    EXPECT_EQ(error, "dpc epki cert: no issuers from prior dpc1");
    EXPECT_EQ(router->processEpkiSignDigestB64("ZA==", "RSA", "SHA256", "32", &error), "");
    EXPECT_EQ(error, "dpc epki sign: no issuers from prior dpc1");
    helper->answer(R"({"dpc_response":{}})");
    router->processDpc1Payload(R"({"dpc_request":{"correlation_id":"c-9"}})");
    EXPECT_FALSE(router->processEpkiCert(&cert, &chain, &error));
    EXPECT_EQ(error, "dpc epki cert: no issuers from prior dpc1");
    // The one request is the posture request. Both kinds of external key call fail before
    // contacting the helper when no issuers are remembered.
    EXPECT_EQ(helper->requests().size(), 1u);
    EXPECT_TRUE(logged("ERROR: Failed to process dpc-epki cert request"));

    // An empty correlation id travels as "-".
    router->processDpc1Payload(R"({"dpc_request":{"correlation_id":"","certificate":{"issuers":{"cn":["A","B"]}}}})");
    helper->answer(R"({"dpc_response":{"epki_certificate":{"cert":"PEM","chain":"CHAIN"}}})");
    EXPECT_TRUE(router->processEpkiCert(&cert, &chain, &error));
    EXPECT_EQ(cert, "PEM");
    EXPECT_EQ(chain, "CHAIN");
    EXPECT_EQ(helper->requests().back(),
              R"({"dpc_request":{"correlation_id":"-","epki_certificate":{"issuers":{"cn":["A","B"]}},"timestamp":"-","user_id":"501","ver":"1.0"}})");

    // A newer posture request replaces the remembered issuers and the correlation id together: the
    // signature request below carries ["X"] and "c-2", with nothing left of the earlier pair.
    router->processDpc1Payload(R"({"dpc_request":{"correlation_id":"c-2","certificate":{"issuers":["X"]}}})");
    helper->answer(R"({"dpc_response":{"epki_signature":{"result":"U0lH"}}})");
    EXPECT_EQ(router->processEpkiSignDigestB64("ZGlnZXN0", "RSA-PSS", "SHA256", "32", &error), "U0lH");
    EXPECT_EQ(helper->requests().back(),
              R"({"dpc_request":{"correlation_id":"c-2","epki_signature":{"algorithm":"RSA-PSS","data":"ZGlnZXN0","hashalg":"SHA256","issuers":["X"],"saltlen":"32"},"timestamp":"-","user_id":"501","ver":"1.0"}})");
}

TEST_F(DpcRouterTest, ExternalKeyAnswersWithoutAUsableMemberFail)
{
    helper->answer(R"({"dpc_response":{}})");
    // Gives the router issuers to remember; without them every call below would stop at the "no
    // issuers" error and the scripted answers would go unread.
    router->processDpc1Payload(R"({"dpc_request":{"certificate":{"issuers":["X"]}}})");
    const std::pair<const char*, const char*> certCases[] = {
        {R"({"other":1})", "dpc epki cert: missing dpc_response"},
        {R"({"dpc_response":"no"})", "dpc epki cert: missing dpc_response"},
        {R"({"dpc_response":{"errors":["x"],"epki_certificate":{"cert":"PEM"}}})", "dpc epki cert failed"},
        {R"({"dpc_response":{"epki_certificate":{"chain":"C"}}})", "dpc epki cert: missing epki_certificate"},
        // A certificate that is not text counts as missing.
        {R"({"dpc_response":{"epki_certificate":{"cert":{"pem":"x"}}}})", "dpc epki cert: missing epki_certificate"},
        {"not json", "helper XPC reply parse failed: * Line 1, Column 1\n  Syntax error: value, object or array expected.\n"},
    };
    for (const auto& [answer, expected] : certCases) {
        SCOPED_TRACE(answer);
        helper->answer(answer);
        // The preset value shows that the output is written only on success. The null chain
        // pointer shows that a caller may leave that output out.
        std::string error, cert = "untouched";
        EXPECT_FALSE(router->processEpkiCert(&cert, nullptr, &error));
        EXPECT_EQ(error, expected);
        EXPECT_EQ(cert, "untouched");
    }
    // A chain that is not text is an empty chain.
    helper->answer(R"({"dpc_response":{"epki_certificate":{"cert":"PEM","chain":5}}})");
    // Preset so that the check can tell a chain that was set to empty from one that was left
    // alone.
    std::string error, cert, chain = "untouched";
    EXPECT_TRUE(router->processEpkiCert(&cert, &chain, &error));
    EXPECT_EQ(chain, "");

    // A single empty object in "errors" is enough to fail. A result that is empty, not text, or
    // not inside an object gives the same "empty result" error.
    const std::pair<const char*, const char*> signCases[] = {
        {R"({"dpc_response":null})", "dpc epki sign: missing dpc_response"},
        {R"({"dpc_response":{"errors":[{}]}})", "dpc epki sign failed"},
        {R"({"dpc_response":{"epki_signature":{"result":""}}})", "dpc epki sign empty result"},
        {R"({"dpc_response":{"epki_signature":{"result":["U0lH"]}}})", "dpc epki sign empty result"},
        {R"({"dpc_response":{"epki_signature":"U0lH"}})", "dpc epki sign empty result"},
    };
    for (const auto& [answer, expected] : signCases) {
        SCOPED_TRACE(answer);
        helper->answer(answer);
        std::string signError;
        EXPECT_EQ(router->processEpkiSignDigestB64("ZA==", "RSA", "SHA256", "32", &signError), "");
        EXPECT_EQ(signError, expected);
    }
    // Only the error's description reaches the caller, behind a fixed prefix; the domain and the
    // code 7 do not appear. An answer with neither text nor error, scripted next, has a message of
    // its own.
    helper->answer(std::nullopt, fd::Error{"rootaide", 7, "no identity for issuers"});
    std::string signError;
    EXPECT_EQ(router->processEpkiSignDigestB64("ZA==", "RSA", "SHA256", "32", &signError), "");
    EXPECT_EQ(signError, "helper XPC error: no identity for issuers");
    helper->answer(std::nullopt);
    EXPECT_EQ(router->processEpkiSignDigestB64("ZA==", "RSA", "SHA256", "32", &signError), "");
    EXPECT_EQ(signError, "helper XPC returned nil");
    // Text that is not UTF-8 never arrives as an answer: the connection refuses to decode it.
    helper->answer("\"\xc3\"");
    EXPECT_EQ(router->processEpkiSignDigestB64("ZA==", "RSA", "SHA256", "32", &signError), "");
    EXPECT_EQ(signError, "helper XPC error: The message or its reply could not be decoded.");
    EXPECT_TRUE(logged("ERROR: Failed to communicate with helper service: " + signError));
}

TEST_F(DpcRouterTest, ASilentHelperCostsThirtySecondsOnThePosturePathAndNinetyForExternalKeys)
{
    helper->setHold(true);
    // handleDpc1Payload returns without waiting for the helper, which leaves this thread free to
    // move the clock. processDpc1Payload would block here, with nobody left to advance the time.
    router->handleDpc1Payload(R"({"dpc_request":{"certificate":{"issuers":["X"]}}})");
    ASSERT_TRUE(eventually([&] { return helper->requests().size() == 1; }));
    // The clock moves once the router waits for the answer; a request seen earlier may come before
    // the wait, and an advance only runs the waits it finds.
    ASSERT_TRUE(eventually([&] { return sandbox.clock().timedWaits() >= 1; }));
    // 29999 ms plus 1 ms makes exactly 30 s, so the pair of checks pins the limit to the
    // millisecond.
    sandbox.clock().advance(29999ms);
    EXPECT_FALSE(logged("ERROR: Failed to communicate with helper service: helper XPC request timeout"));
    sandbox.clock().advance(1ms);
    EXPECT_TRUE(logged("ERROR: Failed to communicate with helper service: helper XPC request timeout")) << logText();
    // A time-out on the posture path is only logged; the server gets no error answer, unlike for a
    // malformed message.
    EXPECT_TRUE(sent().empty());
    // The late answer reaches nobody; the next request has a connection of its own.
    helper->release();
    sandbox.clock().settle();
    EXPECT_TRUE(sent().empty());

    // processEpkiCert blocks its caller, so it runs on a second thread while this one drives the
    // clock. It gets past the issuers check because the issuers were remembered although their
    // posture request timed out.
    auto cert = std::async(std::launch::async, [&] {
        std::string error;
        const bool ok = router->processEpkiCert(nullptr, nullptr, &error);
        return std::make_pair(ok, error);
    });
    ASSERT_TRUE(eventually([&] { return helper->requests().size() == 2; }));
    ASSERT_TRUE(eventually([&] { return sandbox.clock().timedWaits() >= 1; }));
    sandbox.clock().advance(89s);
    // The 20 ms are real time, since the manual clock stands still here: at 89 s the call must
    // still be waiting, and one more second completes the 90.
    EXPECT_EQ(cert.wait_for(20ms), std::future_status::timeout);
    sandbox.clock().advance(1s);
    EXPECT_EQ(cert.get(), std::make_pair(false, std::string("helper XPC request timeout")));
    // One connection for each of the two requests, so the one that timed out was not used again.
    EXPECT_EQ(helper->connectionsAccepted(), 2);
    helper->release();
}

TEST_F(DpcRouterTest, AHelperWithAnotherIdentityNeverSeesARequest)
{
    helper->stop();
    // The second argument is the identity the helper presents. The client has to refuse it before
    // sending, so the request list stays empty even though an answer is scripted.
    helper = ScriptedHelper::start(sandbox, "corvane.client.app.other");
    helper->answer(R"({"dpc_response":{}})");
    router->processDpc1Payload(R"({"dpc_request":{"certificate":{"issuers":["X"]}}})");
    EXPECT_TRUE(helper->requests().empty());
    EXPECT_TRUE(sent().empty());
    const auto lines = log.core();
    // Only the prefix is compared, because the text after it comes from the connection.
    const bool failed = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("ERROR: Failed to communicate with helper service: helper XPC error: ");
    });
    EXPECT_TRUE(failed) << logText();
}

TEST_F(DpcRouterTest, AnswersAreDroppedWhenTheProviderIsGone)
{
    helper->answer(R"({"dpc_response":{"certificate":{"status":true}}})");
    // The fixture still holds its delegate, so sent() would show any call that reached it. Both
    // ways of answering are tried: a relayed helper answer that would also start the certificate
    // check, and the router's own error answer to "[]".
    router->setDelegate({});
    router->processDpc1Payload(R"({"dpc_request":{}})");
    router->processDpc1Payload("[]");
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(router->delegate(), nullptr);
}

}  // namespace
