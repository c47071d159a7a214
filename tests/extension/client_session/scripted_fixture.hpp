#pragma once
// The client session against a scripted transport, with the protocol configuration built by the client
// options from a corpus profile, the extension's tun client over a fake system interface, and time on a
// manual clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "core/corvane/client/my_session_stats.hpp"
#include "core/corvane/client/session.hpp"
#include "core/corvane/config/client_options.hpp"
#include "core/corvane/init_process.hpp"
#include "tests/extension/client_session/session_recorders.hpp"
#include "tests/support/data_files.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/profile_options.hpp"
#include "tests/support/transport_fakes.hpp"

namespace corvane {

using namespace std::chrono_literals;

// A transport that keeps what the session sends and reports a settable queue length.
class SendingTransport : public test::FakeTransport {
public:
    using Ptr = RCPtr<SendingTransport>;
    bool send_copy(const ConstBuffer& buf) override
    {
        sent.emplace_back(reinterpret_cast<const char*>(buf.c_data()), buf.size());
        return !halted;
    }
    bool send_move(BufferAllocated& buf) override { return send_copy(buf); }
    std::size_t send_queue_size() const override { return queue; }

    std::vector<std::string> sent;
    std::size_t queue = 0;
};

class ScriptedTransportFactory : public TransportClientFactory {
public:
    TransportClient::Ptr create_client(asio::io_context&, TransportClientParent* parent) override
    {
        transport->set_parent(parent);
        return transport;
    }
    bool is_relay() override { return relay; }

    SendingTransport::Ptr transport{new SendingTransport};
    bool relay = false;
};

class SessionTest : public ::testing::Test {
protected:
    SessionTest() : clock(1'700'000'000s)
    {
        options_config.cli_stats = stats;
        options_config.extern_tun_factory = &tun;
        profile = test::profile_of(test::read_data("profiles/udp-tls-crypt.crvn"));
        options.reset(new ClientOptions(profile, options_config));
        config = options->session_config(true);
        config->transport_factory = factory;
        config->cli_events = events;
    }

    // A session with the driver (or without, for the throwing forms).
    ClientProto::Session::Ptr make(bool with_driver = true)
    {
        ClientProto::Session::Ptr s(new ClientProto::Session(io, *config, with_driver ? &driver : nullptr));
        driver.session = s.get();
        s->set_gateway_lookup([](const IP::Addr&) { return MacGatewayInfo(RouteAnswer{}); });
        return s;
    }
    SendingTransport& transport() { return *factory->transport; }
    // Runs what the loop has due, as a connection's thread would.
    void run() { io.run_for(20ms); io.restart(); }
    void advance(std::chrono::microseconds d)
    {
        clock.advance(d);
        run();
    }
    std::size_t count(const std::vector<std::string>& v, const std::string& s)
    {
        return static_cast<std::size_t>(std::count(v.begin(), v.end(), s));
    }

    test::ManualClock clock;
    InitProcess::Init init;  // after the clock: the time base comes from it
    asio::io_context io;
    ClientAPI::MySessionStats::Ptr stats{new ClientAPI::MySessionStats};
    test::SystemTunFactory tun;
    ClientOptions::Config options_config;
    OptionList profile;
    ClientOptions::Ptr options;
    ClientProto::SessionConfig::Ptr config;
    RCPtr<ScriptedTransportFactory> factory{new ScriptedTransportFactory};
    RCPtr<test::RecordingEvents> events{new test::RecordingEvents};
    test::RecordingDriver driver;
};

}  // namespace corvane
