// The agent's XPC service in one process: the application's calls through a real connection to the
// service's listener, peers that are refused before their first message, and the replies of each
// method on success and failure.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "agent/core_log_spool.hpp"
#include "agent/notification_presenter.hpp"
#include "agent/user_agent_service.hpp"
#include "agent_test_support.hpp"
#include "platform/foundation/paths.hpp"
#include "platform/security/keychain.hpp"
#include "platform/xpc/listener.hpp"
#include "shared/agent_errors.hpp"
#include "shared/code_requirement.hpp"

namespace companion {
namespace {

namespace fd = platform::foundation;
using Error = CRVNUserAgentXPC::Error;

// The labels are arbitrary, but must differ: a connection carries one, and the sandbox looks up
// the identity registered under it.
constexpr std::uint32_t kAppLabel = 7;
constexpr std::uint32_t kExtensionLabel = 8;
// The fixture registers no identity under this label, which is what makes such a peer unsigned.
constexpr std::uint32_t kUnsignedLabel = 9;
// Real time, and just an upper bound: it turns a lost reply into a failure instead of a hang.
constexpr auto kDeadline = std::chrono::seconds(20);

// Calls `call` with a reply block and waits for the reply's values.
template <typename... R, typename Call>
std::tuple<R...> await(Call&& call)
{
    // The promise is shared because the reply block must be copyable, and because a reply that
    // comes after the deadline still needs a live promise to write to.
    auto promise = std::make_shared<std::promise<std::tuple<R...>>>();
    auto future = promise->get_future();
    // The reply's arguments become one tuple, so `await<bool, Error>` yields a `std::tuple<bool,
    // Error>` for the caller to unpack. The block may run just once: a second `set_value` would
    // throw.
    call(std::function<void(R...)>([promise](R... values) { promise->set_value(std::make_tuple(std::move(values)...)); }));
    // The helper returns a value, so it cannot use ASSERT. It throws instead, and gtest reports
    // the exception as a failure of the running test.
    if (future.wait_for(kDeadline) != std::future_status::ready)
        throw std::runtime_error("no reply within the deadline");
    return future.get();
}

// Runs the real service behind a real listener inside the test process. Tests take a proxy from
// `dial`, make calls through it, and collect the outcome in one of two ways: `await` for a reply,
// or `awaitCallError` for a call that failed without one.
class UserAgentServiceTest : public ::testing::Test {
protected:
    UserAgentServiceTest()
    {
        const std::string team(crvn_shared::kTeamId);
        // Both identities share the team and differ in the identifier alone, so refusing the
        // extension shows that the team by itself is not enough.
        sandbox.codeSigning().setIdentity(kAppLabel, team, std::string(crvn_shared::kAppIdentifier));
        sandbox.codeSigning().setIdentity(kExtensionLabel, team, std::string(crvn_shared::kExtensionIdentifier));
        // The delegate is set before the listener resumes, so that no connection can arrive while
        // there is nobody to judge it.
        listener->setDelegate(service);
        listener->resume();
    }
    ~UserAgentServiceTest() override
    {
        // The connections' error handlers use this fixture's mutex and error list. Closing them in
        // the destructor's body happens while those members still exist; left to member
        // destruction, the list would go before the connections.
        for (auto& c : clients)
            c->invalidate();
        listener->invalidate();
    }

    // A proxy on a new connection from a process labelled `label`; failed calls land in `errors`.
    std::shared_ptr<CRVNUserAgentXPC> dial(std::uint32_t label = kAppLabel)
    {
        platform::xpc::Connection::Options options;
        options.testSessionLabel = label;
        auto connection = platform::xpc::Connection::create(kAgentServiceName, options);
        connection->setRemoteObjectInterface(platform::xpc::Interface::of<CRVNUserAgentXPC>());
        connection->resume();
        // Kept so that the destructor can close the connection; the caller holds just the proxy.
        clients.push_back(connection);
        return connection->remoteObjectProxyWithErrorHandler<CRVNUserAgentXPC>([this](const fd::Error& e) {
            // The handler may run on another thread than the test, so the list is guarded. All
            // connections of a test share this one list.
            std::lock_guard lock(mutex);
            errors.push_back(e);
            errorArrived.notify_all();
        });
    }

