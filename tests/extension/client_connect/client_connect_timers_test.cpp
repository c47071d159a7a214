// The driver's timers on the manual clock (server poll, connection time-out, restart wait), pause,
// resume, reconnect and stop, late expiries, bulk resolution, and the thread-safe entry points called
// from several threads at once. Transports are scripted.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "tests/extension/client_connect/driver_harness.hpp"
#include "tests/support/scripted_lookup.hpp"

namespace corvane
{
namespace
{

using namespace std::chrono_literals;
using test::DriverHarness;
using test::two_server_profile;

std::size_t count_log(const DriverHarness& h, const std::string& line)
{
    const auto lines = h.record().log();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

const std::string poll_line = "Server poll timeout, trying next remote entry...";

// A server that sends nothing is given up after 10 s for the next entry, at once; one that sent a
// packet is not.
TEST(ClientConnectTimers, ServerPollMovesToTheNextEntry)
{
    DriverHarness h(two_server_profile());
    h.start();
    ASSERT_TRUE(h.wait_transports(1));
    h.advance(9900ms);
    h.settle();
    EXPECT_EQ(h.transports_made(), 1u);
    h.advance(100ms);
    ASSERT_TRUE(h.record().wait_log(poll_line)) << h.record().log_text();
    ASSERT_TRUE(h.wait_transports(2));
    EXPECT_EQ(h.record().events(), std::vector<std::string>{"RECONNECTING"});
    EXPECT_EQ(h.current_entry(), 1u);

    // The second server answers: its attempt is not given up.
    h.on_loop([&] {
        BufferAllocated packet(8, BufAllocFlags::START_FULL);
        h.driver->session()->transport_recv(packet);
    });
    h.advance(30s);
    h.settle();
    EXPECT_EQ(h.transports_made(), 2u);
    EXPECT_EQ(count_log(h, poll_line), 1u);
}

// With an HTTP proxy there is no server poll.
TEST(ClientConnectTimers, NoServerPollThroughAProxy)
{
    std::string profile = two_server_profile("http-proxy 127.0.0.1 3128\n");
    for (std::size_t at; (at = profile.find(" udp\n")) != std::string::npos;)
        profile.replace(at, 5, " tcp\n");
    DriverHarness h(profile);
    h.start();
    ASSERT_TRUE(h.wait_transports(1));
    h.advance(60s);
    h.settle();
    EXPECT_EQ(h.transports_made(), 1u);
    EXPECT_EQ(count_log(h, poll_line), 0u);
}

// The connection time-out runs once from the first attempt, across restarts and server changes.
TEST(ClientConnectTimers, ConnectionTimeoutSpansRestarts)
{
    DriverHarness h(two_server_profile(),
                    test::configured([](ClientOptions::Config& c) { c.clientconf.connect_timeout = 30; }));
    h.start();
    for (std::size_t attempt = 1; attempt <= 5; ++attempt) {
        ASSERT_TRUE(h.wait_transports(attempt));
        h.fail_transport(Error::TRANSPORT_ERROR, "gone");
        ASSERT_TRUE(h.record().wait_log("Client terminated, restarting in 5000 ms..."));
        h.advance(5s);
    }
    ASSERT_TRUE(h.wait_transports(6));  // at 25 s, on the second server again and again
    h.advance(4900ms);
    h.settle();
    EXPECT_EQ(h.record().count_event("CONNECTION_TIMEOUT"), 0u);
    h.advance(100ms);
    ASSERT_TRUE(h.record().wait_event("DISCONNECTED"));
    const auto events = h.record().events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], "CONNECTION_TIMEOUT");
    EXPECT_EQ(h.errors(Error::CONNECTION_TIMEOUT), 1u);
    EXPECT_EQ(h.reconnect_notify.asked.load(), 1);
    EXPECT_TRUE(h.wait_loop_returned());
}

// When the embedder asks for it, the time-out pauses instead: the loop stays alive until a resume.
TEST(ClientConnectTimers, ConnectionTimeoutPausesWhenAsked)
{
    DriverHarness h(two_server_profile(),
                    test::configured([](ClientOptions::Config& c) { c.clientconf.connect_timeout = 25; }));
    h.reconnect_notify.pause = true;
    h.start();
    ASSERT_TRUE(h.wait_transports(1));
    h.advance(10s);
    ASSERT_TRUE(h.wait_transports(2));  // server poll
    h.advance(10s);
    ASSERT_TRUE(h.wait_transports(3));
    h.advance(5s);
    ASSERT_TRUE(h.record().wait_event("PAUSE"));
    h.sync();
    EXPECT_EQ(h.record().events(), (std::vector<std::string>{"RECONNECTING", "RECONNECTING", "PAUSE"}));
    EXPECT_EQ(h.errors(Error::CONNECTION_TIMEOUT), 1u);
    EXPECT_EQ(h.errors(Error::N_PAUSE), 1u);

    h.advance(120s);
    h.settle();
    EXPECT_FALSE(h.loop_returned());
    EXPECT_EQ(h.transports_made(), 3u);

    h.driver_ref()->thread_safe_resume();
    ASSERT_TRUE(h.wait_transports(4));
    EXPECT_EQ(h.record().events(),
              (std::vector<std::string>{"RECONNECTING", "RECONNECTING", "PAUSE", "RESUME", "RECONNECTING"}));
    // The resumed attempt has a fresh 25 s.
    h.advance(25s);
    ASSERT_TRUE(h.record().wait_event("PAUSE", 2));
    EXPECT_EQ(h.errors(Error::CONNECTION_TIMEOUT), 2u);
}

// A pending authentication may lengthen the connection time-out, never shorten it.
TEST(ClientConnectTimers, AuthPendingExtendsTheConnectionTimeout)
{
    DriverHarness h(two_server_profile("server-poll-timeout 1000\n"),
                    test::configured([](ClientOptions::Config& c) { c.clientconf.connect_timeout = 30; }));
    h.start();
    ASSERT_TRUE(h.wait_transports(1));
    h.advance(10s);
    h.settle();
    h.on_loop([&] { h.driver->auth_pending_extend(300); });
    EXPECT_TRUE(h.record().logged("Extending connection timeout from 20 to 300 for pending authentication"))
        << h.record().log_text();
    h.on_loop([&] { h.driver->auth_pending_extend(10); });
    h.advance(25s);
    h.settle();
    EXPECT_EQ(h.record().count_event("CONNECTION_TIMEOUT"), 0u);
    h.advance(275s);
    ASSERT_TRUE(h.record().wait_event("CONNECTION_TIMEOUT"));
    const auto lines = h.record().log();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("Extending", 0) == 0; }),
              1);
}

