// The client facade end to end: a CorvaneClient subclass whose tun side is the extension's tun client
// factory over a fake system interface runs connect on a thread of its own against the loopback test
// server on 127.0.0.1, over real UDP and TCP sockets. The test thread drives it through the facade's
// thread-safe entry points and waits, with a deadline, for what the client recorded.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/corvane/client/corvane_client.hpp"
#include "tests/extension/client_api/facade_fixture.hpp"
#include "tests/support/loopback_profile.hpp"
#include "tests/support/xkey_test_util.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using test::FacadeLoopback;
using test::PASSWORD;

// Over UDP and TCP: the key becomes active and the server sees the push request; traffic is counted;
// stop() from another thread ends the connection with DISCONNECTED, and connect returns without an
// error. No password reaches a log line.
TEST(FacadeLoopback, StopFromAnotherThreadOverUdpAndTcp)
{
    for (const bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "TCP" : "UDP");
        FacadeLoopback f(tcp);
        f.config.clock_tick_ms = 5;
        ASSERT_NO_FATAL_FAILURE(f.start());
        ASSERT_TRUE(f.wait_push_request()) << f.client.log_text();
        ASSERT_TRUE(f.client.wait_event("CONNECTING")) << f.client.log_text();
        EXPECT_TRUE(f.client.wait_until([&] { return f.client.clock_ticks >= 2; }));

        const ClientAPI::TransportCounters t = f.client.transport_statistics();
        EXPECT_GT(t.bytes_in, 0);
        EXPECT_GT(t.bytes_out, 0);
        EXPECT_GT(t.packets_in, 0);
        EXPECT_GE(t.last_packet_received, 0);
        EXPECT_GE(f.client.statistic_value(0), t.bytes_in);
        EXPECT_EQ(f.client.all_statistics().size(), 91u);
        EXPECT_FALSE(f.client.connection_info().defined);  // no CONNECTED yet

        f.client.stop();
        const auto result = f.wait_result();
        ASSERT_TRUE(result) << f.client.log_text();
        EXPECT_FALSE(result->error) << result->message;
        const std::vector<std::string> names = f.client.event_names();
        ASSERT_FALSE(names.empty());
        EXPECT_EQ(names.back(), "DISCONNECTED");
        EXPECT_EQ(std::count(names.begin(), names.end(), "DISCONNECTED"), 1);
        EXPECT_EQ(f.client.log_text().find(PASSWORD), std::string::npos);
        EXPECT_EQ(f.client.log_lines.front(), ClientAPI::CorvaneClient::platform_text("Corvane core", "") + "\n");
        // A handler queued on the finished loop is dropped with it when the client goes away.
        f.client.cancel_clock_tick();
    }
}

// A profile whose key lives with the application: the certificate comes from slot 30 and the
// handshake's signature from slot 31, and the server that requires a client certificate accepts it.
TEST(FacadeLoopback, ExternalKeyHandshakeSignsThroughTheApplication)
{
    const std::string profile =
        test::with_block(test::read_data("profiles/external-pki.crvn"), "ca", test::read_data("pki/ca.crt"));
    FacadeLoopback f(false, {}, profile, peer::Protection::NONE, true);
    f.config.external_pki_alias = "my-key";
    f.answer_with_test_key();
    ASSERT_NO_FATAL_FAILURE(f.start());
    ASSERT_TRUE(f.wait_push_request()) << f.client.log_text();
    f.client.stop();
    ASSERT_TRUE(f.wait_result());
    EXPECT_EQ(f.client.cert_requests, 1);
    ASSERT_GE(f.client.sign_requests, 1);
    EXPECT_EQ(f.sign_aliases.front(), "my-key");
    for (const auto& name : f.client.event_names())
        EXPECT_NE(name.rfind("EPKI", 0), 0u) << name;
}

// pause, resume and reconnect from another thread: PAUSE, then RESUME and a new session at the server,
// then a reconnect makes another one.
TEST(FacadeLoopback, PauseResumeReconnectFromAnotherThread)
{
    FacadeLoopback f(false);
    ASSERT_NO_FATAL_FAILURE(f.start());
    ASSERT_TRUE(f.wait_push_request()) << f.client.log_text();

    f.client.pause("user asked");
    ASSERT_TRUE(f.client.wait_event("PAUSE")) << f.client.log_text();
    f.client.resume();
    ASSERT_TRUE(f.client.wait_event("RESUME")) << f.client.log_text();
    ASSERT_TRUE(f.peer->wait_until([](const peer::PeerRecord& r) { return r.sessions >= 2; }));

    f.client.reconnect(0);
    ASSERT_TRUE(f.peer->wait_until([](const peer::PeerRecord& r) { return r.sessions >= 3; }))
        << f.client.log_text();
    f.client.stop();
    ASSERT_TRUE(f.wait_result());
}

// The application's own Stop, handed over through slot 39, stops the client too.
TEST(FacadeLoopback, ExternalStopEndsTheConnect)
{
    FacadeLoopback f(true);
    Stop outer;
    f.client.outer_stop = &outer;
    ASSERT_NO_FATAL_FAILURE(f.start());
    ASSERT_TRUE(f.wait_push_request()) << f.client.log_text();
    outer.stop();
    const auto result = f.wait_result();
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->error) << result->message;
    EXPECT_EQ(f.client.event_names().back(), "DISCONNECTED");
}

// The thread-safe calls, the statistics and the connection facts hammered from four threads while the
// connection runs (the run that the thread sanitizer checks), then a stop.
TEST(FacadeLoopback, EntryPointsFromFourThreads)
{
    FacadeLoopback f(false);
    ASSERT_NO_FATAL_FAILURE(f.start());
    ASSERT_TRUE(f.wait_push_request()) << f.client.log_text();

    std::atomic<std::int64_t> sink{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&f, &sink, t] {
            for (int i = 0; i < 200; ++i) {
                std::int64_t v = f.client.statistic_value(i % 92);
                for (const std::int64_t s : f.client.all_statistics())
                    v += s;
                v += f.client.transport_statistics().bytes_in + f.client.tunnel_statistics().bytes_out;
                v += f.client.connection_info().defined ? 1 : 0;
                ClientAPI::SessionToken token;
                v += f.client.session_token(token) ? 1 : 0;
                if (t == 0 && i % 50 == 0)
                    f.client.post_cc_msg("hello from " + std::to_string(i));
                if (t == 1 && i % 50 == 0)
                    f.client.send_app_control_channel_msg("cck1", "x");
                if (t == 2 && i % 100 == 0)
                    f.client.cancel_clock_tick();
                sink += v;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    f.client.stop();
    ASSERT_TRUE(f.wait_result());
    EXPECT_GT(sink.load(), 0);
}

}  // namespace
}  // namespace corvane
