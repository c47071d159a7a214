// The client session against a scripted transport, with the protocol configuration built by the client
// options from a corpus profile and time on a manual clock: progress events, the packet paths, the
// error ends, the application text check, the keepalive hand-over, and the push-request, inactivity and
// INFO-hold timers.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/extension/client_session/scripted_fixture.hpp"

namespace corvane {
namespace {

using ClientProto::Session;

TEST_F(SessionTest, StartRelaysTransportProgressAndConnectingStartsTheEngine)
{
    test::LogCapture log;
    Session::Ptr s = make();
    EXPECT_TRUE(transport().calls.empty());  // construction never touches the network
    s->start();
    EXPECT_EQ(transport().calls, (std::vector<std::string>{"set_parent", "start"}));
    transport().proto = Protocol(Protocol::UDPv4);
    s->transport_resolving();
    s->transport_waiting_for_proxy();
    s->transport_waiting();
    EXPECT_EQ(events->names, (std::vector<std::string>{"RESOLVE", "WAIT_PROXY", "WAIT"}));

    s->transport_connecting();
    EXPECT_NE(log.text().find("Connecting to [vpn.example.net]:443 (192.0.2.7) via UDPv4\n"), std::string::npos)
        << log.text();
    ASSERT_EQ(transport().sent.size(), 1u);
    EXPECT_EQ(static_cast<unsigned char>(transport().sent[0][0]) >> 3, 7u);  // the client's initial reset
    EXPECT_EQ(s->housekeeping_arms(), 1u);
    EXPECT_FALSE(s->first_packet_received());

    // The transport's first packet, however bad, raises CONNECTING once; a packet of no key context
    // counts KEY_STATE_ERROR.
    transport().receive(1);
    transport().receive(20);
    EXPECT_EQ(count(events->names, "CONNECTING"), 1u);
    EXPECT_TRUE(s->first_packet_received());
    EXPECT_EQ(stats->get_error_count(Error::KEY_STATE_ERROR), 2u);
    EXPECT_EQ(stats->last_packet_received(), Time::now());
    s->stop(false);
}

// A renegotiated key that becomes active is the driver's news; the first key's is the session's own.
TEST_F(SessionTest, RenegotiatedKeyTellsTheDriver)
{
    test::LogCapture log;
    Session::Ptr s = make();
    s->active(false);
    EXPECT_EQ(driver.calls, std::vector<std::string>{"renegotiated"});
    EXPECT_EQ(count(log.lines, "Session is ACTIVE\n"), 0u);
    s->active(true);
    EXPECT_EQ(driver.calls.size(), 1u);
    EXPECT_EQ(count(log.lines, "Session is ACTIVE\n"), 1u);
    s->stop(false);
}

TEST_F(SessionTest, RelayFactoryConnectsAtOnce)
{
    factory->relay = true;
    test::LogCapture log;
    Session::Ptr s = make();
    s->start();
    EXPECT_EQ(transport().calls, (std::vector<std::string>{"set_parent"}));  // not started again
    EXPECT_NE(log.text().find("Connecting to "), std::string::npos);
    EXPECT_EQ(transport().sent.size(), 1u);
    s->stop(false);
}

// The three error entry points: the log line, the recorded type (kept at SUCCESS for SUCCESS), the
// driver told once, transport stopped; a second stop does nothing.
TEST_F(SessionTest, ErrorEntryPointsEndTheSession)
{
    struct Case {
        const char* name;
        void (Session::*entry)(Error::Type, const std::string&);
        Error::Type type;
        const char* log;
        const char* terminated;
    };
    const Case cases[] = {
        {"transport", &Session::transport_error, Error::TRANSPORT_ERROR, "Transport Error: boom\n",
         "terminated TRANSPORT_ERROR boom"},
        {"transport SUCCESS", &Session::transport_error, Error::SUCCESS, "Transport Error: boom\n",
         "terminated SUCCESS "},
        {"proxy", &Session::proxy_error, Error::PROXY_ERROR, "Proxy Error: boom\n", "terminated PROXY_ERROR boom"},
        {"tun", &Session::tun_error, Error::TUN_ERROR, "TUN Error: boom\n", "terminated TUN_ERROR boom"},
        {"tun halt", &Session::tun_error, Error::TUN_HALT, "TUN Error: boom\n", "terminated TUN_HALT boom"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        driver.calls.clear();
        factory->transport.reset(new SendingTransport);
        Session::Ptr s = make();
        s->start();
        test::LogCapture log;
        ((*s).*c.entry)(c.type, "boom");
        EXPECT_EQ(log.text(), c.log);
        EXPECT_TRUE(s->is_halted());
        EXPECT_EQ(driver.calls, std::vector<std::string>{c.terminated});
        EXPECT_EQ(transport().calls.back(), "stop");
        s->stop(true);
        EXPECT_EQ(driver.calls.size(), 1u);
    }
}

TEST_F(SessionTest, WithoutADriverTheEntryPointsThrow)
{
    Session::Ptr s = make(false);
    s->start();
    const auto what = [](auto&& f) {
        try {
            f();
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string("no exception");
    };
    EXPECT_EQ(what([&] { s->transport_error(Error::TRANSPORT_ERROR, "t"); }), "transport_exception: t");
    EXPECT_EQ(what([&] { s->proxy_error(Error::PROXY_ERROR, "p"); }), "proxy_exception: p");
    EXPECT_EQ(what([&] { s->tun_error(Error::TUN_ERROR, "u"); }), "tun_exception: u");
    EXPECT_EQ(s->fatal_error(), Error::TUN_ERROR);
    EXPECT_FALSE(s->is_halted());
}

TEST_F(SessionTest, PostCcMsgRefusesUnsafeText)
{
    struct Case {
        std::string text;
        bool sent;
    };
    const Case cases[] = {
        {"ACC,proto,6,A,hello", true},
        {"gr\xc3\xbc\xc3\x9f", true},
        {"tab\there", false},
        {"line\n", false},
        {std::string("nul\0x", 5), false},
        {"bad \xc3", false},
    };
    Session::Ptr s = make();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        events->names.clear();
        events->events.clear();
        s->post_cc_msg(c.text);
        if (c.sent) {
            EXPECT_TRUE(events->names.empty());
        } else {
            ASSERT_EQ(events->names, std::vector<std::string>{"UNSUPPORTED_FEATURE"});
            EXPECT_EQ(events->events[0]->render(),
                      "name: Invalid chars in control message, reason: Control channel message with invalid "
                      "characters not allowed to be send with post_cc_msg, critical: 0");
        }
    }
    s->stop(false);
    events->names.clear();
    s->post_cc_msg("tab\there");  // halted: ignored
    s->send_control_text("x");
    EXPECT_TRUE(events->names.empty());
}

TEST_F(SessionTest, DisableKeepaliveHandsOutWholeSeconds)
{
    struct Case {
        Time ping, timeout;
        std::uint32_t ping_s, timeout_s;
        bool enabled;
    };
    const Case cases[] = {
        {Time::seconds(10), Time::seconds(60), 10, 60, true},
        {Time::from_raw(10 * 1024 + 1000), Time::infinite(), 10, 0, true},
        {Time(), Time::infinite(), 0, 0, false},
        {Time::infinite(), Time(), 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ping_s);
        config = options->session_config(true);
        config->transport_factory = factory;
        config->proto_context_config->keepalive_ping = c.ping;
        config->proto_context_config->keepalive_timeout = c.timeout;
        Session::Ptr s = make();
        EXPECT_EQ(s->keepalive_enabled(), c.enabled);
        std::uint32_t ping = 99, timeout = 99;
        s->disable_keepalive(ping, timeout);
        EXPECT_EQ(ping, c.ping_s);
        EXPECT_EQ(timeout, c.timeout_s);
        EXPECT_FALSE(s->keepalive_enabled());
        EXPECT_TRUE(config->proto_context_config->keepalive_timeout_early.is_infinite());
    }
}

// A tun client may hand over packets while the queue is below the limit; one that hands them over
// regardless has those beyond the limit dropped.
TEST_F(SessionTest, FullTcpQueueDropsTunPackets)
{
    config->tcp_queue_limit = 2;
    Session::Ptr s = make();
    s->start();
    for (const std::size_t queue : {0u, 1u, 2u, 3u}) {
        transport().queue = queue;
        EXPECT_EQ(s->tun_recv_ready(), queue < 2) << queue;
    }
    const std::size_t before = transport().sent.size();
    BufferAllocated pkt(100, BufAllocFlags::START_FULL);
    s->tun_recv(pkt);
    EXPECT_EQ(stats->get_error_count(Error::TCP_OVERFLOW), 1u);
    EXPECT_EQ(transport().sent.size(), before);
    s->stop(false);
}

// Push requests at once, then after 1, 2, 3, 3 s; GET_CONFIG once, with the first.
TEST_F(SessionTest, PushRequestRhythm)
{
    test::LogCapture log;
    Session::Ptr s = make();
    s->active(true);
    const auto requests = [&] { return count(log.lines, "Sending PUSH_REQUEST to server...\n"); };
    run();
    EXPECT_EQ(requests(), 1u);
    EXPECT_EQ(count(events->names, "GET_CONFIG"), 1u);
    // Each request is armed when the previous one went out, so each gap counts from there.
    const int gaps_ms[] = {1000, 2000, 3000, 3000, 3000};
    for (const int gap : gaps_ms) {
        const std::size_t before = requests();
        advance(std::chrono::milliseconds(gap - 100));
        EXPECT_EQ(requests(), before) << gap;
        advance(200ms);
        EXPECT_EQ(requests(), before + 1) << gap;
    }
    EXPECT_EQ(count(events->names, "GET_CONFIG"), 1u);
    s->stop(false);
    advance(10s);
    EXPECT_EQ(requests(), 6u);
}

// The inactivity watch: every observed tun byte count restarts the 60 s timer, or with a byte threshold
// only once that many bytes came since the last restart; the expiry ends the session with
// INACTIVE_TIMEOUT after "inactive timer expired".
TEST_F(SessionTest, InactivityWatch)
{
    struct Add {
        int at_s;
        SessionStats::Stats counter;
        std::uint64_t bytes;
    };
    struct Case {
        const char* name;
        std::uint32_t threshold;
        std::vector<Add> adds;
        int ends_at_s;
    };
    const Case cases[] = {
        {"no traffic", 0, {}, 60},
        {"any traffic restarts", 0, {{50, SessionStats::TUN_BYTES_IN, 1}}, 110},
        {"below the threshold", 1000, {{50, SessionStats::TUN_BYTES_IN, 600}}, 60},
        {"threshold reached over both directions", 1000,
         {{20, SessionStats::TUN_BYTES_IN, 600}, {30, SessionStats::TUN_BYTES_OUT, 600}}, 90},
        {"other counters do not count", 0, {{50, SessionStats::BYTES_IN, 5000}}, 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        driver.calls.clear();
        test::LogCapture log;
        Session::Ptr s = make();
        const auto start = Time::now();
        const auto at = [&](int seconds) {
            const Time target = start + Time::seconds(static_cast<Time::base_type>(seconds));
            advance(std::chrono::microseconds((target - Time::now()).raw() * 1000000 / 1024));
        };
        s->start_inactivity_watch(Time::seconds(60), c.threshold);
        for (const Add& a : c.adds) {
            at(a.at_s);
            stats->inc_stat(a.counter, a.bytes);
            run();
        }
        at(c.ends_at_s - 1);
        EXPECT_TRUE(driver.calls.empty());
        at(c.ends_at_s + 1);
        EXPECT_EQ(driver.calls, std::vector<std::string>{"terminated INACTIVE_TIMEOUT "});
        EXPECT_EQ(s->fatal_error(), Error::INACTIVE_TIMEOUT);
        EXPECT_EQ(count(log.lines, "inactive timer expired\n"), 1u);
    }
}

// Observer registered, session stopped, counters added from another thread: nothing reaches the loop.
TEST_F(SessionTest, StoppedSessionHearsNoTraffic)
{
    Session::Ptr s = make();
    s->start_inactivity_watch(Time::seconds(60), 0);
    s->stop(false);
    run();  // the cancelled waits complete
    std::thread other([&] {
        for (int i = 0; i < 1000; ++i)
            stats->inc_stat(SessionStats::TUN_BYTES_IN, 1);
    });
    other.join();
    EXPECT_EQ(io.poll(), 0u);
    advance(120s);
    EXPECT_TRUE(driver.calls.empty());
}

// INFO events held until 1 s after the hold timer was armed, then posted in order; later ones at once.
TEST_F(SessionTest, HeldInfoEventsReleasedInOrder)
{
    Session::Ptr s = make();
    s->hold_or_post_info(ClientEvent::Base::Ptr(new ClientEvent::Info("one")));
    s->hold_or_post_info(ClientEvent::Base::Ptr(new ClientEvent::Info("two")));
    s->schedule_info_hold_callback();
    advance(990ms);
    EXPECT_TRUE(events->events.empty());
    advance(20ms);
    ASSERT_EQ(events->events.size(), 2u);
    EXPECT_EQ(events->events[0]->render(), "one");
    EXPECT_EQ(events->events[1]->render(), "two");
    s->hold_or_post_info(ClientEvent::Base::Ptr(new ClientEvent::Info("three")));
    ASSERT_EQ(events->events.size(), 3u);
    EXPECT_EQ(events->events[2]->render(), "three");
    s->stop(false);
}


// The housekeeping timer follows the engine's next deadline (here the keepalive send deadline) but is
// moved only when that deadline comes more than 0.5 s earlier or more than 1 s later.
TEST_F(SessionTest, HousekeepingTimerThresholds)
{
    ProtoConfig& pc = *config->proto_context_config;
    pc.keepalive_ping = Time::seconds(10);
    pc.keepalive_timeout = Time::infinite();
    pc.keepalive_timeout_early = Time::infinite();
    Session::Ptr s = make();
    s->start();
    const Buffer nothing;
    BufferAllocated empty;
    const auto packet_sent_with_ping = [&](Time ping) {
        pc.keepalive_ping = ping;
        s->control_net_send(nothing);  // accepted: the send deadline becomes now + ping
        s->tun_recv(empty);            // an entry point that re-evaluates the timer
    };
    packet_sent_with_ping(Time::seconds(10));
    EXPECT_EQ(s->housekeeping_arms(), 1u);

    struct Step {
        const char* name;
        Time ping;
        std::uint64_t arms;
    };
    // In ticks: armed for 10240 (10 s).
    const Step steps[] = {
        {"0.3 s earlier: kept", Time::from_raw(10240 - 307), 1},
        {"0.5 s earlier: kept", Time::from_raw(10240 - 512), 1},
        {"1 s later than armed: kept", Time::from_raw(10240 + 1024), 1},
        {"0.6 s earlier: moved", Time::from_raw(10240 - 614), 2},
        {"2 s later: moved", Time::from_raw(10240 - 614 + 2048), 3},
        {"same: kept", Time::from_raw(10240 - 614 + 2048), 3},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        packet_sent_with_ping(step.ping);
        EXPECT_EQ(s->housekeeping_arms(), step.arms);
    }

    // No traffic: the timer fires for the ping (sent on the data channel) and arms for the next one.
    const std::size_t sent = transport().sent.size();
    advance(11500ms);
    EXPECT_EQ(s->housekeeping_arms(), 4u);
    EXPECT_GE(transport().sent.size(), sent);
    EXPECT_FALSE(s->is_halted());
    s->stop(false);
}

// A server that never answers: the receive deadline passes, the engine invalidates its keys with
// KEEPALIVE_TIMEOUT, and the session ends without an error type of its own, so the driver restarts.
TEST_F(SessionTest, SilentServerInvalidatesTheSession)
{
    ProtoConfig& pc = *config->proto_context_config;
    pc.keepalive_timeout_early = Time::seconds(15);
    pc.keepalive_timeout = Time::seconds(15);
    test::LogCapture log;
    Session::Ptr s = make();
    s->start();
    s->transport_connecting();
    advance(14s);
    EXPECT_TRUE(driver.calls.empty());
    advance(2s);
    EXPECT_EQ(driver.calls, std::vector<std::string>{"terminated SUCCESS "});
    EXPECT_EQ(count(log.lines, "Session invalidated: KEEPALIVE_TIMEOUT\n"), 1u) << log.text();
    EXPECT_EQ(stats->get_error_count(Error::KEEPALIVE_TIMEOUT), 1u);
    EXPECT_TRUE(s->is_halted());
}


// A control message with an unsafe character is dropped with its log line and said with a WARN event
// that names its verb (the first few of a session: a server cannot flood the events); a trimmed one
// that names no handler, or one whose handler belongs to the next layer, passes silently. A PUSH_REPLY
// the session still waits for ends it with the reason, naming the option: the server would send the
// same one again. A push whose unsafe bytes sit only in values the tunnel's settings leave out alone is
// read.
TEST_F(SessionTest, ControlMessagesWithUnsafeCharactersAreRefusedAndSaid)
{
    Session::Ptr s = make();
    const auto receive = [&](const std::string& text) {
        test::LogCapture log;
        events->names.clear();
        events->events.clear();
        s->control_recv(BufferPtr(new BufferAllocatedRc(reinterpret_cast<const unsigned char*>(text.data()), text.size())));
        return log.text();
    };
    const auto warned = [&] { return events->names.empty() ? std::string() : events->events.back()->render(); };
    const std::string dropped = "Control channel message with invalid characters received, ignoring message\n";
    const std::string why = " refused: it holds invalid UTF-8 or a control character";
    struct Case {
        std::string text;
        std::string log;
        std::string warning;
    };
    const Case cases[] = {
        {std::string("INFO,a\tb\0", 9), dropped, "INFO" + why},
        {"HALT,\x1b[0m", dropped, "HALT" + why},
        {"PUSH_UPDATE,route 10.1.0.0 255.255.0.0 \xff", dropped, "push update" + why + " in option 0 (route)"},
        {"HALTING\x01", dropped, "control message" + why},
        {std::string("UNKNOWN,x\r\n\0", 12), "", ""},
        {std::string("\0\0", 2), "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(receive(c.text), c.log);
        EXPECT_EQ(warned(), c.warning);
    }
    // Eight a session are said: four more of these ten.
    std::size_t said = 0;
    for (int i = 0; i < 10; ++i) {
        receive("INFO,\x7f");
        said += events->of(ClientEvent::WARN).size();
    }
    EXPECT_EQ(said, 4u);
    EXPECT_TRUE(driver.calls.empty());

    // A push whose unsafe byte sits in a domain is read: the tunnel's settings leave the domain out.
    EXPECT_EQ(receive("PUSH_UPDATE,dhcp-option DOMAIN ev\x01il.test").find(
                  "PUSH_UPDATE holds invalid UTF-8 or a control character only in values the tunnel's settings leave out"),
              0u);
    EXPECT_EQ(warned(), "");
    EXPECT_TRUE(driver.calls.empty());

    EXPECT_EQ(receive(std::string("PUSH_REPLY,a\0b\0", 15)).rfind(dropped, 0), 0u);
    EXPECT_EQ(driver.calls, std::vector<std::string>{"terminated CLIENT_RESTART PUSH_REPLY" + why + " in option 0 (a\\x00b)"});
    EXPECT_TRUE(s->is_halted());
}

}  // namespace
}  // namespace corvane
