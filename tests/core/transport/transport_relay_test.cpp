#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "core/corvane/transport/transport_relay_factory.hpp"
#include "tests/support/expect_what.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/transport_fakes.hpp"

namespace corvane {
namespace {

using test::FakeTransport;
using test::RecordingTransportParent;

// The hand-over as the ending session performs it: the placeholder takes the transport's place, and the
// transport is parked in a new factory.
struct HandOver {
    asio::io_context io;
    FakeTransport::Ptr transport{new FakeTransport()};
    RecordingTransportParent ending;
    TransportClient::Ptr placeholder;
    TransportRelayFactory::Ptr factory;

    HandOver()
    {
        transport->set_parent(&ending);
        placeholder.reset(new TransportRelayFactory::TransportClientNull(*transport));
        factory.reset(new TransportRelayFactory(io, transport, false));
        transport->calls.clear();
    }
};

TEST(TransportRelay, ParksTheTransportAndHandsItToTheNextSessionWithoutRestart)
{
    HandOver h;
    EXPECT_TRUE(h.factory->is_relay());
    ASSERT_NE(h.transport->parent, &h.ending);
    EXPECT_FALSE(h.transport->parent->carries_tunnel_protocol());  // the ending session's answer

    // The ending session tears down with the placeholder: the real transport stays up.
    h.placeholder->stop();
    h.placeholder.reset();
    EXPECT_FALSE(h.transport->halted);

    // Packets between the sessions are dropped.
    h.transport->receive(20);
    EXPECT_TRUE(h.ending.calls.empty());

    RecordingTransportParent next;
    const TransportClient::Ptr taken = h.factory->create_client(h.io, &next);
    EXPECT_EQ(taken.get(), h.transport.get());
    EXPECT_EQ(h.transport->parent, &next);
    EXPECT_EQ(h.transport->calls, std::vector<std::string>{"set_parent"});
    h.transport->receive(20);
    EXPECT_EQ(next.calls, std::vector<std::string>{"transport_recv(20)"});

    // The factory going away after the hand-over leaves the transport to the next session.
    h.factory.reset();
    EXPECT_FALSE(h.transport->halted);
}

TEST(TransportRelay, PlaceholderAnswersWithWhatTheTransportWas)
{
    HandOver h;
    TransportClient& p = *h.placeholder;
    ConstBuffer cb;
    BufferAllocated b(8, BufAllocFlags::START_FULL);
    EXPECT_FALSE(p.send_copy(cb));
    EXPECT_FALSE(p.send_move(b));
    EXPECT_FALSE(p.send_queue_empty());
    EXPECT_FALSE(p.has_send_queue());
    EXPECT_EQ(p.send_queue_size(), 0u);
    EXPECT_EQ(p.remote_port(), 0);
    EXPECT_EQ(p.native_handle(), 0);
    EXPECT_TRUE(p.remote_address() == IP::Addr::from_string("192.0.2.7"));
    EXPECT_EQ(p.protocol(), Protocol(Protocol::TCPv4));

    // Copied once: later changes of the transport do not show.
    h.transport->host = "other.example.net";
    std::string host, port, proto, addr;
    p.remote_endpoint_info(host, port, proto, addr);
    EXPECT_EQ(host, "vpn.example.net");
    EXPECT_EQ(port, "443");
    EXPECT_EQ(proto, "TCPv4");
    EXPECT_EQ(addr, "192.0.2.7");

    p.start();
    p.stop();
    EXPECT_TRUE(h.ending.calls.empty());
}

TEST(TransportRelay, NullParentLogsErrorsByTypeName)
{
    struct Case {
        bool proxy;
        Error::Type type;
        const char* line;
    };
    const Case cases[] = {
        {false, Error::RESOLVE_ERROR,
         "TransportRelayFactory: Transport Error in null parent: RESOLVE_ERROR : x\n"},
        {false, Error::SUCCESS, "TransportRelayFactory: Transport Error in null parent: SUCCESS : x\n"},
        {false, static_cast<Error::Type>(83),
         "TransportRelayFactory: Transport Error in null parent: UNKNOWN_ERROR_TYPE : x\n"},
        {true, Error::PROXY_ERROR, "TransportRelayFactory: Proxy Error in null parent: PROXY_ERROR : x\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        test::LogCapture log;
        TransportRelayFactory::NullParent parent(true);
        if (c.proxy)
            parent.proxy_error(c.type, "x");
        else
            parent.transport_error(c.type, "x");
        EXPECT_EQ(log.lines, std::vector<std::string>{c.line});
    }

    TransportRelayFactory::NullParent parent(true);
    std::uint32_t ping = 5, timeout = 5;
    parent.disable_keepalive(ping, timeout);
    EXPECT_EQ(ping, 0u);
    EXPECT_EQ(timeout, 0u);
    EXPECT_FALSE(parent.keepalive_enabled());
    EXPECT_TRUE(parent.carries_tunnel_protocol());
}

TEST(TransportRelay, AnotherEventLoopIsRefusedAndTheTransportStaysParked)
{
    HandOver h;
    TransportClientParent* parked_under = h.transport->parent;
    asio::io_context other;
    RecordingTransportParent next;
    test::expect_what<Exception>([&] { h.factory->create_client(other, &next); },
                                 "TransportRelayFactory: inconsistent io_context");
    EXPECT_EQ(h.transport->parent, parked_under);
    EXPECT_TRUE(h.factory->is_relay());
}

TEST(TransportRelay, AFailureWhileParkedEndsTheNextSessionAtOnce)
{
    for (const bool proxy : {false, true}) {
        SCOPED_TRACE(proxy ? "proxy" : "transport");
        HandOver h;
        test::LogCapture log;
        h.transport->fail(Error::TRANSPORT_ERROR, "link dead", proxy);
        h.transport->parent->transport_error(Error::NETWORK_EOF_ERROR, "later");  // only the first one counts
        EXPECT_FALSE(h.factory->is_relay());

        RecordingTransportParent next;
        const TransportClient::Ptr client = h.factory->create_client(h.io, &next);
        EXPECT_NE(client.get(), h.transport.get());
        EXPECT_TRUE(client->remote_address() == h.transport->addr);
        EXPECT_TRUE(next.calls.empty());

        // The session starts what is not a relay; the placeholder reports the kept failure once.
        client->start();
        client->start();
        const std::string expected = proxy ? "proxy_error(TRANSPORT_ERROR, link dead)"
                                           : "transport_error(TRANSPORT_ERROR, link dead)";
        EXPECT_EQ(next.calls, std::vector<std::string>{expected});
    }

    // Stopped before its start, the placeholder stays silent.
    HandOver h;
    h.transport->fail(Error::TRANSPORT_ERROR, "link dead");
    RecordingTransportParent next;
    const TransportClient::Ptr client = h.factory->create_client(h.io, &next);
    client->stop();
    client->start();
    EXPECT_TRUE(next.calls.empty());
}

TEST(TransportRelay, AFactoryDroppedBeforeTheHandOverStopsTheTransportFirst)
{
    HandOver h;
    h.factory.reset();
    EXPECT_EQ(h.transport->calls, std::vector<std::string>{"stop"});
    // Stopped, the transport reports nothing more to the null parent that went with the factory.
    h.transport->receive(20);
    h.transport->fail(Error::TRANSPORT_ERROR, "late");
}

}  // namespace
}  // namespace corvane
