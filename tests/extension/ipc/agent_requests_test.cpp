// The extension's requests to the user agent and its banner notices, in one process: a scripted agent
// listens on a service of the sandbox, the requests go over a real connection to it, and the manual
// clock decides the time-outs.

#include <gtest/gtest.h>

#include <deque>
#include <future>

#include "extension/ipc/agent_notifier.hpp"
#include "extension/ipc/keychain_helper.hpp"
#include "ipc_test_support.hpp"
#include "platform/testing/sandbox.hpp"
#include "platform/xpc/listener.hpp"
#include "tests/support/recording_user_agent.hpp"

namespace {

namespace fd = platform::foundation;
namespace xpc = platform::xpc;
using namespace std::chrono_literals;
using ipc_test::eventually;
using Error = CRVNUserAgentXPC::Error;

// Answers what the test set, at once or, with `hold`, when the test releases it; records each call.
class ScriptedAgent : public corvane::test::RecordingUserAgent {
public:
    // An answer reads these fields when it runs, not when the request arrives: the lambdas below
    // copy the arguments but reach the fields through `this`. A test can therefore change the
    // payload of a held request before releasing it.
    fd::Value credsPayload;
    std::int64_t credsCode = 0;
    fd::Data body;
    std::optional<std::string> text;
    Error error;
    // A held request is still recorded, so calls() shows it while its caller is blocked. The tests
    // set this before they start the background request.
    bool hold = false;

    // Returns a copy taken under the lock, so a test can compare it while requests keep arriving
    // on other threads.
    std::vector<std::string> calls() const
    {
        std::lock_guard<std::mutex> g(mutex_);
        return calls_;
    }
    // Runs the oldest held answer.
    void release()
    {
        // Moved out under the lock but run after it. The mutex is not recursive, so a reply that
        // led to another call on this agent would deadlock if it ran inside the block.
        std::function<void()> answer;
        {
            std::lock_guard<std::mutex> g(mutex_);
            // A failed ASSERT leaves only release(), not the calling test. Callers first wait
            // until the request has reached the agent, so that there is an answer to run.
            ASSERT_FALSE(held_.empty());
            answer = std::move(held_.front());
            held_.pop_front();
        }
        answer();
    }

    void loadCredsForProfile(std::string id, std::function<void(fd::Value, std::int64_t, Error)> reply) override
    {
        // The recorded text is the method's short name and its arguments separated by spaces, such
        // as "loadCreds work". The tests compare it exactly, so a changed prefix or argument order
        // fails them.
        answer("loadCreds " + id, [=, this] { reply(credsPayload, credsCode, error); });
    }
    void loadProfileBodyForProfile(std::string id, std::function<void(fd::Data, Error)> reply) override
    {
        answer("body " + id, [=, this] { reply(body, error); });
    }
    void getCertToken(std::string id, TextReply reply) override { answerText("certToken " + id, reply); }
    void getCertSystemStorage(std::string id, TextReply reply) override { answerText("certKeychain " + id, reply); }
    void signWithToken(std::string id, std::string data, std::string alg, std::string hash, TextReply reply) override
    {
        answerText("signToken " + id + " " + data + " " + alg + " " + hash, reply);
    }
    void signWithSystemStorage(std::string id, std::string data, std::string alg, std::string hash,
                               TextReply reply) override
    {
        answerText("signKeychain " + id + " " + data + " " + alg + " " + hash, reply);
    }
    void connectionEstablished(std::string server, ErrorReply reply) override
    {
        answer("connectionEstablished " + server, [=, this] { reply(error); });
    }
    void connectionEndedWithReply(ErrorReply reply) override { answer("connectionEnded", [=, this] { reply(error); }); }
    void connectionDisconnectedWithReply(ErrorReply reply) override
    {
        answer("connectionDisconnected", [=, this] { reply(error); });
    }
    void connectionFailed(std::string code, std::string message, ErrorReply reply) override
    {
        answer("connectionFailed " + code + " " + message, [=, this] { reply(error); });
    }
    void captivePortalDetected(std::string url, ErrorReply reply) override
    {
        answer("captivePortal " + url, [=, this] { reply(error); });
    }

private:
    void answerText(const std::string& call, const TextReply& reply)
    {
        // Text and error go out together. That lets a test script an answer with an error, an
        // error alone, or neither, and see which one the requesting side prefers.
        answer(call, [=, this] { reply(text, error); });
    }
    // Common path of every scripted method. The call is recorded before the reply runs, so once a
    // blocking request has its answer, its entry is already in calls().
    void answer(const std::string& call, std::function<void()> reply)
    {
        {
            // The inner block ends the lock before reply() is run, for the same reason as in
            // release().
            std::lock_guard<std::mutex> g(mutex_);
            calls_.push_back(call);
            if (hold) {
                held_.push_back(std::move(reply));
                return;
            }
        }
        reply();
    }

