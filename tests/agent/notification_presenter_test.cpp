// Banners and the application's launch, on the sandbox's desktop recorders and the manual clock:
// every banner of the table, the races between a banner and its withdrawal, the frontmost
// application, permission, the application's own banners, clicks, and which banners a recorded
// service state withdraws.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "agent/app_launcher.hpp"
#include "agent/notification_presenter.hpp"
#include "agent/service_state.hpp"
#include "agent/user_agent_service.hpp"
#include "agent_test_support.hpp"
#include "platform/foundation/workspace.hpp"
#include "shared/agent_errors.hpp"
#include "shared/code_requirement.hpp"

namespace companion {
namespace {

namespace fd = platform::foundation;
using std::chrono::milliseconds;
// The longest wait, in real time, for a log line written on another queue. The manual clock has no
// part in it, and a passing test goes on as soon as the line appears.
constexpr milliseconds kLogWait{10000};

// The user info of banners whose click should open the application, shared by the tests that
// compare it.
const fd::Dictionary kLaunchApp{{"launchApp", fd::Value(true)}};

// Keeps the main queue busy for its lifetime, so that calls made meanwhile are only queued, as when
// the agent's main thread is occupied: without it a loaded machine may run a banner's whole
// preparation before the test's next call, and the race under test never happens.
class MainQueueHold {
public:
    // The block parks the main queue on the future, while the constructor itself returns at once.
    // The future is shared because a plain one can only be moved, and a block kept in a copyable
    // function object must be copyable. Nothing may wait for the main queue while this object
    // lives: settle() would block forever, since only the destructor releases the queue.
    MainQueueHold()
    {
        platform::dispatch::mainQueue()->async([held = release_.get_future().share()] { held.wait(); });
    }
    // Releases the queue but does not wait for the calls that piled up behind it, so tests call
    // settle() after the scope ends.
    ~MainQueueHold() { release_.set_value(); }
    MainQueueHold(const MainQueueHold&) = delete;
    MainQueueHold& operator=(const MainQueueHold&) = delete;

private:
    std::promise<void> release_;
};

// The presenter is made last, once the sandbox and the home taken from it are in place, and it is
// destroyed first, before either of them.
class PresenterTest : public ::testing::Test {
protected:
    // Lets the queued work run: the main queue's hop first (the manual clock does not see the
    // sandbox's main queue as busy), then the queues behind it.
    void settle()
    {
        // The second round reaches work that the queues behind the main queue put back on it
        // during the first.
        for (int i = 0; i < 2; ++i) {
            platform::dispatch::mainQueue()->sync([] {});
            sandbox.clock().settle();
        }
    }
    // The requests of all banners shown so far, in order. The recorder is a history: a banner
    // withdrawn after it was shown stays in this list, so tests look for growth or for the full
    // sequence, never for a banner to disappear from it.
    std::vector<fd::NotificationRequest> shown()
    {
        std::vector<fd::NotificationRequest> requests;
        for (const auto& n : sandbox.banners().shown())
            requests.push_back(n.request);
        return requests;
    }
    std::vector<std::string> shownIds()
    {
        std::vector<std::string> ids;
        for (const auto& r : shown())
            ids.push_back(r.identifier);
        return ids;
    }
    void bringAppToFront()
    {
        // The identifier is what makes this the application in the presenter's eyes; another
        // program in front, as in the permission test, has no effect.
        sandbox.workspace().setFrontmostApplication(fd::RunningApplication{4321, std::string(crvn_shared::kAppIdentifier), {}});
    }
    // A click on the delivered banner `identifier`; returns once the presenter has handled it.
    void click(const std::string& identifier)
    {
        std::promise<void> done;
        // The handler tells when the presenter is done with the click itself. The settle() at the
        // end then lets queued work that the click started run before the caller looks at the
        // recorders.
        fd::UserNotificationCenter::current()->receiveResponse(identifier, fd::kNotificationDefaultActionIdentifier,
                                                               [&] { done.set_value(); });
        ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
        settle();
    }

