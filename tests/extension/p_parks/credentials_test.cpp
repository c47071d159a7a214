// ParkedAwaitingCredentials against the test server: which starts and refusals ask the application,
// with which reason, and how the credential retry connects, answers a dynamic challenge and carries a
// private key's password.
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>

#include "tests/extension/p_parks/parks_support.hpp"

namespace p_parks {
namespace {

using namespace std::chrono_literals;
using provider_test::eventually;

constexpr const char* kUser = "ann";
constexpr const char* kPassword = "peer-password-secret";
constexpr const char* kKeyPassword = "testpass";  // of the test PKI's encrypted client key

class CredentialsTest : public ParksFixture {
protected:
    CredentialsTest() { secrets.insert(secrets.end(), {kPassword, kKeyPassword}); }

    // The test server checking the user name and password with `authenticate` (null: ann and the
    // password); returns its port.
    unsigned short startServer(std::function<std::optional<std::string>(const std::string&, const std::string&)> authenticate = {})
    {
        corvane::peer::PeerHooks hooks;
        hooks.authenticate = [this, authenticate](const std::string& user, const std::string& password) {
            {
                std::lock_guard lock(authMutex);
                auths.emplace_back(user, password);
            }
            if (authenticate)
                return authenticate(user, password);
            return user == kUser && password == kPassword ? std::nullopt
                                                          : std::optional<std::string>("AUTH_FAILED,bad password");
        };
        peer.emplace(corvane::peer::PeerOptions{}, hooks);
        return peer->start();
    }
    std::vector<std::pair<std::string, std::string>> authAttempts()
    {
        std::lock_guard lock(authMutex);
        return auths;
    }
    static fd::Dictionary userAndPassword()
    {
        return fd::Dictionary{{"crvn_username", kUser}, {"crvn_password", kPassword}};
    }
    std::optional<std::int64_t> lastRequest() const
    {
        const auto reasons = requestReasons();
        return reasons.empty() ? std::nullopt : std::optional<std::int64_t>(reasons.back());
    }
    bool parkedAsking(const SystemTunnelProvider& p, std::int64_t reason)
    {
        return eventually([&] { return Access::awaitingCredentials(p) && lastRequest() == reason; });
    }