    // Guards calls_ and held_. The scripted answer fields above are read outside it, when a reply
    // runs.
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    // First in, first out: answer() adds at the back and release() takes from the front, so held
    // answers leave in order of arrival.
    std::deque<std::function<void()>> held_;
};

// Serves the scripted agent to every connection; can drop them all, as an agent that goes away.
class AgentService : public xpc::ListenerDelegate {
public:
    explicit AgentService(std::shared_ptr<ScriptedAgent> agent) : agent_(std::move(agent)) {}

    bool shouldAcceptNewConnection(xpc::Listener&, std::shared_ptr<xpc::Connection> accepted) override
    {
        // Interface and object are set before resume(), so that the first message already finds
        // something to receive it.
        accepted->setExportedInterface(xpc::Interface::of<CRVNUserAgentXPC>());
        accepted->setExportedObject<CRVNUserAgentXPC>(agent_);
        accepted->resume();
        std::lock_guard<std::mutex> g(mutex_);
        // Kept so that dropAll() can close the agent's side later. One client connection object
        // can lead to several entries, since a request made after a drop is accepted anew.
        accepted_.push_back(accepted);
        return true;
    }
    void dropAll()
    {
        std::vector<std::shared_ptr<xpc::Connection>> all;
        {
            std::lock_guard<std::mutex> g(mutex_);
            // The swap empties the list under the lock, and the connections are invalidated
            // outside it, so whatever invalidation sets off can take the mutex. A second dropAll()
            // touches only connections accepted since the first.
            all.swap(accepted_);
        }
        for (const auto& c : all)
            c->invalidate();
    }

private:
    const std::shared_ptr<ScriptedAgent> agent_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<xpc::Connection>> accepted_;
};

class AgentRequests : public ::testing::Test {
protected:
    AgentRequests()
    {
        // The delegate is in place before the listener starts, and the listener before the client
        // connection, so the first request finds a service that can accept it.
        listener->setDelegate(service);
        listener->resume();
        connection->setRemoteObjectInterface(xpc::Interface::of<CRVNUserAgentXPC>());
        connection->resume();
    }
    ~AgentRequests() override
    {
        // The source is static and outlives the fixture, and the last test installs a lambda that
        // captures `this`. It is cleared first, before the connection that lambda returns is torn
        // down.
        AgentNotifier::setConnectionSource(nullptr);
        connection->invalidate();
        listener->invalidate();
        service->dropAll();
    }

    // The agent goes away: its side of every connection is closed.
    void dropAgentSide() { service->dropAll(); }
    // Runs `request` on a thread of its own (it blocks until the agent answers or the clock runs out).
    template <typename F>
    auto inBackground(F request)
    {
        // With launch::async the future's destructor waits for the thread. A request started here
        // must therefore be ended by an answer, a clock advance or a dropped connection, or the
        // test hangs.
        return std::async(std::launch::async, std::move(request));
    }
    bool called(std::size_t count)
    {
        // The count is cumulative over the test, so a second request is awaited with 2, not 1.
        return eventually([&] { return agent->calls().size() >= count; });
    }
    // The request reached the agent and its caller waits for the answer: only then may the clock move
    // toward the caller's deadline.
    bool awaited(std::size_t count)
    {
        // The order matters because the deadline is taken from the manual clock. If the clock
        // moved 5 s before the caller took its 5 s deadline, that deadline would fall at 10 s and
        // the test's get() would never return.
        return called(count) && eventually([&] { return sandbox.clock().timedWaits() >= 1; });
    }
    bool logged(const std::string& text) { return sandbox.log().contains(text); }

