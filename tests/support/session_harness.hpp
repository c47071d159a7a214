#pragma once
// A client session (ClientProto::Session) in one process with a server protocol context, over the TLS
// stand-in of loopback_session.hpp: the session's transport hands its packets to the harness, which
// carries them to the server and back, and its tun client is a stand-in that reports the tunnel
// connected, counts the tun bytes as a real one does and hands each packet to the harness. No sockets,
// no event-loop thread: the harness polls the session's loop. For the fuzz target and the benchmark of
// the session. Header-only, without test-framework includes.

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "core/corvane/client/session.hpp"
#include "tests/support/loopback_session.hpp"
#include "tests/support/transport_fakes.hpp"

namespace corvane::test {

// A datagram transport: control packets are queued for the harness, data packets go to `on_data`.
class PipeTransport : public FakeTransport {
public:
    using Ptr = RCPtr<PipeTransport>;
    PipeTransport()
    {
        addr = IP::Addr::from_string("127.0.0.1");
        proto = Protocol(Protocol::UDPv4);
        host = "127.0.0.1";
        port = "1194";
    }
    bool send_copy(const ConstBuffer& buf) override
    {
        if (halted)
            return false;
        if (keep_control)
            control.emplace_back(reinterpret_cast<const char*>(buf.c_data()), buf.size());
        return true;
    }
    bool send_move(BufferAllocated& buf) override
    {
        if (halted)
            return false;
        if (on_data)
            on_data(buf);
        else
            send_copy(buf);
        return true;
    }
    bool has_send_queue() const override { return false; }
    // Connected at once, on the next turn of the loop as a real transport reports it.
    void start() override
    {
        FakeTransport::start();
        if (io)
            asio::post(*io, [self = Ptr(this)] {
                if (!self->halted && self->parent)
                    self->parent->transport_connecting();
            });
    }

    asio::io_context* io = nullptr;
    std::deque<std::string> control;
    bool keep_control = true;
    std::function<void(BufferAllocated&)> on_data;
};

class PipeTransportFactory : public TransportClientFactory {
public:
    TransportClient::Ptr create_client(asio::io_context& io, TransportClientParent* parent) override
    {
        transport->set_parent(parent);
        transport->io = &io;
        return transport;
    }
    PipeTransport::Ptr transport{new PipeTransport};
};

// A tun client that configures nothing: its start reports the tunnel connected.
class PipeTun : public TunClient {
public:
    PipeTun(TunClientParent& parent, SessionStats::Ptr stats) : parent_(&parent), stats_(std::move(stats)) {}
    void tun_start(OptionList&, TransportClient&, CryptoDCSettings&) override
    {
        parent_->tun_configuring();
        parent_->tun_connected();
    }
    void tun_stop() override {}
    void set_disconnect() override {}
    bool tun_send(BufferAllocated& buf) override
    {
        stats_->inc_stat(SessionStats::TUN_BYTES_OUT, buf.size());
        stats_->inc_stat(SessionStats::TUN_PACKETS_OUT, 1);
        if (on_packet)
            on_packet(buf);
        return true;
    }
    std::string tun_name() const override { return "pipe"; }
    std::string vpn_ip4() const override { return "10.8.0.2"; }
    std::string vpn_ip6() const override { return {}; }
    std::int32_t vpn_mtu() const override { return 0; }
    void set_mssfix(std::uint32_t value) override { mssfix = value; }
    bool apply_push_update(OptionList&, TransportClient&) override
    {
        ++updates;
        return true;
    }

    // A packet read from the "system": counted, then handed to the session.
    void receive(BufferAllocated& buf)
    {
        stats_->inc_stat(SessionStats::TUN_BYTES_IN, buf.size());
        stats_->inc_stat(SessionStats::TUN_PACKETS_IN, 1);
        parent_->tun_recv(buf);
    }

    std::function<void(BufferAllocated&)> on_packet;
    std::uint32_t mssfix = 0;
    int updates = 0;

private:
    TunClientParent* parent_;
    SessionStats::Ptr stats_;
};

class PipeTunFactory : public TunClientFactory {
public:
    explicit PipeTunFactory(SessionStats::Ptr stats) : stats_(std::move(stats)) {}
    TunClient::Ptr new_tun_client_obj(asio::io_context&, TunClientParent& parent, TransportClient*) override
    {
        tun.reset(new PipeTun(parent, stats_));
        return tun;
    }
    bool peer_info_flag() const override { return true; }

