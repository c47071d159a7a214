// The agent's link to the extension in one process, on the manual clock: the test plays the extension
// (a listener on its service, signed as the extension or as something else) and the console user.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "agent/core_log_spool.hpp"
#include "agent/sysext_link.hpp"
#include "agent/user_agent_service.hpp"
#include "agent_test_support.hpp"
#include "fake_extension.hpp"
#include "platform/notify/notify.hpp"
#include "platform/xpc/listener.hpp"
#include "shared/code_requirement.hpp"
#include "shared/user_agent_xpc.hpp"

namespace companion {
namespace {

namespace fd = platform::foundation;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::uint32_t kExtensionLabel = 21;

using test::FakeExtension;

// Polls `done` for up to 20 s of real time: socket traffic is not work the manual clock can wait for.
template <typename F>
bool eventually(F&& done)
{
    for (auto until = std::chrono::steady_clock::now() + seconds(20); std::chrono::steady_clock::now() < until;) {
        if (done())
            return true;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return done();
}

class SysextLinkTest : public ::testing::Test {
protected:
    SysextLinkTest() { sandbox.consoleUser().set(::getuid(), "tester"); }
    ~SysextLinkTest() override
    {
        link->stop();
        if (listener)
            listener->invalidate();
        extension->closeAll();
    }

    std::size_t count(std::string_view text)
    {
        const auto messages = sandbox.log().messages();
        return static_cast<std::size_t>(
            std::count_if(messages.begin(), messages.end(), [&](const std::string& m) { return m.find(text) != std::string::npos; }));
    }
    // The agent's log lines, for a failure's message.
    std::string logText()
    {
        std::string text;
        for (const auto& m : sandbox.log().messages())
            text += m + "\n";
        return text;
    }
    std::size_t dials() { return count("[link] dialing sysext group.corvane.client.app.xpc"); }
    std::size_t drops() { return count("— re-dialing"); }

    // Waits until the dial number `n` has failed and its redial is scheduled.
    void expectFailedDial(std::size_t n)
    {
        ASSERT_TRUE(eventually([&] { return dials() == n && drops() == n; })) << dials() << " dials, " << drops() << " drops";
        sandbox.clock().settle();
    }
    // The next dial comes exactly `gap` after now.
    void expectNextDialAfter(std::chrono::nanoseconds gap)
    {
        const std::size_t before = dials();
        sandbox.clock().advance(gap - milliseconds(1));
        sandbox.clock().settle();
        EXPECT_EQ(dials(), before) << "dialed before " << gap.count() << " ns";
        sandbox.clock().advance(milliseconds(1));
        EXPECT_TRUE(eventually([&] { return dials() == before + 1; })) << "no dial after " << gap.count() << " ns";
    }

    void listenAsExtension(const std::string& identifier)
    {
        sandbox.codeSigning().setIdentity(kExtensionLabel, std::string(crvn_shared::kTeamId), identifier);
        platform::xpc::Listener::Options options;
        options.testSessionLabel = kExtensionLabel;
        listener = platform::xpc::Listener::create(kSysextServiceName, options);
        listener->setDelegate(extension);
        listener->resume();
    }

    platform::testing::Sandbox sandbox;
    test::ScopedHome home{sandbox.home()};
    std::shared_ptr<CoreLogSpool> spool = std::make_shared<CoreLogSpool>(sandbox.home() / "log");
    std::shared_ptr<UserAgentService> service = std::make_shared<UserAgentService>(nullptr, spool);
    std::shared_ptr<SysextLink> link = SysextLink::create(service);
    std::shared_ptr<FakeExtension> extension = std::make_shared<FakeExtension>();
    std::shared_ptr<platform::xpc::Listener> listener;
};

TEST_F(SysextLinkTest, FailedDialsBackOffAndAnAnnouncementOrARegistrationStartsAgain)
{
    link->start();
    expectFailedDial(1);
    EXPECT_TRUE(sandbox.log().contains("[link] watching console-user changes for prompt re-dial"));
    EXPECT_TRUE(sandbox.log().contains("[link] watching for sysext-up announcements"));
    // No extension to link to (it restarts): each failed dial says what it dialled, what answered and
    // when it dials again, at the default level.
    const std::string failed = "[link] could not link to tunnelext: dialed group.corvane.client.app.xpc: dial failed: no ";
    EXPECT_TRUE(sandbox.log().contains(failed)) << logText();
    EXPECT_TRUE(sandbox.log().contains(" — re-dialing in 1 s")) << logText();
    std::size_t n = 1;
    for (const auto gap : {seconds(1), seconds(2), seconds(4), seconds(5), seconds(5)}) {
        expectNextDialAfter(gap);
        expectFailedDial(++n);
    }

    // The extension announces itself while a redial waits: the dial comes at once, the delay starts
    // again at 1 s, and the redial that waited never comes.
    sandbox.clock().advance(seconds(2));
    ASSERT_EQ(platform::notify::notify_post(kSysextUpNotification), platform::notify::NOTIFY_STATUS_OK);
    EXPECT_TRUE(eventually([&] { return dials() == n + 1; }));
    EXPECT_TRUE(sandbox.log().contains("[link] sysext announced itself — dialing now"));
    expectFailedDial(++n);
    expectNextDialAfter(seconds(1));
    expectFailedDial(++n);
    expectNextDialAfter(seconds(2));
    expectFailedDial(++n);

    EXPECT_EQ(count(failed), n);
    EXPECT_EQ(count(" — re-dialing in 5 s"), 3u);
    EXPECT_EQ(count("[link] register proxy error"), 0u);
    const auto records = sandbox.log().records();
    EXPECT_TRUE(std::none_of(records.begin(), records.end(), [](const auto& r) { return r.level == platform::log::Level::Error; }))
        << logText();

    // The extension comes up: the pending 4 s redial reaches it and registers, which resets the delay,
    // so that the drop of the registered link is redialled after 1 s.
    listenAsExtension(std::string(crvn_shared::kExtensionIdentifier));
    expectNextDialAfter(seconds(4));
    ASSERT_TRUE(eventually([&] { return extension->registrations() == 1 && sandbox.log().contains("[link] registered with sysext"); }));
    sandbox.clock().settle();
    extension->closeAll();
    ASSERT_TRUE(eventually([&] { return drops() == n + 1; }));
    // The drop is logged before its redial is set: the clock moves only once the link is idle.
    sandbox.clock().settle();
    EXPECT_TRUE(sandbox.log().contains("[link] the link to tunnelext ended (the service (pid " + std::to_string(::getpid()) +
                                       ") closed the connection) — re-dialing in 1 s"))
        << logText();
    expectNextDialAfter(seconds(1));
    EXPECT_TRUE(eventually([&] { return extension->registrations() == 2; }));
}

TEST_F(SysextLinkTest, TheExtensionCallsTheAgentBackOverTheLink)
{
    listenAsExtension(std::string(crvn_shared::kExtensionIdentifier));
    link->start();
    ASSERT_TRUE(eventually([&] { return extension->registrations() == 1; }));

    auto agent = extension->agent([](const fd::Error&) {});
    std::promise<bool> appended;
    agent->appendCoreLogLines(fd::Value(fd::Array{fd::Value("1764770709000\thello from the core")}),
                              [&](bool ok, CRVNUserAgentXPC::Error) { appended.set_value(ok); });
    ASSERT_EQ(appended.get_future().wait_for(seconds(20)), std::future_status::ready);
    std::promise<std::int64_t> body;
    agent->loadProfileBodyForProfile(".bad", [&](fd::Data, CRVNUserAgentXPC::Error e) { body.set_value(e ? e->code : 0); });
    auto answer = body.get_future();
    ASSERT_EQ(answer.wait_for(seconds(20)), std::future_status::ready);
    EXPECT_EQ(answer.get(), 1);
    spool->drain();
    EXPECT_NE(test::readFile(spool->folder() / "crvn.log").find(" hello from the core\n"), std::string::npos);

    // A drop of a connection that is no longer the link's changes nothing.
    const std::size_t before = drops();
    link->handleDropForConnection(platform::xpc::Connection::create(kSysextServiceName), "invalidated");
    sandbox.clock().settle();
    EXPECT_EQ(drops(), before);
}

TEST_F(SysextLinkTest, AnExtensionWithAnotherIdentityIsRefusedBeforeAnyMessage)
{
    listenAsExtension(std::string(crvn_shared::kAppIdentifier));
    link->start();
    expectFailedDial(1);
    EXPECT_EQ(extension->registrations(), 0);
    EXPECT_TRUE(sandbox.log().contains("[link] could not link to tunnelext: dialed group.corvane.client.app.xpc: peer pid " +
                                       std::to_string(::getpid()) + " does not satisfy the code signing requirement"))
        << logText();
    expectNextDialAfter(seconds(1));
    expectFailedDial(2);
    EXPECT_EQ(extension->registrations(), 0);
}

TEST_F(SysextLinkTest, OnlyTheConsoleUserDials)
{
    sandbox.consoleUser().set(::getuid() + 1, "someone-else");
    link->start();
    ASSERT_TRUE(eventually([&] { return sandbox.log().contains("[link] not the console user — deferring dial until console-change"); }));
    sandbox.clock().advance(seconds(30));
    sandbox.clock().settle();
    EXPECT_EQ(dials(), 0u);

    sandbox.consoleUser().set(::getuid() + 2, "a-third");
    sandbox.clock().settle();
    EXPECT_TRUE(eventually([&] { return sandbox.log().contains("[link] console changed but we are not the console user — not dialing"); }));
    EXPECT_EQ(dials(), 0u);

    sandbox.consoleUser().set(::getuid(), "tester");
    EXPECT_TRUE(eventually([&] { return dials() == 1; }));
    EXPECT_TRUE(sandbox.log().contains("[link] became console user — dialing sysext"));
}

TEST_F(SysextLinkTest, StopWithARedialPendingEndsTheDials)
{
    link->start();
    expectFailedDial(1);
    link->stop();
    sandbox.clock().advance(seconds(30));
    sandbox.clock().settle();
    EXPECT_EQ(dials(), 1u);
    ASSERT_EQ(platform::notify::notify_post(kSysextUpNotification), platform::notify::NOTIFY_STATUS_OK);
    sandbox.consoleUser().set(::getuid(), "tester-renamed");
    sandbox.clock().settle();
    EXPECT_EQ(dials(), 1u);
}

}  // namespace
}  // namespace companion