    // Declared first, so it is built before the listener and connection and destroyed after them.
    // `agent` must likewise precede `service`, whose initializer uses it.
    platform::testing::Sandbox sandbox;
    std::shared_ptr<ScriptedAgent> agent = std::make_shared<ScriptedAgent>();
    std::shared_ptr<AgentService> service = std::make_shared<AgentService>(agent);
    std::shared_ptr<xpc::Listener> listener = xpc::Listener::create("test.agent");
    std::shared_ptr<xpc::Connection> connection = xpc::Connection::create("test.agent");
};

TEST(KeychainHelperProfileId, TheExtensionsOwnPreCheck)
{
    // The pairs of 128 and 129 characters pin the length limit. "a..b" has valid ends and valid
    // characters, so it is the doubled dot that is refused.
    const std::pair<std::string, bool> cases[] = {
        {"work", true},
        {"a", true},
        {"a.b_c-9", true},
        {std::string(128, 'a'), true},
        {std::string(129, 'a'), false},
        {"", false},
        {"-work", false},
        {"work-", false},
        {"a..b", false},
        {"wo rk", false},
        {"wo/rk", false},
        // Letters of any script at the ends (the agent refuses them later); only ASCII between.
        {"\xc3\xa9work", true},
        {"work\xc3\xa9", true},
        {"w\xc3\xb6rk", false},
        {"\xff" "work", false},
        // A letter outside the BMP begins with a surrogate half, which is not alphanumeric.
        {"\xf0\x9d\x90\x80work", false},
    };
    for (const auto& [id, valid] : cases)
        EXPECT_EQ(CRVNKeychainHelper::isValidProfileId(id), valid) << id;
}

TEST_F(AgentRequests, CredentialLoadsKeepOnlyUsableFieldsAndReportWhyTheyFailed)
{
    using fd::Dictionary;
    // The first three members script the agent and the last two are what the caller must see.
    // `fields` is nullopt when no credentials come back, and `result` is the code written to the
    // out-parameter.
    struct Case {
        fd::Value payload;
        std::int64_t code;
        Error error;
        std::optional<Dictionary> fields;
        std::int64_t result;
    };
    const Case cases[] = {
        {Dictionary{{"username", "alice"}, {"password", "s3cret"}}, 0, {},
         Dictionary{{"username", "alice"}, {"password", "s3cret"}}, 0},
        {Dictionary{{"username", "alice"}, {"password", ""}, {"pin", 1234}}, 0, {}, Dictionary{{"username", "alice"}}, 0},
        // Code 0 without one usable field is Empty, not success with nothing.
        {Dictionary{{"password", ""}}, 0, {}, std::nullopt, 1},
        {fd::Value(), 0, {}, std::nullopt, 1},
        {fd::Value(), 2, fd::Error{"corvane.client.app.companiond", 2, "load: keychain locked"}, std::nullopt, 2},
        {Dictionary{{"username", "alice"}}, 3, {}, std::nullopt, 3},
    };
    for (const auto& c : cases) {
        agent->credsPayload = c.payload;
        agent->credsCode = c.code;
        agent->error = c.error;
        // Both out-parameters start at values no case expects, so the checks below also prove that
        // the call wrote them.
        std::int64_t result = -1;
        bool failed = true;
        EXPECT_EQ(CRVNKeychainHelper::loadCredentialsForProfile("work", connection, &result, &failed), c.fields);
        // Codes 2 and 3 from the agent come through unchanged, and a non-zero code wins over a
        // usable payload: the last case carries a username with code 3 and still yields no fields.
        EXPECT_EQ(result, c.result);
        EXPECT_FALSE(failed);
    }
    // The first case did deliver this password, so the check shows that a successful load keeps it
    // out of the log. The next line shows the profile id masked as well.
    EXPECT_FALSE(logged("s3cret"));
    EXPECT_TRUE(logged("[Keychain/agent] credentials loaded for profile <private> (2 fields)"));
    EXPECT_TRUE(logged("[Keychain/agent] reply error: load: keychain locked"));

    // Refused before any message: a bad id (StorageFailure) and no connection (Empty, flag unset).
    const auto before = agent->calls().size();
    std::int64_t result = -1;
    bool failed = true;
    EXPECT_EQ(CRVNKeychainHelper::loadCredentialsForProfile("-work", connection, &result, &failed), std::nullopt);
    EXPECT_EQ(result, 3);
    EXPECT_TRUE(logged("[Keychain] rejected profile id (invalid format)"));
    EXPECT_EQ(CRVNKeychainHelper::loadCredentialsForProfile("work", nullptr, &result, &failed), std::nullopt);
    EXPECT_EQ(result, 1);
    // A missing connection leaves the flag false here, unlike the profile text, certificate and
    // signature requests, which set it to true. The caller learns of it through code 1 instead.
    EXPECT_FALSE(failed);
    EXPECT_EQ(agent->calls().size(), before);
    // Null out-parameters are allowed.
    EXPECT_EQ(CRVNKeychainHelper::loadCredentialsForProfile("work", nullptr, nullptr, nullptr), std::nullopt);
}

TEST_F(AgentRequests, CredentialLoadTimesOutAfterFiveSecondsAsAStorageFailure)
{
    agent->hold = true;
    auto load = inBackground([&] {
        std::int64_t result = -1;
        bool failed = true;
        const auto fields = CRVNKeychainHelper::loadCredentialsForProfile("work", connection, &result, &failed);
        return std::make_tuple(fields.has_value(), result, failed);
    });
    ASSERT_TRUE(awaited(1));
    // One millisecond short of the limit: 4999 ms + 1 ms = 5 s. The 50 ms wait that follows is
    // real time, which gives a request that ended too early the chance to show it.
    sandbox.clock().advance(4999ms);
    EXPECT_EQ(load.wait_for(50ms), std::future_status::timeout);
    sandbox.clock().advance(1ms);
    // The flag stays false: an agent that is merely slow counts as a storage failure (3), not as a
    // failed connection.
    EXPECT_EQ(load.get(), std::make_tuple(false, std::int64_t{3}, false));
    EXPECT_TRUE(logged("[Keychain/agent] timed out waiting for loadCredsForProfile: reply"));
    // The late reply lands in cells only the abandoned request still shares.
    agent->credsPayload = fd::Dictionary{{"username", "alice"}};
    // By now the background lambda has returned and its `result` and `failed` are gone, so a reply
    // that wrote through pointers to them would corrupt memory.
    agent->release();
    sandbox.clock().settle();
}

TEST_F(AgentRequests, ProfileTextComesBackOnlyWhenNonEmptyAndWithoutError)
{
    bool failed = true;
    agent->body = fd::Data::fromString("client\nremote vpn.example.net\n");
    const auto text = CRVNKeychainHelper::loadProfileBodyForProfile("work", connection, &failed);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->view(), "client\nremote vpn.example.net\n");
    EXPECT_FALSE(failed);