// An AUTH_PENDING handled in the loop pass in which the connection timer fires, before its handler
// runs: the cancel cannot stop that handler, which must see that the timer was armed again.
TEST(ClientConnectTimers, AuthPendingInThePassOfTheExpiryStillExtends)
{
    DriverHarness h(two_server_profile("server-poll-timeout 1000\n"),
                    test::configured([](ClientOptions::Config& c) { c.clientconf.connect_timeout = 30; }));
    h.start();
    ASSERT_TRUE(h.wait_transports(1));
    // Due before the connection timer and made due by the same move of the clock: the loop queues both
    // handlers together, this one first. Its handler owns it, so that it goes on the loop thread.
    h.on_loop([&] {
        auto probe = std::make_shared<AsioTimer>(h.io);
        probe->expires_after(Time::seconds(29));
        probe->async_wait([&h, probe](const std::error_code& error) {
            if (!error)
                h.driver->auth_pending_extend(300);
        });
    });
    h.advance(30s);
    ASSERT_TRUE(h.record().wait_log("Extending connection timeout from 0 to 300 for pending authentication"))
        << h.record().log_text();
    h.advance(299s);
    h.settle();
    EXPECT_EQ(h.record().count_event("CONNECTION_TIMEOUT"), 0u);
    EXPECT_EQ(h.errors(Error::CONNECTION_TIMEOUT), 0u);
    h.advance(1s);
    ASSERT_TRUE(h.record().wait_event("CONNECTION_TIMEOUT"));
}

TEST(ClientConnectTimers, AuthPendingWithoutAConnectionTimerChangesNothing)
{
    DriverHarness h(two_server_profile("server-poll-timeout 1000\n"));
    h.start();
    ASSERT_TRUE(h.wait_transports(1));
    h.on_loop([&] { h.driver->auth_pending_extend(300); });
    h.advance(400s);
    h.settle();
    EXPECT_TRUE(h.record().events().empty());
    EXPECT_EQ(h.record().log_text().find("Extending"), std::string::npos);
}