    platform::testing::Sandbox sandbox;
    test::ScopedHome home{sandbox.home()};
    std::shared_ptr<NotificationPresenter> presenter = NotificationPresenter::create();
};

TEST_F(PresenterTest, TunnelBannersShowWithTheirFixedTexts)
{
    presenter->presentCaptivePortalWithURL("http://portal.example/login");
    presenter->presentConnectionFailureWithCode("AUTH_FAILED", "secret detail");
    // The failure must be shown before it is withdrawn below, or it would be dropped and missing
    // from the list.
    settle();
    // A live failure would hold back the disconnected banner, so it has to be withdrawn first.
    presenter->withdrawConnectionFailure();
    presenter->presentDisconnected();
    presenter->presentConnectedWithServer("vpn.example.com");
    settle();
    // The connected banner waits half a second.
    EXPECT_EQ(shownIds(), (std::vector<std::string>{kCaptivePortalBannerId, kConnectionFailedBannerId, kDisconnectedBannerId}));
    // 499 ms is still too early and one more millisecond completes the half second, so the delay
    // is pinned from both sides.
    sandbox.clock().advance(milliseconds(499));
    settle();
    EXPECT_EQ(shown().size(), 3u);
    sandbox.clock().advance(milliseconds(1));
    settle();

    const auto banners = shown();
    ASSERT_EQ(banners.size(), 4u);
    struct Expected {
        const char* title;
        const char* body;
        fd::Dictionary userInfo;
    } expected[] = {
        {"Captive Portal Detected", "Tap to open the network sign-in page.", {{"url", fd::Value("http://portal.example/login")}}},
        {"Connection Failed", "Corvane Connect could not establish the connection.", kLaunchApp},
        {"Disconnected", "The VPN connection has ended.", kLaunchApp},
        {"Connected", "The VPN connection is established.", kLaunchApp},
    };
    for (std::size_t i = 0; i < banners.size(); ++i) {
        SCOPED_TRACE(banners[i].identifier);
        EXPECT_EQ(banners[i].content.title, expected[i].title);
        EXPECT_EQ(banners[i].content.body, expected[i].body);
        EXPECT_TRUE(banners[i].content.sound);
        // Both dictionaries are wrapped in a Value so that they are compared as values, nested
        // content included.
        EXPECT_EQ(fd::Value(banners[i].content.userInfo), fd::Value(expected[i].userInfo));
    }
    // The code of a failure may be logged, but its message and the server's name are replaced by a
    // placeholder. The checks at the end of this group look for the real texts anywhere in the
    // log.
    EXPECT_TRUE(sandbox.log().contains("[notify] presentConnectionFailure requested (code=AUTH_FAILED message=<private>)"));
    EXPECT_TRUE(sandbox.log().contains("[notify] presentConnected requested (server=<private>)"));
    EXPECT_TRUE(sandbox.log().contains("[notify] scheduling notification request id=corvane.connection-connected (+0.5s settle)"));
    EXPECT_TRUE(sandbox.log().contains("[notify] connected notification scheduled OK"));
    EXPECT_TRUE(sandbox.log().contains("[notify] captive-portal notification posted OK"));
    EXPECT_FALSE(sandbox.log().contains("secret detail"));
    EXPECT_FALSE(sandbox.log().contains("vpn.example.com"));

    // A captive portal without URL has no user info.
    presenter->presentCaptivePortalWithURL("");
    settle();
    EXPECT_TRUE(shown().back().content.userInfo.empty());
}

TEST_F(PresenterTest, AWithdrawalWinsOverABannerStillBeingPrepared)
{
    // Connected, then the end of the connection at once: the banner is never added.
    {
        // Both calls only queue up behind the hold, so the withdrawal is certain to be made before
        // the banner's preparation has begun.
        MainQueueHold busy;
        presenter->presentConnectedWithServer("s");
        presenter->withdrawConnected();
    }
    settle();
    // 600 ms is past the half second, so a banner that had been scheduled after all would have
    // shown by now.
    sandbox.clock().advance(milliseconds(600));
    settle();
    // The drop is decided on the banner queue after the authorization answer: wait for its line.
    EXPECT_TRUE(sandbox.log().waitFor("[notify] connected banner dropped — session ended before it was scheduled", kLogWait));
    EXPECT_TRUE(shown().empty());

    // Connected and scheduled, then ended before it shows: the pending request is removed.
    presenter->presentConnectedWithServer("s");
    // This time the preparation is allowed to finish, so the withdrawal meets a request that is
    // already scheduled and has to remove it. No time passes on the manual clock, so the banner
    // cannot show before that.
    settle();
    presenter->withdrawConnected();
    settle();
    sandbox.clock().advance(milliseconds(600));
    settle();
    EXPECT_TRUE(shown().empty());

    // A failure withdrawn while it was prepared, then the disconnect that follows shows.
    {
        // Each of the two banners is queued together with its own withdrawal, so both are dropped,
        // each with its own log line. The failure has to be withdrawn before the disconnect is
        // presented: a live failure would stop that banner earlier and with another message.
        MainQueueHold busy;
        presenter->presentConnectionFailureWithCode("E", "m");
        presenter->withdrawConnectionFailure();
        presenter->presentDisconnected();
        presenter->withdrawDisconnected();
    }
    settle();
    EXPECT_TRUE(sandbox.log().waitFor("[notify] failure banner dropped — withdrawn while it was being prepared", kLogWait));
    EXPECT_TRUE(sandbox.log().waitFor("[notify] disconnected banner dropped — a new session started meanwhile", kLogWait));
    EXPECT_TRUE(shown().empty());
}

TEST_F(PresenterTest, ALiveFailureBannerHoldsBackTheDisconnectedBanner)
{
    presenter->presentConnectionFailureWithCode("E", "m");
    // There is no settle() before this call on purpose: the failure holds the banner back from the
    // moment it is requested, whether or not it has been shown yet.
    presenter->presentDisconnected();
    settle();
    EXPECT_EQ(shownIds(), std::vector<std::string>{kConnectionFailedBannerId});
    EXPECT_TRUE(sandbox.log().contains("[notify] presentDisconnected: failure banner is live — no banner"));

    presenter->withdrawConnectionFailure();
    presenter->presentDisconnected();
    settle();
    // The failure is still listed because the list is a history. What matters is the second entry,
    // which the same call did not produce while the failure was live.
    EXPECT_EQ(shownIds(), (std::vector<std::string>{kConnectionFailedBannerId, kDisconnectedBannerId}));
}

TEST_F(PresenterTest, NoTunnelBannerWhileTheApplicationIsInFront)
{
    // This has to come before the requests, as it is the state they are checked against.
    bringAppToFront();
    presenter->presentConnectionFailureWithCode("E", "m");
    presenter->presentConnectedWithServer("s");
    // The last argument asks for the banner to be held back while the application is in front. The
    // end of the test passes false for the same banner, and it shows.
    presenter->presentWithID("corvane.app.note", "", "body", "none", "", true);
    settle();
    // The connected banner must not turn up late either, so the clock is moved past its half
    // second before the list is checked.
    sandbox.clock().advance(milliseconds(600));
    settle();
    EXPECT_TRUE(shown().empty());
    for (const char* line : {"[notify] presentConnectionFailure: app is frontmost — no banner",
                             "[notify] presentConnected: app is frontmost — no banner",
                             "[notify] present id=corvane.app.note: app is frontmost — no banner"})
        EXPECT_TRUE(sandbox.log().contains(line)) << line;

    // The failure request still made the failure banner live.
    sandbox.workspace().setFrontmostApplication(std::nullopt);
    // The application is no longer in front, so the only thing left to hold this banner back is
    // the failure, although its own banner was never shown.
    presenter->presentDisconnected();
    settle();
    EXPECT_TRUE(shown().empty());
    EXPECT_TRUE(sandbox.log().contains("[notify] presentDisconnected: failure banner is live — no banner"));
    // An application banner without suppression shows even now.
    bringAppToFront();
    presenter->presentWithID("corvane.app.note", "", "body", "none", "", false);
    settle();
    EXPECT_EQ(shownIds(), std::vector<std::string>{"corvane.app.note"});
}

TEST_F(PresenterTest, PermissionIsAskedOnceWhenTheApplicationFirstComesToTheFront)
{
    // Making a presenter must not ask for permission by itself, and neither must another
    // application coming to the front.
    settle();
    EXPECT_EQ(sandbox.banners().asks(), 0);
    sandbox.workspace().setFrontmostApplication(fd::RunningApplication{1, std::string("other.app"), {}});
    settle();
    EXPECT_EQ(sandbox.banners().asks(), 0);
    bringAppToFront();
    settle();
    EXPECT_EQ(sandbox.banners().asks(), 1);
    EXPECT_TRUE(sandbox.log().contains("[notify] prime: Connect is frontmost — requesting authorization now"));
    EXPECT_TRUE(sandbox.log().contains("[notify] prime: granted=YES error=none"));
    // Coming to the front a second time must pass without a trace: the count below stays at the
    // two lines of the first time, the request and its answer.
    bringAppToFront();
    settle();
    const auto messages = sandbox.log().messages();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(), [](const std::string& m) { return m.find("[notify] prime:") == 0; }), 2);