    // The body set above is still in place, so this answer carries both text and an error, and the
    // error wins. The certificate and signature requests decide the other way round.
    agent->error = fd::Error{"corvane.client.app.companiond", 2, "profile empty"};
    EXPECT_EQ(CRVNKeychainHelper::loadProfileBodyForProfile("work", connection, &failed), std::nullopt);
    EXPECT_TRUE(logged("[Keychain/agent] profile body reply error: profile empty"));
    agent->error.reset();
    agent->body = fd::Data();
    EXPECT_EQ(CRVNKeychainHelper::loadProfileBodyForProfile("work", connection, &failed), std::nullopt);

    // The invalid id is refused with the flag false, while the missing connection below sets it to
    // true. This lets a caller tell a bad request from a lost agent.
    EXPECT_EQ(CRVNKeychainHelper::loadProfileBodyForProfile("a..b", connection, &failed), std::nullopt);
    EXPECT_FALSE(failed);
    EXPECT_EQ(CRVNKeychainHelper::loadProfileBodyForProfile("work", nullptr, &failed), std::nullopt);
    EXPECT_TRUE(failed);
    EXPECT_TRUE(logged("[Keychain/agent] profile body: no agent connection"));
    // Three entries for five requests: the success, the error and the empty body. The refused id
    // and the missing connection sent nothing.
    EXPECT_EQ(agent->calls(), (std::vector<std::string>{"body work", "body work", "body work"}));
}