    RCPtr<PipeTun> tun;

private:
    SessionStats::Ptr stats_;
};

class CountingEvents : public ClientEvent::Queue {
public:
    void add_event(ClientEvent::Base::Ptr event) override { ++count[event->id()]; }
    std::size_t count[ClientEvent::N_TYPES] = {};
};

class SilentDriver : public ClientProto::NotifyCallback {
public:
    void session_terminated() override { ++terminated; }
    void session_connected() override { ++connected; }
    void auth_pending_extend(int) override {}
    void session_renegotiated() override {}
    int terminated = 0;
    int connected = 0;
};

struct SessionHarness {
    // A session of `cipher` (P_DATA_V2 with `op32`) and its server; `with_driver` null makes the
    // session throw its ending exceptions instead of stopping.
    SessionHarness(const char* cipher, bool op32, bool with_driver = true)
        : server(true, op32, &server_now),
          config(make_config(cipher, op32)),
          session(new ClientProto::Session(io, *config, with_driver ? &driver : nullptr))
    {
        server.config->dc_settings.choose_cipher(CryptoAlgs::lookup(cipher));
        session->set_gateway_lookup([](const IP::Addr&) { return MacGatewayInfo(RouteAnswer{}); });
    }
    ~SessionHarness()
    {
        session->stop(false);
        io.poll();
    }

    ClientProto::SessionConfig::Ptr make_config(const char* cipher, bool op32)
    {
        ClientProto::SessionConfig::Ptr c(new ClientProto::SessionConfig);
        c->proto_context_config = LoopbackEnd::make_config(false, op32, stats, &server_now);
        c->proto_context_config->dc_settings.choose_cipher(CryptoAlgs::lookup(cipher));
        c->proto_context_options.reset(new ProtoContextCompressionOptions());
        c->transport_factory = transport_factory;
        c->tun_factory = tun_factory;
        c->cli_stats = stats;
        c->cli_events = events;
        c->info = true;
        c->echo = true;
        return c;
    }

    PipeTransport& transport() { return *transport_factory->transport; }

    // Passes packets both ways and runs the session's due handlers until nothing moves (at most 50
    // rounds).
    void pump()
    {
        for (int round = 0; round < 50; ++round) {
            io.poll();
            io.restart();
            bool moved = false;
            while (!transport().control.empty()) {
                const std::string p = std::move(transport().control.front());
                transport().control.pop_front();
                server.receive(reinterpret_cast<const unsigned char*>(p.data()), p.size());
                moved = true;
            }
            for (const std::string& p : server.cb.take_sent()) {
                BufferAllocated buf;
                config->proto_context_config->frame->context(Frame::READ_LINK_UDP).prepare_buffer(buf);
                buf.write(reinterpret_cast<const unsigned char*>(p.data()), p.size());
                session->transport_recv(buf);
                moved = true;
            }
            if (!moved)
                return;
        }
    }

    // Starts the session and runs the negotiation; true when the server's key is active.
    bool negotiate()
    {
        server.proto.reset();
        server.proto.start();
        server.proto.flush(true);
        session->start();
        pump();
        return server.proto.primary() && server.proto.primary()->has_data_channel();
    }

    // The server sends a control message to the session.
    void server_says(const std::string& text)
    {
        server.proto.control_send(text);
        server.proto.flush(true);
        pump();
    }

    Time server_now = Time::seconds(1000);
    asio::io_context io;
    SessionStats::Ptr stats{new SessionStats};
    RCPtr<CountingEvents> events{new CountingEvents};
    SilentDriver driver;
    RCPtr<PipeTransportFactory> transport_factory{new PipeTransportFactory};
    RCPtr<PipeTunFactory> tun_factory{new PipeTunFactory(stats)};
    LoopbackEnd server;
    ClientProto::SessionConfig::Ptr config;
    ClientProto::Session::Ptr session;
};

}  // namespace corvane::test
