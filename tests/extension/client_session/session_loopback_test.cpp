// The client session end to end: built by the client options from a corpus profile (its PKI and
// tls-crypt key swapped for the ones the loopback test server loads, the port pointed at the server),
// with the extension's tun client factory over a fake system interface, over real UDP and TCP sockets on
// 127.0.0.1 to the loopback test server, on real time with a deadline per wait. The server holds the
// push, so these runs end at an active key: what the session logs and raises on the way, the
// credentials the server sees, a renegotiation the server starts, and a server that goes away.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/extension/client_session/loopback_fixture.hpp"

namespace corvane {
namespace {

using test::alice;
using test::LoopbackSession;
using test::LoopbackSetup;

// The key becomes active with the push held; the progress events, the exact "Connecting to" line (the
// protocol as the profile's server entry names it), the credentials the server saw and the log's
// description of them.
TEST(SessionLoopback, ReachesActiveOverUdpAndTcpWithTheCredentials)
{
    struct Case {
        const char* name;
        const char* file;
        bool tcp;
        bool relay;
        bool with_creds;
        std::pair<std::string, std::string> seen;
        const char* creds_log;
        const char* proto;
    };
    const Case cases[] = {
        {"UDP with credentials", "udp-tls-crypt.crvn", false, false, true, {"alice", "s3cret-loopback"},
         "Creds: Username/Password\n", "UDP"},
        {"TCP with credentials", "udp-tls-crypt.crvn", true, false, true, {"alice", "s3cret-loopback"},
         "Creds: Username/Password\n", "TCP"},
        {"UDP without credentials", "udp-tls-crypt.crvn", false, false, false, {"", ""}, "Creds: None\n", "UDP"},
        {"relay profile with credentials", "relay-mode.crvn", false, true, true, {"", ""}, "Creds: None\n", "UDP"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        LoopbackSession ls(c.file, c.tcp, c.relay, c.with_creds ? alice() : ClientCreds::Ptr());
        ls.session->start();
        ASSERT_TRUE(ls.run_until([&] { return ls.logged(log, "Session is ACTIVE\n"); })) << log.text();

        const std::string connecting = "Connecting to [127.0.0.1]:" + std::to_string(ls.peer().port()) +
                                       " (127.0.0.1) via " + c.proto + "\n";
        EXPECT_TRUE(ls.logged(log, connecting)) << log.text();
        EXPECT_TRUE(ls.logged(log, c.creds_log)) << log.text();
        // [RESOLVE,] WAIT, CONNECTING come first, in this order.
        std::vector<std::string> first = ls.events->names;
        if (!first.empty() && first.front() == "RESOLVE")
            first.erase(first.begin());
        ASSERT_GE(first.size(), 2u);
        EXPECT_EQ(first[0], "WAIT");
        EXPECT_EQ(first[1], "CONNECTING");
        {
            const std::lock_guard<std::mutex> lock(ls.auth.mutex);
            ASSERT_EQ(ls.auth.seen.size(), 1u);
            EXPECT_EQ(ls.auth.seen[0], c.seen);
        }
        EXPECT_TRUE(ls.run_until([&] { return ls.peer().record().control_messages.size() >= 1; }));
        EXPECT_EQ(ls.peer().record().control_messages.front(), "PUSH_REQUEST");

        EXPECT_FALSE(ls.session->is_halted());
        EXPECT_EQ(log.text().find("s3cret"), std::string::npos);  // no password in any line
    }
}

// A renegotiation the server starts reaches the driver as `session_renegotiated`, and the session goes
// on: its next push request (the push is still held) reaches the server after the new key is active.
TEST(SessionLoopback, ServerRenegotiationReachesTheDriver)
{
    for (const bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "TCP" : "UDP");
        test::LogCapture log;
        LoopbackSession ls("udp-tls-crypt.crvn", tcp, false, alice());
        ls.session->start();
        ASSERT_TRUE(ls.run_until([&] {
            return ls.logged(log, "Session is ACTIVE\n") && ls.peer().record().activations >= 1;
        })) << log.text();
        ASSERT_TRUE(ls.driver.calls.empty());

        ls.peer().renegotiate();
        // The client's new key can turn active before the server's does: wait for both.
        ASSERT_TRUE(ls.run_until([&] { return !ls.driver.calls.empty() && ls.peer().record().activations >= 2; }))
            << log.text();
        EXPECT_EQ(ls.driver.calls, std::vector<std::string>{"renegotiated"});

        const std::size_t requests = ls.peer().record().control_messages.size();
        EXPECT_TRUE(ls.run_until([&] { return ls.peer().record().control_messages.size() > requests; }))
            << log.text();
        EXPECT_EQ(ls.peer().record().control_messages.back(), "PUSH_REQUEST");
        EXPECT_FALSE(ls.session->is_halted());
        EXPECT_EQ(ls.driver.calls, std::vector<std::string>{"renegotiated"});
    }
}

// A TCP server that goes away ends the attempt with TRANSPORT_ERROR.
TEST(SessionLoopback, ClosedTcpServerIsATransportError)
{
    test::LogCapture log;
    LoopbackSession ls("udp-tls-crypt.crvn", true, false, alice());
    ls.session->start();
    ASSERT_TRUE(ls.run_until([&] { return ls.logged(log, "Session is ACTIVE\n"); })) << log.text();
    ls.peer().stop();
    ASSERT_TRUE(ls.run_until([&] { return !ls.driver.calls.empty(); })) << log.text();
    ASSERT_EQ(ls.driver.calls.size(), 1u);
    EXPECT_EQ(ls.driver.calls[0].rfind("terminated TRANSPORT_ERROR ", 0), 0u) << ls.driver.calls[0];
    bool transport_error_line = false;
    for (const auto& l : log.lines)
        transport_error_line = transport_error_line || l.rfind("Transport Error: ", 0) == 0;
    EXPECT_TRUE(transport_error_line) << log.text();
    EXPECT_TRUE(ls.session->is_halted());
}

}  // namespace
}  // namespace corvane