// Pause stops the attempt and keeps the loop; resume starts a new one; reconnect restarts after its
// delay (a negative one is 0), and resumes when it expires while paused.
TEST(ClientConnectTimers, PauseResumeReconnect)
{
    DriverHarness h(two_server_profile("server-poll-timeout 1000\n"));
    h.start();
    ASSERT_TRUE(h.wait_transports(1));
    ClientConnect::Ptr driver = h.driver_ref();

    driver->thread_safe_pause("sleep");
    ASSERT_TRUE(h.record().wait_event("PAUSE sleep"));
    h.sync();
    EXPECT_TRUE(h.on_loop([&] { return h.driver->session()->is_halted(); }));
    EXPECT_EQ(h.errors(Error::N_PAUSE), 1u);
    driver->thread_safe_pause("again");  // already paused
    driver->thread_safe_resume();
    ASSERT_TRUE(h.wait_transports(2));
    EXPECT_EQ(h.record().events(), (std::vector<std::string>{"PAUSE sleep", "RESUME", "RECONNECTING"}));
    driver->thread_safe_resume();  // not paused

    driver->thread_safe_reconnect(-5);
    ASSERT_TRUE(h.wait_transports(3));
    EXPECT_TRUE(h.record().logged("Client terminated, reconnecting in 0...")) << h.record().log_text();

    driver->thread_safe_pause("");
    ASSERT_TRUE(h.record().wait_event("PAUSE"));
    driver->thread_safe_reconnect(2);
    ASSERT_TRUE(h.record().wait_log("Client terminated, reconnecting in 2..."));
    h.advance(1900ms);
    h.settle();
    EXPECT_EQ(h.transports_made(), 3u);
    h.advance(100ms);
    ASSERT_TRUE(h.wait_transports(4)) << h.record().log_text() << testing::PrintToString(h.record().events());
    EXPECT_EQ(h.record().events(),
              (std::vector<std::string>{"PAUSE sleep", "RESUME", "RECONNECTING", "RECONNECTING", "PAUSE",
                                        "RESUME", "RECONNECTING"}));
    EXPECT_EQ(h.errors(Error::N_RECONNECT), 3u);
}

// Stop is final and happens once; afterwards nothing is posted and nothing keeps the loop.
TEST(ClientConnectTimers, StopTwiceAndAfterStop)
{
    DriverHarness h(two_server_profile());
    h.start();
    ASSERT_TRUE(h.wait_transports(1));
    ClientConnect::Ptr driver = h.driver_ref();
    h.on_loop([&] {
        h.driver->stop();
        h.driver->stop();
    });
    ASSERT_TRUE(h.wait_loop_returned());
    EXPECT_EQ(h.record().events(), std::vector<std::string>{"DISCONNECTED"});
    EXPECT_TRUE(driver->is_halted());

    driver->thread_safe_pause("late");
    driver->thread_safe_stop();
    driver->thread_safe_post_cc_msg("late");
    h.io.restart();
    EXPECT_EQ(h.io.poll(), 0u);
    EXPECT_EQ(h.record().events(), std::vector<std::string>{"DISCONNECTED"});
}

// Expiries after a stop or a pause start nothing.
TEST(ClientConnectTimers, LateExpiriesStartNothing)
{
    {
        SCOPED_TRACE("restart wait, then pause");
        DriverHarness h(two_server_profile());
        h.start();
        ASSERT_TRUE(h.wait_transports(1));
        h.fail_transport(Error::TRANSPORT_ERROR, "gone");
        ASSERT_TRUE(h.record().wait_log("Client terminated, restarting in 5000 ms..."));
        h.driver_ref()->thread_safe_pause("p");
        ASSERT_TRUE(h.record().wait_event("PAUSE p"));
        h.advance(60s);
        h.settle();
        EXPECT_EQ(h.transports_made(), 1u);
        EXPECT_EQ(h.record().count_event("RECONNECTING"), 0u);
    }
    {
        SCOPED_TRACE("restart wait and server poll, then stop");
        DriverHarness h(two_server_profile());
        h.start();
        ASSERT_TRUE(h.wait_transports(1));
        h.fail_transport(Error::TRANSPORT_ERROR, "gone");
        ASSERT_TRUE(h.record().wait_log("Client terminated, restarting in 5000 ms..."));
        h.driver_ref()->thread_safe_stop();
        ASSERT_TRUE(h.wait_loop_returned());
        h.advance(60s);
        h.io.restart();
        EXPECT_EQ(h.io.run_for(20ms), 0u);
        EXPECT_EQ(h.transports_made(), 1u);
    }
}