    // Returns the oldest recorded error and leaves it in the list. A test that waits more than
    // once must clear the list in between, or it gets the earlier error again.
    fd::Error awaitCallError()
    {
        std::unique_lock lock(mutex);
        // The predicate is checked before sleeping, so an error that arrived before this call is
        // not missed.
        if (!errorArrived.wait_for(lock, kDeadline, [&] { return !errors.empty(); }))
            throw std::runtime_error("no call error within the deadline");
        return errors.front();
    }

    // Where the service looks for a profile's text. It builds the path without creating the
    // folder, so tests that write there create it first.
    std::filesystem::path profileFile(const std::string& id)
    {
        return *fd::containerURLForSecurityApplicationGroupIdentifier("group.corvane.client.app") / "profiles" / (id + ".crvn");
    }

    // The order of these members matters: the home override and the spool take their paths from
    // the sandbox, and the service takes the presenter and the spool. Destruction runs the other
    // way round, so the sandbox outlives what was built on it.
    platform::testing::Sandbox sandbox;
    test::ScopedHome home{sandbox.home()};
    std::shared_ptr<NotificationPresenter> presenter = NotificationPresenter::create();
    std::shared_ptr<CoreLogSpool> spool = std::make_shared<CoreLogSpool>(sandbox.home() / "log");
    std::shared_ptr<UserAgentService> service = std::make_shared<UserAgentService>(presenter, spool);
    std::shared_ptr<platform::xpc::Listener> listener = platform::xpc::Listener::create(kAgentServiceName);
    std::vector<std::shared_ptr<platform::xpc::Connection>> clients;
    std::mutex mutex;
    std::condition_variable errorArrived;
    std::vector<fd::Error> errors;
};

TEST_F(UserAgentServiceTest, TheApplicationSavesLoadsTestsAndDeletesCredentials)
{
    auto agent = dial();
    // Besides two texts, one of them not pure ASCII, the payload holds a number, to see what
    // becomes of a value that is not text.
    fd::Dictionary payload{{"user", fd::Value("alice")}, {"password", fd::Value("pa55-wörd")}, {"n", fd::Value(3)}};
    auto [saved] = await<Error>([&](auto reply) { agent->saveCredsForProfile("work", fd::Value(payload), reply); });
    EXPECT_FALSE(saved);

    auto [fields, result, loadError] =
        await<fd::Value, std::int64_t, Error>([&](auto reply) { agent->loadCredsForProfile("work", reply); });
    EXPECT_EQ(result, static_cast<std::int64_t>(CredsLoadResult::OK));
    EXPECT_FALSE(loadError);
    // The number `n` is gone: only the text fields were kept, and the save still reported success.
    const fd::Dictionary expected{{"password", fd::Value("pa55-wörd")}, {"user", fd::Value("alice")}};
    EXPECT_EQ(fields, fd::Value(expected));

    auto [found, hasError] = await<bool, Error>([&](auto reply) { agent->hasCredsForProfile("work", reply); });
    EXPECT_TRUE(found);
    EXPECT_FALSE(hasError);
    auto [deleted] = await<Error>([&](auto reply) { agent->deleteCredsForProfile("work", reply); });
    EXPECT_FALSE(deleted);
    auto [empty, emptyResult, emptyError] =
        await<fd::Value, std::int64_t, Error>([&](auto reply) { agent->loadCredsForProfile("work", reply); });
    // A profile with nothing stored is not a failure: the value is null and the result is `Empty`,
    // with no error set.
    EXPECT_TRUE(empty.isNull());
    EXPECT_EQ(emptyResult, static_cast<std::int64_t>(CredsLoadResult::Empty));
    EXPECT_FALSE(emptyError);

    EXPECT_TRUE(sandbox.log().contains("[svc] accepted app connection pid="));
    for (const auto& message : sandbox.log().messages()) {
        // The log may mention the connection but neither the user name nor the password; for the
        // latter its ASCII start is searched.
        EXPECT_EQ(message.find("alice"), std::string::npos) << message;
        EXPECT_EQ(message.find("pa55"), std::string::npos) << message;
    }
}

TEST_F(UserAgentServiceTest, StoreFailuresReachTheCallerAsErrors)
{
    auto agent = dial();
    {
        // Planted directly in the keychain, because the service would not store such a value
        // itself. `[1]` is well-formed JSON but no object, so it cannot be a set of fields.
        // Service and account must match what the agent looks up for profile `bad`.
        platform::security::SecItemQuery item;
        item.service = "corvane.connect.creds";
        item.account = "bad";
        item.valueData = platform::security::secretBytes("[1]");
        ASSERT_EQ(platform::security::SecItemAdd(item, nullptr), 0);
    }
    auto [fields, result, error] =
        await<fd::Value, std::int64_t, Error>([&](auto reply) { agent->loadCredsForProfile("bad", reply); });
    EXPECT_TRUE(fields.isNull());
    EXPECT_EQ(result, static_cast<std::int64_t>(CredsLoadResult::StorageFailure));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 6);
    EXPECT_EQ(error->description, "load: stored entry corrupt");