    std::mutex authMutex;
    std::vector<std::pair<std::string, std::string>> auths;
};

TEST_F(CredentialsTest, StartsMissingWhatTheProfileNeedsAskTheApplication)
{
    connectApp();
    struct Case {
        const char* name;
        std::string profile;
        fd::Dictionary options;
        std::int64_t reason;
        const char* parkReason;
    };
    const Case cases[] = {
        {"no password", passwordProfile(), {}, 0, "CREDS_REQUIRED"},
        {"static challenge unanswered", profileText(9, "auth-user-pass\nstatic-challenge \"Enter PIN\" 1\n"),
         userAndPassword(), 2, "CREDS_REQUIRED"},
        {"encrypted key", profileText(9, "", "pki/client-enc.key"), {}, 4, "PKP_REQUIRED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = start(configuration(""), bodyOptions(c.profile, c.options));
        ASSERT_TRUE(parkedAsking(*p, c.reason));
        EXPECT_EQ(Access::parkReason(*p), c.parkReason);
        EXPECT_FALSE(Access::hasCore(*p));
        EXPECT_TRUE(p->reasserting());
        sandbox.host().stop();
    }
}

TEST_F(CredentialsTest, ProvidedCredentialsConnectAndCompleteTheStartOnce)
{
    const auto port = startServer();
    connectApp();
    auto p = start(configuration(""), bodyOptions(passwordProfile(port)));
    ASSERT_TRUE(parkedAsking(*p, 0));

    CRVNProvideCredsCommand creds;
    creds.username = kUser;
    creds.password = kPassword;
    EXPECT_TRUE(succeeded(provideCredentials(creds)));
    ASSERT_TRUE(completes(*p));
    EXPECT_FALSE(completion(*p)->error);
    EXPECT_FALSE(Access::awaitingCredentials(*p));
    EXPECT_FALSE(p->reasserting());
    drainMainQueue();  // (a running connect never settles)
    std::size_t records = 0;
    for (const auto& r : sandbox.host().starts())
        records += r.provider == p.get() ? 1 : 0;
    EXPECT_EQ(records, 1u);
    EXPECT_EQ(authAttempts(), (std::vector<std::pair<std::string, std::string>>{{kUser, kPassword}}));
}

TEST_F(CredentialsTest, RefusedAuthenticationAsksOnlyWhenNewCredentialsCanHelp)
{
    struct Case {
        const char* name;
        bool passwordProfile;    // else the client certificate alone (autologin)
        const char* refusal;
        bool refuseFirstAttempt;  // else only after a first connected session, on a reconnect
        std::optional<std::int64_t> reason;
    };
    const Case cases[] = {
        {"password given at the start", true, "AUTH_FAILED,bad password", true, std::nullopt},
        {"refused reconnect after connecting", true, "AUTH_FAILED,bad password", false, 1},
        {"refused autologin profile", false, "AUTH_FAILED,not allowed", true, 0},
        {"revoked", false, "AUTH_FAILED,REVOKED", true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> attempts{0};
        const auto port = startServer([&](const std::string&, const std::string&) -> std::optional<std::string> {
            if (attempts.fetch_add(1) == 0 && !c.refuseFirstAttempt)
                return std::nullopt;
            return c.refusal;
        });
        const auto profile = c.passwordProfile ? passwordProfile(port) : profileText(port, "");
        auto p = start(configuration(""), bodyOptions(profile, c.passwordProfile ? userAndPassword() : fd::Dictionary{}));
        // The application connects once this case's provider is the current one: the previous case's
        // provider, still stopping on a loaded machine, must not replay its own request to it.
        app = std::make_shared<provider_test::RecordingApp>();
        connectApp();
        if (!c.refuseFirstAttempt) {
            ASSERT_TRUE(completes(*p));
            EXPECT_FALSE(completion(*p)->error);
            EXPECT_TRUE(succeeded(command([](CRVNCommandProtocol& a, auto r) { a.reconnectWithCommand(std::make_shared<CRVNReconnectCommand>(), r); })));
        }
        if (c.reason) {
            ASSERT_TRUE(parkedAsking(*p, *c.reason));
            EXPECT_FALSE(cancelled(*p));
            // A start still pending is held for the user, as the system is told; a reconnect is not.
            EXPECT_TRUE(eventually([&] { return sandbox.host().status().parked == c.refuseFirstAttempt; }));
        } else {
            ASSERT_TRUE(eventually([&] { return cancelled(*p); }));
            EXPECT_FALSE(lastRequest());
            EXPECT_FALSE(Access::awaitingCredentials(*p));
            // The system is told why: the error event the session ended on.
            const auto cancels = sandbox.host().cancels();
            ASSERT_TRUE(cancels.back().error);
            EXPECT_EQ(cancels.back().error->code, kProviderErrorSessionFailed);
            EXPECT_TRUE(cancels.back().error->description.starts_with("AUTH_FAILED")) << cancels.back().error->description;
            EXPECT_EQ(sandbox.host().status().lastError, cancels.back().error->description);
        }
        sandbox.host().stop();
        peer.reset();
    }
}

TEST_F(CredentialsTest, ResponseToADynamicChallengeUsesTheCookieFor60Seconds)
{
    // The challenge's state "c3RhdGU=" and user "ann" (Base64 "YW5u").
    const std::string cookie = "CRV1:R,E:c3RhdGU=:YW5u:Enter the code";
    secrets.insert(secrets.end(), {"c3RhdGU=", "424242"});
    for (const auto delay : {59s, 61s}) {
        SCOPED_TRACE(delay.count());
        const auto port = startServer([&](const std::string&, const std::string& password) -> std::optional<std::string> {
            if (password.starts_with("CRV1::"))
                return std::nullopt;
            return "AUTH_FAILED," + cookie;
        });
        app = std::make_shared<provider_test::RecordingApp>();
        connectApp();
        auto p = start(configuration(""), bodyOptions(passwordProfile(port), userAndPassword()));
        ASSERT_TRUE(eventually([&] { return Access::awaitingCredentials(*p); }));
        // The application got the cookie to show the challenge.
        ASSERT_TRUE(eventually([&] {
            for (const auto& e : app->events())
                if (e->challenge && e->challenge->cookie == cookie)
                    return true;
            return false;
        }));

        sandbox.clock().advance(delay);
        CRVNProvideCredsCommand answer;
        answer.response = "424242";
        EXPECT_TRUE(succeeded(provideCredentials(answer)));
        ASSERT_TRUE(eventually([&] { return authAttempts().size() >= 2; }));
        const auto [user, password] = authAttempts()[1];
        EXPECT_EQ(user, kUser);
        if (delay < 60s) {
            EXPECT_EQ(password, "CRV1::c3RhdGU=::424242");
            ASSERT_TRUE(completes(*p));
            EXPECT_FALSE(completion(*p)->error);
        } else {
            // The cookie has gone: the session's password is sent without the challenge's answer.
            EXPECT_FALSE(password.starts_with("CRV1::"));
        }
        sandbox.host().stop();
        peer.reset();
        std::lock_guard lock(authMutex);
        auths.clear();
    }
}

TEST_F(CredentialsTest, KeyPasswordGivenOnceServesLaterRetries)
{
    const auto port = startServer();
    connectApp();
    auto p = start(configuration(""), bodyOptions(profileText(port, "auth-user-pass\n", "pki/client-enc.key"), userAndPassword()));
    ASSERT_TRUE(parkedAsking(*p, 4));

    CRVNProvideCredsCommand withKey;
    withKey.privateKeyPassword = kKeyPassword;
    EXPECT_TRUE(succeeded(provideCredentials(withKey)));
    ASSERT_TRUE(completes(*p));
    EXPECT_FALSE(completion(*p)->error);
    EXPECT_EQ(Access::retryKeyPassword(*p), kKeyPassword);

    // A later retry without it evaluates with the kept one instead of asking again.
    const auto asked = requestReasons().size();
    EXPECT_TRUE(succeeded(provideCredentials(CRVNProvideCredsCommand{})));
    drainMainQueue();
    EXPECT_FALSE(Access::awaitingCredentials(*p));
    EXPECT_EQ(requestReasons().size(), asked);
}

// Once a connect's return has ended the session, a retry is refused: it would otherwise be answered
// with success and start a connect that the cancel already on its way ends.
TEST_F(CredentialsTest, RetryAfterAConnectsReturnEndedTheSessionIsRefused)
{
    const auto port = startServer([](const std::string&, const std::string&) {
        return std::optional<std::string>("AUTH_FAILED,bad password");
    });
    connectApp();
    auto p = start(configuration(""), bodyOptions(passwordProfile(port), userAndPassword()));
    // The host's stop of the cancelled tunnel waits, so the retry comes between the cancel and the stop.
    std::promise<void> release;
    struct Release {
        std::promise<void>& promise;
        ~Release() { promise.set_value(); }
    } releaseAtEnd{release};
    sandbox.host().hostQueue()->async([released = release.get_future().share()] { released.wait(); });
    ASSERT_TRUE(eventually([&] { return cancelled(*p); }));

    CRVNProvideCredsCommand creds;
    creds.username = kUser;
    creds.password = kPassword;
    EXPECT_EQ(failure(provideCredentials(creds)), "tunnel stopped");
    EXPECT_FALSE(Access::hasCore(*p));
    EXPECT_EQ(authAttempts().size(), 1u);
}

TEST_F(CredentialsTest, RetryWhoseConfigurationDoesNotEvaluateRepliesThenCancels)
{
    // Waiting for the agent, the start has not yet kept the options a retry is built from.
    auto p = start(configuration("p1"));
    ASSERT_TRUE(eventually([&] { return Access::endpointPending(*p); }));
    CRVNProvideCredsCommand creds;
    creds.username = kUser;
    creds.password = kPassword;
    EXPECT_EQ(failure(provideCredentials(creds)), "config eval failed");
    EXPECT_TRUE(eventually([&] { return cancelled(*p); }));
    EXPECT_FALSE(Access::hasCore(*p));
    const auto cancels = sandbox.host().cancels();
    EXPECT_FALSE(cancels.back().error);
    // The system is told why.
    EXPECT_TRUE(sandbox.host().status().lastError.value_or("").starts_with("ERR_"));
}

}  // namespace
}  // namespace p_parks