// With address caching, every server name is looked up once before the first attempt, and a
// renegotiation runs the bulk lookup again for the addresses that have decayed; only the first run
// starts an attempt.
TEST(ClientConnectTimers, BulkResolutionBeforeTheFirstAttempt)
{
    test::ScriptedLookup lookup;
    lookup.answer_now("alpha.test", {{}, {"127.0.0.1"}});
    lookup.answer_now("beta.test", {{}, {"127.0.0.2"}});
    std::string profile = two_server_profile("server-poll-timeout 1000\nremote-cache-lifetime 60\n");
    profile.replace(profile.find("127.0.0.1"), 9, "alpha.test");
    profile.replace(profile.find("127.0.0.2"), 9, "beta.test");
    DriverHarness h(profile,
                    test::configured([](ClientOptions::Config& c) { c.clientconf.tun_persist = true; }));
    h.start();
    ASSERT_TRUE(h.wait_transports(1));
    EXPECT_EQ(lookup.hosts(), (std::vector<std::string>{"alpha.test", "beta.test"}));
    EXPECT_EQ(h.record().events(), std::vector<std::string>{"RESOLVE"});

    h.advance(61s);
    h.on_loop([&] { h.driver->session_renegotiated(); });
    ASSERT_TRUE(h.record().wait([&] { return lookup.hosts().size() == 4; }));
    h.settle();
    EXPECT_EQ(h.transports_made(), 1u);
    EXPECT_EQ(h.record().events(), std::vector<std::string>{"RESOLVE"});
}

// Application messages reach the session; one that cannot be sent is logged and the connection goes on.
TEST(ClientConnectTimers, MessagesCannotEndTheConnection)
{
    DriverHarness::Setup setup;
    setup.session = [](ClientProto::SessionConfig& c) {
        AppControlSettings& acc = c.proto_context_config->app_control_config;
        acc.allow_ascii = true;
        acc.protocols = {"tiny"};
        acc.msg_size = 8;  // no room for a fragment
    };
    DriverHarness h(two_server_profile("server-poll-timeout 1000\n"), setup);
    h.start();
    ASSERT_TRUE(h.wait_transports(1));
    ClientConnect::Ptr driver = h.driver_ref();

    driver->thread_safe_send_app_control_channel_msg("tiny", "hello");
    ASSERT_TRUE(h.record().wait([&] {
        return h.record().log_text().find("Client exception in thread_safe_send_app_control_channel_msg: ") !=
               std::string::npos;
    })) << h.record().log_text();
    driver->thread_safe_send_app_control_channel_msg("unannounced", "hello");
    driver->thread_safe_post_cc_msg("bad\x01text");
    ASSERT_TRUE(h.record().wait([&] { return h.record().events().size() == 2; }));
    for (const std::string& e : h.record().events()) EXPECT_EQ(e.rfind("UNSUPPORTED_FEATURE ", 0), 0u) << e;
    EXPECT_FALSE(h.on_loop([&] { return h.driver->session()->is_halted(); }));
    EXPECT_FALSE(h.driver->is_halted());
    EXPECT_EQ(h.transports_made(), 1u);
}

// The entry points called from four threads while attempts fail and restart: every call is either
// run on the loop or dropped after the stop, the stop is raised once, and the loop ends.
TEST(ClientConnectTimers, ThreadSafeEntryPointsFromFourThreads)
{
    DriverHarness h(two_server_profile(),
                    test::configured([](ClientOptions::Config& c) { c.clientconf.connect_timeout = 3600; }));
    h.start();
    ASSERT_TRUE(h.wait_transports(1));
    ClientConnect::Ptr driver = h.driver_ref();

    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([driver, t, &go] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < 300; ++i) {
                switch ((i + t) % 5) {
                    case 0:
                        driver->thread_safe_pause("p" + std::to_string(t));
                        break;
                    case 1:
                        driver->thread_safe_resume();
                        break;
                    case 2:
                        driver->thread_safe_reconnect(i % 3 - 1);
                        break;
                    case 3:
                        driver->thread_safe_post_cc_msg(i % 2 ? "hello" : "bad\x01text");
                        break;
                    default:
                        driver->thread_safe_send_app_control_channel_msg("test-proto", "message");
                        break;
                }
            }
        });
    go = true;
    for (int round = 0; round < 20; ++round) {
        h.on_loop([&] {
            if (h.driver->session() && !h.driver->session()->is_halted())
                h.driver->session()->transport_error(round % 2 ? Error::TRANSPORT_ERROR : Error::SUCCESS,
                                                     "round");
        });
        h.advance(3s);
    }
    for (auto& t : threads) t.join();
    driver->thread_safe_stop();
    ASSERT_TRUE(h.wait_loop_returned());
    EXPECT_EQ(h.record().count_event("DISCONNECTED"), 1u);
    EXPECT_GT(h.transports_made(), 1u);
    EXPECT_FALSE(h.driver->failure());
}

}  // namespace
}  // namespace corvane
