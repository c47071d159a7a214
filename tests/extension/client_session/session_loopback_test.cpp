// The client session end to end: built by the client options from a corpus profile (its PKI and
// tls-crypt key swapped for the ones the loopback test server loads, the port pointed at the server),
// with the extension's tun client factory over a fake system interface, over real UDP and TCP sockets on
// 127.0.0.1 to the loopback test server, on real time with a deadline per wait. The server holds the
// push, so these runs end at an active key: what the session logs and raises on the way, the
// credentials the server sees, a renegotiation the server starts, and a server that goes away.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/corvane/client/my_session_stats.hpp"
#include "core/corvane/client/session.hpp"
#include "core/corvane/config/client_options.hpp"
#include "core/corvane/init_process.hpp"
#include "extension/tun/core_tun_client.hpp"
#include "tests/peer/test_peer.hpp"
#include "tests/support/data_files.hpp"
#include "tests/support/fake_system_interface.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/loopback_profile.hpp"
#include "tests/support/profile_options.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using ClientProto::Session;

class RecordingEvents : public ClientEvent::Queue {
public:
    void add_event(ClientEvent::Base::Ptr event) override { names.emplace_back(event->name()); }
    std::vector<std::string> names;
};

class RecordingDriver : public ClientProto::NotifyCallback {
public:
    void session_terminated() override
    {
        calls.push_back(std::string("terminated ") + Error::name(session->fatal_error()));
    }
    void session_connected() override { calls.emplace_back("connected"); }
    void auth_pending_extend(int) override { calls.emplace_back("auth_pending_extend"); }
    void session_renegotiated() override { calls.emplace_back("renegotiated"); }

    Session* session = nullptr;
    std::vector<std::string> calls;
};

class TunFactory : public ExternalTun::Factory {
public:
    TunClientFactory::Ptr new_tun_factory(const ExternalTunSettings& settings, const OptionList&) override
    {
        return TunClientFactory::Ptr(new CoreTunClientFactory(settings, system));
    }
    test::FakeSystemInterface system;
};

struct SeenAuth {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> seen;
};

class LoopbackSession {
public:
    LoopbackSession(const std::string& profile_file, bool tcp, bool relay_profile, ClientCreds::Ptr creds)
    {
        peer::PeerOptions po;
        po.transport = tcp ? peer::Transport::TCP : peer::Transport::UDP;
        po.protection = relay_profile ? peer::Protection::NONE : peer::Protection::TLS_CRYPT;
        peer::PeerHooks hooks;
        hooks.authenticate = [this](const std::string& user, const std::string& password) -> std::optional<std::string> {
            const std::lock_guard<std::mutex> lock(auth.mutex);
            auth.seen.emplace_back(user, password);
            return std::nullopt;
        };
        hooks.push_request = [] { return false; };  // hold every push
        peer_.emplace(po, hooks);
        const unsigned short port = peer_->start();

        options_config.cli_stats = stats;
        options_config.extern_tun_factory = &tun;
        options_config.clientconf.port_override = std::to_string(port);
        profile = test::profile_of(test::loopback_profile(profile_file, tcp));
        options.reset(new ClientOptions(profile, options_config));
        config = options->session_config(true);
        config->cli_events = events;
        config->creds = std::move(creds);
        session.reset(new Session(io, *config, &driver));
        driver.session = session.get();
    }
    ~LoopbackSession()
    {
        if (session)
            session->stop(false);
        io.poll();
    }

    // Runs the event loop until `done` holds; false when 20 s pass first.
    template <typename Done>
    bool run_until(Done done)
    {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            io.run_for(10ms);
            io.restart();
        }
        return true;
    }
    bool logged(const test::LogCapture& log, const std::string& line) const
    {
        for (const auto& l : log.lines)
            if (l == line)
                return true;
        return false;
    }

    peer::TestPeer& peer() { return *peer_; }

    SeenAuth auth;
    InitProcess::Init init;
    asio::io_context io;
    ClientAPI::MySessionStats::Ptr stats{new ClientAPI::MySessionStats};
    TunFactory tun;
    ClientOptions::Config options_config;
    OptionList profile;
    ClientOptions::Ptr options;
    ClientProto::SessionConfig::Ptr config;
    RCPtr<RecordingEvents> events{new RecordingEvents};
    RecordingDriver driver;
    Session::Ptr session;

private:
    std::optional<peer::TestPeer> peer_;
};

ClientCreds::Ptr alice()
{
    ClientCreds::Ptr c(new ClientCreds);
    c->set_username("alice");
    c->set_password(SecretString("s3cret-loopback"));
    return c;
}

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
    EXPECT_EQ(ls.driver.calls, std::vector<std::string>{"terminated TRANSPORT_ERROR"});
    bool transport_error_line = false;
    for (const auto& l : log.lines)
        transport_error_line = transport_error_line || l.rfind("Transport Error: ", 0) == 0;
    EXPECT_TRUE(transport_error_line) << log.text();
    EXPECT_TRUE(ls.session->is_halted());
}

}  // namespace
}  // namespace corvane