TEST_F(AgentRequests, CertificateAndSignatureRequestsFollowTheTextTable)
{
    using Request = std::function<std::optional<std::string>(const CRVNKeychainHelper::Connection&, bool*, std::string*)>;
    // The lambdas in the rows bring functions with different argument lists to one signature, so
    // the loop can run the same checks on each.
    struct Row {
        const char* name;
        Request request;
        // The text ScriptedAgent records for this request. Comparing it proves that key, data,
        // algorithm and hash arrive in the right positions.
        const char* call;
        const char* timeoutText;
        const char* emptyText;
    };
    const Row rows[] = {
        {"token cert", [](auto& c, bool* f, std::string* e) { return CRVNKeychainHelper::tokenCertForKeyid("k1", c, f, e); },
         "certToken k1", "token cert: agent timeout", "token cert: not found"},
        {"keychain cert",
         [](auto& c, bool* f, std::string* e) { return CRVNKeychainHelper::keychainCertForAlias("a1", c, f, e); },
         "certKeychain a1", "keychain cert: agent timeout", "keychain cert: not found"},
        {"token sign",
         [](auto& c, bool* f, std::string* e) {
             return CRVNKeychainHelper::signTokenForKeyid("k1", "ZGF0YQ==", "RSA-PSS", "SHA256", c, f, e);
         },
         "signToken k1 ZGF0YQ== RSA-PSS SHA256", "token sign: agent timeout", "token sign: failed"},
        {"keychain sign",
         [](auto& c, bool* f, std::string* e) {
             return CRVNKeychainHelper::keychainSignForAlias("a1", "ZGF0YQ==", "ECDSA", "SHA384", c, f, e);
         },
         "signKeychain a1 ZGF0YQ== ECDSA SHA384", "keychain sign: agent timeout", "keychain sign: failed"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        bool failed = true;
        // `error` is carried through the whole iteration, so the order of the steps matters: the
        // check that success leaves it alone must come before the first failing request overwrites
        // it.
        std::string error = "untouched";
        // An answer wins over an error that came with it, and no error text is written.
        agent->text = "ANSWER";
        agent->error = fd::Error{"d", -1, "came along"};
        EXPECT_EQ(row.request(connection, &failed, &error), "ANSWER");
        EXPECT_EQ(error, "untouched");
        EXPECT_FALSE(failed);
        EXPECT_EQ(agent->calls().back(), row.call);
        // Nothing: the agent's error, else the table's text.
        agent->text.reset();
        // Only the text was reset. The error from the previous step is still scripted, so it now
        // becomes the caller's error text.
        EXPECT_EQ(row.request(connection, &failed, &error), std::nullopt);
        EXPECT_EQ(error, "came along");
        agent->error.reset();
        EXPECT_EQ(row.request(connection, &failed, &error), std::nullopt);
        EXPECT_EQ(error, row.emptyText);
        // No connection.
        EXPECT_EQ(row.request(nullptr, &failed, &error), std::nullopt);
        EXPECT_EQ(error, "no agent connection");
        // The earlier success left the flag false, so this value can only come from a later
        // request.
        EXPECT_TRUE(failed);
        EXPECT_EQ(row.request(nullptr, nullptr, nullptr), std::nullopt);
    }
}

TEST_F(AgentRequests, ATokenSignatureMayTakeTwoMinutesAKeychainSignatureThirtySeconds)
{
    agent->hold = true;
    agent->text = "SIG";
    auto token = inBackground([&] {
        std::string error;
        bool failed = true;
        return std::make_tuple(
            CRVNKeychainHelper::signTokenForKeyid("k1", "ZA==", "RSA-PKCS1", "SHA256", connection, &failed, &error),
            error, failed);
    });
    ASSERT_TRUE(awaited(1));
    // 100 s is well past the thirty seconds of a keychain signature but inside the two minutes of
    // a token signature, so the held answer still counts.
    sandbox.clock().advance(100s);
    agent->release();
    EXPECT_EQ(token.get(), std::make_tuple(std::optional<std::string>("SIG"), std::string(), false));

    auto keychain = inBackground([&] {
        std::string error;
        bool failed = true;
        return std::make_tuple(
            CRVNKeychainHelper::keychainSignForAlias("a1", "ZA==", "RSA-PKCS1", "SHA256", connection, &failed, &error),
            error, failed);
    });
    ASSERT_TRUE(awaited(2));
    // The keychain request took its deadline with the clock already 100 s on, so it ends at 130 s.
    // Advancing by 40 s reaches 140 s and passes it.
    sandbox.clock().advance(40s);
    EXPECT_EQ(keychain.get(),
              std::make_tuple(std::optional<std::string>(), std::string("keychain sign: agent timeout"), false));
    // The token answer has already left the queue, so this runs the late keychain one, whose
    // caller has given up.
    agent->release();
    sandbox.clock().settle();
}

TEST_F(AgentRequests, AnAgentThatGoesAwayMidRequestSetsTheConnectionFailedFlag)
{
    agent->hold = true;
    auto cert = inBackground([&] {
        std::string error;
        // Starts as false, unlike in the other tests, because here the request is expected to set
        // it.
        bool failed = false;
        const auto pem = CRVNKeychainHelper::tokenCertForKeyid("k1", connection, &failed, &error);
        return std::make_tuple(pem.has_value(), failed, error.empty());
    });
    // called() is enough here, since the clock never moves: the dropped connection ends the
    // request, not a deadline.
    ASSERT_TRUE(called(1));
    dropAgentSide();
    // No certificate, the flag set, and an error text that is not empty.
    EXPECT_EQ(cert.get(), std::make_tuple(false, true, false));

    auto body = inBackground([&] {
        bool failed = false;
        const auto text = CRVNKeychainHelper::loadProfileBodyForProfile("work", connection, &failed);
        return std::make_pair(text.has_value(), failed);
    });
    // The same client connection object is used after the drop. Reaching the agent a second time
    // shows that one lost connection does not spoil later requests.
    ASSERT_TRUE(called(2));
    dropAgentSide();
    EXPECT_EQ(body.get(), std::make_pair(false, true));
    EXPECT_TRUE(logged("[Keychain/agent] profile body proxy error: "));
}

TEST_F(AgentRequests, TheFiveNoticesReachTheAgentOrAreLoggedWithoutALink)
{
    const auto& log = platform::log::Logger::get("corvane.connect", "ne.test");
    // A source that returns null stands for an extension with no agent link. The notices must then
    // only log, which the empty call list below confirms.
    AgentNotifier::setConnectionSource([] { return std::shared_ptr<xpc::Connection>(); });
    AgentNotifier::notifyConnectedWithServer("vpn.example.net", log);
    AgentNotifier::notifyConnectionEndedWithLog(log);
    AgentNotifier::notifyDisconnectedWithLog(log);
    AgentNotifier::notifyConnectionFailed("AUTH_FAILED", "bad password", log);
    AgentNotifier::notifyCaptivePortal("http://portal.example/", log);
    for (const char* line : {"[Event] connected but no user-agent link \xe2\x80\x94 no banner",
                             "[Event] disconnected but no user-agent link \xe2\x80\x94 no banner",
                             "[Event] terminal failure but no user-agent link \xe2\x80\x94 no banner (surfaces on next "
                             "app launch)",
                             "[Captive] portal detected but no user-agent link \xe2\x80\x94 cannot notify"})
        EXPECT_TRUE(logged(line)) << line;
    EXPECT_TRUE(agent->calls().empty());

    AgentNotifier::setConnectionSource([this] { return connection; });
    // Each notice now reaches the agent and is answered with this error, so one round covers both
    // delivery and the logging of a failed reply.
    agent->error = fd::Error{"corvane.client.app.companiond", -1, "banners off"};
    AgentNotifier::notifyConnectedWithServer("vpn.example.net", log);
    AgentNotifier::notifyConnectionEndedWithLog(log);
    AgentNotifier::notifyDisconnectedWithLog(log);
    AgentNotifier::notifyConnectionFailed("AUTH_FAILED", "bad password", log);
    AgentNotifier::notifyCaptivePortal("http://portal.example/?a=b c", log);
    // A notice does not hand back a result, so the test waits for all five calls before it
    // compares them. The comparison then also fixes their order and shows that the URL's space and
    // query arrive unchanged.
    ASSERT_TRUE(called(5));
    EXPECT_EQ(agent->calls(), (std::vector<std::string>{"connectionEstablished vpn.example.net", "connectionEnded",
                                                        "connectionDisconnected", "connectionFailed AUTH_FAILED bad password",
                                                        "captivePortal http://portal.example/?a=b c"}));
    EXPECT_TRUE(logged("[Event] terminal failure \xe2\x86\x92 notifying user agent (code=AUTH_FAILED)"));
    EXPECT_TRUE(logged("[Captive] portal detected \xe2\x86\x92 notifying user agent"));
    // The error reply comes back after the agent has recorded the call, so this line may appear
    // later and is polled for, while the two lines above are expected at once.
    EXPECT_TRUE(eventually([&] { return logged("[Captive] captivePortalDetected failed: banners off"); }));
    EXPECT_TRUE(eventually([&] { return logged("[Event] connectionEnded failed: banners off"); }));

    // A link whose agent is gone: the proxy's failure is logged.
    dropAgentSide();
    // Dropping the connections is not enough, because the listener would accept a new one for the
    // next notice. With it gone too, the notice can only end in a proxy error.
    listener->invalidate();
    AgentNotifier::notifyConnectionEndedWithLog(log);
    EXPECT_TRUE(eventually([&] { return logged("[Event] connectionEnded proxy error: "); }));
}

}  // namespace