    // A presenter made while the application is in front primes at once, and finds the answer given.
    auto second = NotificationPresenter::create();
    settle();
    EXPECT_TRUE(sandbox.log().contains("[notify] prime: already determined (status=2) — nothing to ask"));
}

TEST_F(PresenterTest, RefusedPermissionStopsEveryBannerAtTheGate)
{
    // The answer is set before the first request, because that request is the one that asks for
    // permission.
    sandbox.banners().setAnswer(false);
    presenter->presentCaptivePortalWithURL("http://p");
    presenter->presentConnectionFailureWithCode("E", "m");
    presenter->presentWithID("corvane.app.x", "t", "b", "none", "", false);
    settle();
    EXPECT_TRUE(shown().empty());
    const auto messages = sandbox.log().messages();
    // The exact count shows that each of the three requests reached the gate and was stopped there
    // by itself; one refusal does not silence the later ones before they get that far.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "[notify] authorization NOT granted — banner will not be shown"), 3);
    EXPECT_TRUE(sandbox.log().contains("[notify] auth callback: granted=NO error=none"));
    EXPECT_TRUE(sandbox.log().contains("[notify] settings: authStatus=1 alertSetting=1 notifCenter=1 alertStyle=0"));
}

TEST_F(PresenterTest, ApplicationBannersFollowTheirRules)
{
    // userInfo is what a later click will act on, and log is a line the row must produce, or null
    // when none is checked. An action that cannot be used does not cost the banner: it is posted
    // without user info, so a click has nothing to open. An id outside the corvane.app. prefix is
    // rejected, which keeps callers away from the ids of the tunnel banners.
    struct Case {
        const char* id;
        const char* title;
        const char* body;
        const char* action;
        const char* arg;
        bool shown;
        const char* shownTitle;
        fd::Dictionary userInfo;
        const char* log;
    } cases[] = {
        {"corvane.app.a", "Title", "Body", "launchApp", "ignored", true, "Title", kLaunchApp, nullptr},
        {"corvane.app.b", "", "Body", "openURL", "https://example.com", true, "Corvane Connect",
         {{"url", fd::Value("https://example.com")}}, nullptr},
        {"corvane.app.c", "T", "Body", "deepLink", "corvane-connect-notify://x", true, "T",
         {{"deepLinkURL", fd::Value("corvane-connect-notify://x")}}, nullptr},
        {"corvane.app.d", "T", "Body", "none", "x", true, "T", {}, nullptr},
        {"corvane.app.e", "T", "Body", "openURL", "", true, "T", {},
         "[notify] id=corvane.app.e has unusable action openURL — posting informational"},
        {"corvane.app.f", "T", "Body", "", "", true, "T", {},
         "[notify] id=corvane.app.f has unusable action (none) — posting informational"},
        {"corvane.app.g", "T", "", "none", "", false, "", {}, "[notify] present rejected — empty id or body (id=corvane.app.g)"},
        {"", "T", "Body", "none", "", false, "", {}, "[notify] present rejected — empty id or body (id=(none))"},
        {"corvane.connected", "T", "Body", "none", "", false, "", {},
         "[notify] present rejected — id corvane.connected is outside corvane.app."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // The history grows from row to row, so each row is judged by whether it adds exactly one
        // banner or none.
        const std::size_t before = shown().size();
        presenter->presentWithID(c.id, c.title, c.body, c.action, c.arg, false);
        settle();
        if (c.log) {
            EXPECT_TRUE(sandbox.log().contains(c.log));
        }
        if (!c.shown) {
            EXPECT_EQ(shown().size(), before);
            continue;
        }
        // A fatal check, because the code below takes the last element and would otherwise read
        // the banner of an earlier row.
        ASSERT_EQ(shown().size(), before + 1);
        const auto banner = shown().back();
        EXPECT_EQ(banner.identifier, c.id);
        EXPECT_EQ(banner.content.title, c.shownTitle);
        EXPECT_EQ(banner.content.body, c.body);
        EXPECT_EQ(fd::Value(banner.content.userInfo), fd::Value(c.userInfo));
        EXPECT_TRUE(sandbox.log().contains(std::string("[notify] app notification posted OK (id=") + c.id + ")"));
    }
}

TEST_F(PresenterTest, ClicksOpenTheApplicationADeepLinkOrAnHttpPage)
{
    // Clicks that launch the application need an installed bundle to find, and its path is
    // compared with the recorded opens below.
    const auto app = test::makeBundle(sandbox.home() / "Applications", "Corvane Connect.app", std::string(crvn_shared::kAppIdentifier));
    presenter->presentWithID("corvane.app.link", "T", "B", "deepLink", "corvane-connect-notify://open?profile=1", false);
    // The link's scheme is not checked when the banner is posted, only when it is clicked. This
    // banner and the file one therefore show like the others and are refused later.
    presenter->presentWithID("corvane.app.bad-link", "T", "B", "deepLink", "https://example.com", false);
    presenter->presentWithID("corvane.app.http", "T", "B", "openURL", "HTTPS://example.com/x", false);
    presenter->presentWithID("corvane.app.file", "T", "B", "openURL", "file:///etc/passwd", false);
    presenter->presentWithID("corvane.app.plain", "T", "B", "none", "", false);
    presenter->presentConnectionFailureWithCode("E", "m");
    settle();

    click("corvane.app.link");
    EXPECT_TRUE(sandbox.log().contains("[notify] app launched for banner click"));
    click("corvane.app.bad-link");
    EXPECT_TRUE(sandbox.log().contains("[notify] refusing deep link with scheme https"));
    // The scheme is compared without regard to case, and the address is opened exactly as it was
    // given, still in capitals.
    click("corvane.app.http");
    click("corvane.app.file");
    EXPECT_TRUE(sandbox.log().contains("[notify] refusing to open non-http(s) captive URL (scheme=file)"));
    click("corvane.app.plain");
    click(kConnectionFailedBannerId);

    const auto opens = sandbox.workspace().opens();
    // Only the good deep link and the failure banner open the application. The refused link does
    // not fall back to a plain launch, and the banner without an action does nothing.
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[0].applicationURL, app);
    ASSERT_EQ(opens[0].urls.size(), 1u);
    EXPECT_EQ(opens[0].urls[0].absoluteString(), "corvane-connect-notify://open?profile=1");
    EXPECT_EQ(opens[1].applicationURL, app);
    // A plain launch hands over no address, while the deep link above travels with the launch.
    EXPECT_TRUE(opens[1].urls.empty());
    for (const auto& open : opens) {
        EXPECT_EQ(open.configuration.arguments, std::vector<std::string>{"--agent-launch"});
        EXPECT_TRUE(open.configuration.activates);
        EXPECT_FALSE(open.configuration.createsNewApplicationInstance);
        EXPECT_FALSE(open.configuration.addsToRecentItems);
    }
    const auto urls = sandbox.workspace().openedURLs();
    // Of the two page banners only the web address reaches the workspace; the file address was
    // stopped before it.
    ASSERT_EQ(urls.size(), 1u);
    EXPECT_EQ(urls[0].absoluteString(), "HTTPS://example.com/x");
}

