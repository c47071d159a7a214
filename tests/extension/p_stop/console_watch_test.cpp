// The console-user watch: another user taking the console ends the owner's session once (the fatal
// event first, the cancel after it), the login window and the owner's own return keep it, an unknown
// owner is never watched, and a torn-down session hears no more changes. Also the console uid text.

#include "tests/extension/p_stop/stop_fixture.hpp"

namespace {

using namespace p_stop_test;
using namespace std::chrono_literals;

constexpr uid_t kOwner = 1000;

class ConsoleWatchTest : public ProviderStopTest {
protected:
    std::size_t userChangedEvents() const { return eventsWithError("USER_CHANGED").size(); }
    // Changes the console and lets the watch's callback run on the main queue.
    void console(std::optional<uid_t> uid)
    {
        if (uid)
            sandbox.consoleUser().set(*uid, "user" + std::to_string(*uid));
        else
            sandbox.consoleUser().clear();
        drainMainQueue();
    }
};

TEST_F(ConsoleWatchTest, AnotherUserEndsTheSessionOnce)
{
    app = std::make_shared<provider_test::RecordingApp>(true);
    dialApp();
    sandbox.consoleUser().set(kOwner, "owner");
    auto provider = connected("", fd::Dictionary{{"owningUid", fd::Value(static_cast<std::int64_t>(kOwner))}});
    ASSERT_TRUE(sandbox.log().contains("[FUS] watching console-user changes (owningUid=1000)"));
    acknowledgeEarlierEvents();

    // The login window, its transitional uid 0 and the owner's return keep the connection.
    console(0);
    EXPECT_TRUE(sandbox.log().contains("[FUS] console user uid=0 (transitional) — keeping connection"));
    console(std::nullopt);
    EXPECT_TRUE(sandbox.log().contains("[FUS] console user cleared (login window) — keeping connection"));
    console(kOwner);
    EXPECT_EQ(userChangedEvents(), 0u);
    EXPECT_TRUE(cancelsOf(*provider).empty());

    console(kOwner + 1);
    ASSERT_TRUE(app->waitForEvents(earlierEvents_ + 1));
    const auto changed = eventsWithError("USER_CHANGED");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0]->errorEvent->errorMessage, "User switched — VPN disconnected");
    EXPECT_TRUE(sandbox.log().contains("[FUS] console switched to uid=1001 (owner=1000) — disconnecting VPN"));
    // The cancel waits for the application to acknowledge the event; a further switch meanwhile is
    // ignored.
    EXPECT_TRUE(cancelsOf(*provider).empty());
    console(kOwner + 2);
    EXPECT_EQ(userChangedEvents(), 1u);

    ASSERT_TRUE(app->releaseOne());
    ASSERT_TRUE(eventually([&] { return !cancelsOf(*provider).empty(); }));
    const auto cancels = cancelsOf(*provider);
    ASSERT_EQ(cancels.size(), 1u);
    ASSERT_TRUE(cancels[0].error);
    EXPECT_EQ(cancels[0].error->code, kProviderErrorUserChanged);
    EXPECT_EQ(cancels[0].error->domain, kProviderErrorDomain);
    EXPECT_EQ(cancels[0].error->description, "User switched — VPN disconnected");
}

TEST_F(ConsoleWatchTest, NoWatchWithoutAKnownOwnerNorAfterTeardown)
{
    dialApp();
    // Nobody at the console and no owner in the configuration: the owner is unknown.
    auto unowned = connected("");
    EXPECT_FALSE(sandbox.log().contains("[FUS] watching"));
    console(kOwner + 1);
    EXPECT_EQ(userChangedEvents(), 0u);

    sandbox.consoleUser().set(kOwner, "owner");
    auto owned = connected("", fd::Dictionary{{"owningUid", fd::Value(static_cast<std::int64_t>(kOwner))}});
    ASSERT_TRUE(sandbox.log().contains("[FUS] watching console-user changes (owningUid=1000)"));
    owned->teardownSession();
    drainMainQueue();
    console(kOwner + 1);
    EXPECT_EQ(userChangedEvents(), 0u);
    EXPECT_FALSE(sandbox.log().contains("[FUS] console switched"));
}

TEST_F(ConsoleWatchTest, ConsoleUidTextOnlyForARealUser)
{
    struct Case {
        std::optional<uid_t> console;
        bool present;
    };
    for (const auto& c : {Case{std::nullopt, false}, Case{0, false}, Case{kNoUser, false}, Case{501, true}}) {
        SCOPED_TRACE(c.console ? std::to_string(*c.console) : "nobody");
        if (c.console)
            sandbox.consoleUser().set(*c.console, "someone");
        else
            sandbox.consoleUser().clear();
        std::string uid = "untouched";
        EXPECT_EQ(consoleUserUidString(uid), c.present);
        EXPECT_EQ(uid, c.present ? std::to_string(*c.console) : "untouched");
    }
}

}  // namespace