    // The lambda keeps the result and the error and drops the value, which does not matter for
    // this case.
    auto [dotResult, dotError] = [&] {
        auto [f, r, e] = await<fd::Value, std::int64_t, Error>([&](auto reply) { agent->loadCredsForProfile(".a", reply); });
        return std::make_pair(r, e);
    }();
    EXPECT_EQ(dotResult, static_cast<std::int64_t>(CredsLoadResult::StorageFailure));
    EXPECT_EQ(dotError->description, "load: invalid profile id");

    // From here on the keychain stays locked for the rest of the test.
    sandbox.keychain().setLocked(true);
    auto [found, hasError] = await<bool, Error>([&](auto reply) { agent->hasCredsForProfile("bad", reply); });
    // A locked keychain also answers `false`, so a caller has to look at the error before it takes
    // this for a missing profile.
    EXPECT_FALSE(found);
    ASSERT_TRUE(hasError);
    EXPECT_EQ(hasError->code, 2);
    EXPECT_EQ(hasError->description, "has: keychain locked");
    auto [saveError] = await<Error>([&](auto reply) { agent->saveCredsForProfile("p", fd::Value("not a dictionary"), reply); });
    // The keychain is still locked, yet the complaint is about the payload: it is checked before
    // the store is touched.
    EXPECT_EQ(saveError->description, "save: invalid payload");
}

TEST_F(UserAgentServiceTest, OtherPeersAreRefusedBeforeTheirFirstMessage)
{
    for (const auto label : {kExtensionLabel, kUnsignedLabel}) {
        SCOPED_TRACE(label);
        {
            // Without this the second pass would return at once with the first peer's error and
            // prove nothing about its own.
            std::lock_guard lock(mutex);
            errors.clear();
        }
        auto agent = dial(label);
        // A reply block that runs at all is a failure here, since the call has to end in the
        // connection's error handler.
        agent->saveCredsForProfile("work", fd::Value(fd::Dictionary{{"user", fd::Value("x")}}),
                                   [](Error) { ADD_FAILURE() << "a refused peer got a reply"; });
        awaitCallError();
    }
    // The refused saves left nothing in the keychain, so they did not take effect before the peers
    // were turned away.
    EXPECT_EQ(sandbox.keychain().itemCount(), 0u);
    EXPECT_TRUE(sandbox.log().contains("SecCodeCheckValidity failed, OSStatus -67050"));
    EXPECT_TRUE(sandbox.log().contains("SecCodeCheckValidity failed, OSStatus -67062"));
    EXPECT_TRUE(sandbox.log().contains("[peer] reject pid="));
}

TEST_F(UserAgentServiceTest, ProfileTextIsReadWholeWithinItsCap)
{
    auto agent = dial();
    // The name `x` is a throwaway: just the folder of the resulting path is used.
    const auto folder = profileFile("x").parent_path();
    std::filesystem::create_directories(folder);
    test::writeFile(profileFile("empty"), "");
    // Exactly the cap, then one byte more: the first must be delivered whole and the second
    // refused, not cut short.
    test::writeFile(profileFile("max"), std::string(kMaxProfileBody, 'p'));
    test::writeFile(profileFile("over"), std::string(kMaxProfileBody + 1, 'p'));
    test::writeFile(profileFile("one"), "x");
    // A FIFO that nobody writes to, and below it a folder with a profile's name: both exist under
    // the right path, but neither is a regular file.
    ASSERT_EQ(::mkfifo(profileFile("fifo").c_str(), 0600), 0);
    std::filesystem::create_directories(profileFile("dir"));

    // One row for each kind of profile. An error and a logged reason are separate columns because
    // they do not always go together: `.a` is answered with an error, but its name is rejected
    // before anything is read, so no read failure is logged.
    const struct {
        const char* id;
        std::size_t size;          // of the text replied
        const char* domain;        // of the error; null: none
        std::int64_t code;
        const char* why;  // the reason logged; null: nothing read failed
    } cases[] = {
        {"one", 1, nullptr, 0, nullptr},
        {"max", kMaxProfileBody, nullptr, 0, nullptr},
        {"empty", 0, kAgentErrorDomain, 2, "the file is empty"},
        {"over", 0, kAgentErrorDomain, 2, "larger than 20971520 bytes"},
        {"fifo", 0, kAgentErrorDomain, 2, "not a regular file"},
        {"dir", 0, kAgentErrorDomain, 2, "not a regular file"},
        {"missing", 0, "NSPOSIXErrorDomain", ENOENT, "No such file or directory"},
        {".a", 0, kAgentErrorDomain, 1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // Cleared for each case, so that a reason logged for an earlier profile cannot satisfy
        // this one.
        sandbox.log().clear();
        auto [text, error] = await<fd::Data, Error>([&](auto reply) { agent->loadProfileBodyForProfile(c.id, reply); });
        EXPECT_EQ(text.size(), c.size);
        // Settles whether there should be an error before the fields are compared, and stops the
        // test if that is already wrong.
        ASSERT_EQ(error.has_value(), c.domain != nullptr);
        if (error) {
            EXPECT_EQ(error->domain, c.domain);
            EXPECT_EQ(error->code, c.code);
        }
        // Checked in both directions: a failed read must be logged, and a successful one or a
        // rejected name must not be.
        EXPECT_EQ(sandbox.log().contains("profile body read failed"), c.why != nullptr);
        if (c.why)
            EXPECT_TRUE(sandbox.log().contains(std::string("[svc] profile body read failed: ") + c.why + " (profile " +
                                               c.id + ")"))
                << testing::PrintToString(sandbox.log().messages());
    }
}

TEST_F(UserAgentServiceTest, ServiceStateIsWrittenAsGivenAndRemovedByEmptyText)
{
    auto agent = dial();
    const auto file = sandbox.home() / "Library/Application Support/Corvane Connect/service_state.json";
    // Empty text means removal. With no file there yet, it succeeds and does not create one.
    auto [none] = await<Error>([&](auto reply) { agent->persistLastEventJSON("", reply); });
    EXPECT_FALSE(none);
    EXPECT_FALSE(std::filesystem::exists(file));

    // Deliberately not JSON: the service stores the text as it comes, without parsing it.
    auto [written] = await<Error>([&](auto reply) { agent->persistLastEventJSON("not json {", reply); });
    EXPECT_FALSE(written);
    EXPECT_EQ(test::readFile(file), "not json {");

    auto [removed] = await<Error>([&](auto reply) { agent->persistLastEventJSON("", reply); });
    EXPECT_FALSE(removed);
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(UserAgentServiceTest, IdentityRequestsAnswerPemSignaturesOrMinusOne)
{
    test::placeTokenIdentities(sandbox);
    auto agent = dial();
    // No identity has the key id `00`. A failed lookup gives an empty value plus an error with
    // code -1, so callers can tell from either one.
    auto [pem, pemError] = await<std::optional<std::string>, Error>([&](auto reply) { agent->getCertToken("00", reply); });
    EXPECT_FALSE(pem);
    EXPECT_EQ(pemError->code, -1);
    EXPECT_EQ(pemError->description, "token cert not found");
    auto [kpem, kpemError] =
        await<std::optional<std::string>, Error>([&](auto reply) { agent->getCertSystemStorage("00", reply); });
    // The code does not say which store was searched; the text does, `keychain` here and `token`
    // above.
    EXPECT_EQ(kpemError->description, "keychain cert not found");

    auto [signature, signError] = await<std::optional<std::string>, Error>(
        [&](auto reply) { agent->signWithToken("00", "YWJj", "ECDSA", "SHA256", reply); });
    EXPECT_FALSE(signature);
    EXPECT_EQ(signError->code, -1);
    // Signing has its own wording, `identity` instead of `cert`, because it needs the private key
    // and not just the certificate.
    EXPECT_EQ(signError->description, "token identity not found");
    // The request is logged with its key id and algorithm although no signature came of it.
    EXPECT_TRUE(sandbox.log().contains("[svc] tokenSign keyid=00 algo=ECDSA/SHA256"));
}

// Sends one call of each kind, several with empty arguments, and checks that each is answered.
// Apart from launching the application, which fails here, the calls report success.
TEST_F(UserAgentServiceTest, NotificationAndLogCallsAnswerAtOnce)
{
    auto agent = dial();
    EXPECT_FALSE(std::get<0>(await<Error>([&](auto r) { agent->captivePortalDetected("http://portal", r); })));
    EXPECT_FALSE(std::get<0>(await<Error>([&](auto r) { agent->connectionEstablished("", r); })));
    EXPECT_FALSE(std::get<0>(await<Error>([&](auto r) { agent->connectionEndedWithReply(r); })));
    EXPECT_FALSE(std::get<0>(await<Error>([&](auto r) { agent->connectionDisconnectedWithReply(r); })));
    EXPECT_FALSE(std::get<0>(await<Error>([&](auto r) { agent->connectionFailed("", "m", r); })));
    EXPECT_FALSE(std::get<0>(await<Error>([&](auto r) { agent->presentNotification("", "t", "b", "open", "", true, r); })));
    // Lines are expected as an array. A dictionary is still answered with `true`, so this reply
    // does not tell the caller that anything was written.
    EXPECT_TRUE(std::get<0>(await<bool, Error>([&](auto r) { agent->appendCoreLogLines(fd::Value(fd::Dictionary{}), r); })));
    EXPECT_FALSE(std::get<0>(await<Error>([&](auto r) { agent->setCoreLogPaused(true, r); })));
    EXPECT_FALSE(std::get<0>(await<Error>([&](auto r) { agent->clearCoreLogWithReply(r); })));
    auto [launch] = await<Error>([&](auto r) { agent->launchAppWithReply(r); });
    ASSERT_TRUE(launch);
    // A failed launch carries a domain of its own, which keeps it apart from the agent's other
    // errors.
    EXPECT_EQ(launch->domain, "corvane.client.app.companiond.launch");
    EXPECT_TRUE(sandbox.log().contains("[svc] captivePortalDetected from sysext (url=present)"));
    EXPECT_TRUE(sandbox.log().contains("[svc] connectionEstablished from sysext (server=none)"));
    EXPECT_TRUE(sandbox.log().contains("[svc] connectionFailed from sysext (code=(none))"));
    EXPECT_TRUE(sandbox.log().contains("[svc] presentNotification from app (id=(none) action=open suppress=YES)"));
    EXPECT_FALSE(sandbox.log().contains("http://portal"));

    // The calls reached the presenter and the spool: a dictionary of lines wrote nothing, and the
    // pause took effect.
    spool->drain();
    // Checked after the drain, since a write still queued would otherwise make the file's absence
    // meaningless.
    EXPECT_FALSE(std::filesystem::exists(spool->folder() / "crvn.log"));
    EXPECT_TRUE(spool->isPaused());
    EXPECT_TRUE(sandbox.log().contains("[notify] presentCaptivePortal requested (url=present)"));
}

}  // namespace
}  // namespace companion