TEST_F(PresenterTest, TheLauncherFindsTheInstalledApplicationOrAnswersNotFound)
{
    // Turns the launcher's callback into a plain return value by waiting for it. No error means
    // success, so the checks below that expect false expect a launch that worked.
    const auto launch = [] {
        std::promise<std::optional<fd::Error>> answer;
        AppLauncher::launchWithCompletion([&](std::optional<fd::Error> e) { answer.set_value(std::move(e)); });
        auto future = answer.get_future();
        EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        return future.get();
    };
    // The test program lives in no application bundle, and nothing is installed.
    const auto missing = launch();
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, (fd::Error{kAgentLaunchErrorDomain, -1, "Corvane Connect.app not found"}));
    // Two places are tried in turn: the bundle around the running program, then the installed
    // application. Each leaves its own line when it fails, and only after both does the launcher
    // answer "not found".
    EXPECT_TRUE(sandbox.log().contains("[launch] agent not nested in app bundle ("));
    EXPECT_TRUE(sandbox.log().contains("[launch] cannot locate corvane.client.app — not launching"));

    const auto app = test::makeBundle(sandbox.home() / "Applications", "Corvane Connect.app", std::string(crvn_shared::kAppIdentifier));
    EXPECT_FALSE(launch());
    EXPECT_TRUE(sandbox.log().contains("[launch] opening " + app.string()));
    EXPECT_TRUE(sandbox.log().contains("[launch] app up (pid=1000)"));
    // Running already: activated, not started again.
    EXPECT_FALSE(launch());
    EXPECT_TRUE(sandbox.log().contains("[launch] app up (pid=1000)"));
    // A new process would have been given the next number, so its absence shows that the second
    // launch ended at the running one.
    EXPECT_FALSE(sandbox.log().contains("pid=1001"));

    // The workspace's own failure is passed through unchanged.
    const fd::Error refused{"NSCocoaErrorDomain", 256, "cannot open"};
    // The application is running already, and the launch still goes through the workspace, so a
    // failure there has to reach the caller even now.
    sandbox.workspace().failNextOpen(refused);
    EXPECT_EQ(launch(), refused);
    EXPECT_TRUE(sandbox.log().contains("[launch] failed: cannot open"));
}

TEST(ServiceState, DecidesWhichTunnelBannersAreWithdrawn)
{
    const std::string deep(2000, '[');
    // The three flags stand for the failure, the connected and the disconnected banner, in that
    // order. Text that cannot be read as an object is treated like "Error": the connected banner
    // goes and the failure stays. A readable object with a missing, unknown or non-string state
    // withdraws only the failure. "Connecting" and "Connected" withdraw the failure and the
    // disconnected banner, as a new session makes both outdated.
    struct Case {
        std::string json;
        BannerWithdrawals expected;
    } cases[] = {
        {"", {true, true, false}},
        {deep, {false, true, false}},
        {"not json", {false, true, false}},
        {"[1, 2]", {false, true, false}},
        {R"({"last_connection_state":"Error"})", {false, true, false}},
        {R"({"last_connection_state":"Disconnected"})", {true, true, false}},
        {R"({"last_connection_state":"Connected"})", {true, false, true}},
        {R"({"last_connection_state":"Connecting"})", {true, false, true}},
        {R"({"last_connection_state":"Reasserting"})", {true, false, false}},
        {R"({"last_connection_state":7})", {true, false, false}},
        {R"({"other":"Connected"})", {true, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(withdrawalsForServiceState(c.json), c.expected);
    }
}

TEST_F(PresenterTest, TheServiceWithdrawsBannersAsTheRecordedStateMovesOn)
{
    auto service = std::make_shared<UserAgentService>(presenter, nullptr);
    // Waits for the service's reply and then settles, because the reply alone does not show that
    // the withdrawals queued by the new state have been carried out.
    const auto persist = [&](const std::string& json) {
        std::promise<void> done;
        service->persistLastEventJSON(json, [&](CRVNUserAgentXPC::Error) { done.set_value(); });
        done.get_future().wait();
        settle();
    };
    const auto noReply = [](CRVNUserAgentXPC::Error) {};
    service->connectionDisconnectedWithReply(noReply);
    settle();
    EXPECT_EQ(shownIds(), std::vector<std::string>{kDisconnectedBannerId});
    // Connecting again withdraws the disconnected banner.
    persist(R"({"last_connection_state":"Connecting"})");
    // The history still holds the withdrawn banner, so this only shows that no new one was added.
    // Whether it was withdrawn can be seen only in the list of delivered notifications asked for
    // next.
    EXPECT_TRUE(sandbox.banners().shown().size() == 1);
    std::promise<std::vector<fd::UserNotification>> delivered;
    fd::UserNotificationCenter::current()->getDeliveredNotificationsWithCompletionHandler(
        [&](std::vector<fd::UserNotification> n) { delivered.set_value(std::move(n)); });
    EXPECT_TRUE(delivered.get_future().get().empty());

    // A failure stays live (and holds back the disconnected banner) until a state withdraws it.
    service->connectionFailed("E", "m", noReply);
    settle();
    // "Error" is the state that belongs to the failure, so recording it must leave that banner
    // live.
    persist(R"({"last_connection_state":"Error"})");
    service->connectionDisconnectedWithReply(noReply);
    settle();
    // Still two, the first disconnect and the failure: the second disconnect was held back.
    EXPECT_EQ(shown().size(), 2u);
    persist("");
    // The state recorded just before has withdrawn the failure, so the call that was held back a
    // moment ago now adds the third banner.
    service->connectionDisconnectedWithReply(noReply);
    settle();
    EXPECT_EQ(shownIds(), (std::vector<std::string>{kDisconnectedBannerId, kConnectionFailedBannerId, kDisconnectedBannerId}));
}

}  // namespace
}  // namespace companion
