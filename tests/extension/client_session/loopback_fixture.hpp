#pragma once
// A client session end to end against the loopback test server: built by the client options from a
// corpus profile (its PKI and tls-crypt key swapped for the ones the server loads, the port pointed at
// the server), with the extension's tun client factory over a fake system interface, over real UDP or
// TCP sockets on 127.0.0.1, on real time with a deadline per wait.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/corvane/client/my_session_stats.hpp"
#include "core/corvane/client/session.hpp"
#include "core/corvane/config/client_options.hpp"
#include "core/corvane/init_process.hpp"
#include "tests/extension/client_session/session_recorders.hpp"
#include "tests/peer/test_peer.hpp"
#include "tests/support/data_files.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/loopback_profile.hpp"
#include "tests/support/profile_options.hpp"

namespace corvane::test {

inline ClientCreds::Ptr alice()
{
    ClientCreds::Ptr c(new ClientCreds);
    c->set_username("alice");
    c->set_password(SecretString("s3cret-loopback"));
    return c;
}

struct LoopbackSetup {
    std::string profile_file = "udp-tls-crypt.crvn";
    bool tcp = false;
    bool relay_profile = false;
    ClientCreds::Ptr creds;
    bool hold_push = true;           // the server holds every PUSH_REQUEST until release_push
    std::string profile_extra;       // profile lines appended
    bool info = false;               // the session's INFO and echo flags
    bool echo = false;
    std::function<void(peer::PeerOptions&)> peer_options;  // changes to the server's options
    std::uint64_t push_budget = 0;   // the session's budget for pushed options in bytes; 0: the usual one
    // The server's answer to the credentials (see PeerHooks::authenticate); accepted when unset.
    std::function<std::optional<std::string>(const std::string&, const std::string&)> refuse;
    // The server's look at each text message of the client first (see PeerHooks::control_message).
    std::function<bool(const std::string&, const peer::SendText&)> control_message;
};

class LoopbackSession {
public:
    struct SeenAuth {
        std::mutex mutex;
        std::vector<std::pair<std::string, std::string>> seen;
    };

    explicit LoopbackSession(LoopbackSetup setup) : setup_(std::move(setup))
    {
        peer::PeerOptions po;
        po.transport = setup_.tcp ? peer::Transport::TCP : peer::Transport::UDP;
        po.protection = setup_.relay_profile ? peer::Protection::NONE : peer::Protection::TLS_CRYPT;
        if (setup_.peer_options)
            setup_.peer_options(po);
        peer::PeerHooks hooks;
        hooks.authenticate = [this](const std::string& user,
                                    const std::string& password) -> std::optional<std::string> {
            const std::lock_guard<std::mutex> lock(auth.mutex);
            auth.seen.emplace_back(user, password);
            return setup_.refuse ? setup_.refuse(user, password) : std::nullopt;
        };
        if (setup_.hold_push)
            hooks.push_request = [] { return false; };
        hooks.control_message = setup_.control_message;
        peer_.emplace(po, hooks);
        const unsigned short port = peer_->start();

        options_config.cli_stats = stats;
        options_config.extern_tun_factory = &tun;
        options_config.clientconf.port_override = std::to_string(port);
        profile = profile_of(loopback_profile(setup_.profile_file, setup_.tcp, setup_.profile_extra));
        options.reset(new ClientOptions(profile, options_config));
        new_session();
    }
    LoopbackSession(const std::string& profile_file, bool tcp, bool relay_profile, ClientCreds::Ptr creds)
        : LoopbackSession(setup_of(profile_file, tcp, relay_profile, std::move(creds)))
    {
    }
    ~LoopbackSession()
    {
        if (session)
            session->stop(false);
        io.poll();
    }

    // Stops the current session (without telling the driver) and makes the next attempt's, with the
    // same credentials; the driver's calls and the events start anew.
    void new_session()
    {
        if (session)
            session->stop(false);
        io.poll();
        config = options->session_config(true);
        config->cli_events = events = RCPtr<RecordingEvents>(new RecordingEvents);
        config->creds = setup_.creds;
        config->info = setup_.info;
        config->echo = setup_.echo;
        if (setup_.push_budget)
            config->push_limits.max_bytes = setup_.push_budget;
        if (setup_.creds && !setup_.creds->session_token().empty())
            config->proto_context_config->send_credentials = true;
        driver = RecordingDriver();
        session.reset(new ClientProto::Session(io, *config, &driver));
        driver.session = session.get();
    }

    // Runs the event loop until `done` holds; false when 20 s pass first.
    template <typename Done>
    bool run_until(Done done)
    {
        using namespace std::chrono_literals;
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            io.run_for(10ms);
            io.restart();
        }
        return true;
    }
    static bool logged(const LogCapture& log, const std::string& line)
    {
        for (const auto& l : log.lines)
            if (l == line)
                return true;
        return false;
    }
    // Starts the session and runs until CONNECTED was posted (the push must not be held).
    bool connect()
    {
        session->start();
        return run_until([&] { return session->reached_connected() && !events->of(ClientEvent::CONNECTED).empty(); });
    }

    peer::TestPeer& peer() { return *peer_; }

    SeenAuth auth;
    InitProcess::Init init;
    asio::io_context io;
    ClientAPI::MySessionStats::Ptr stats{new ClientAPI::MySessionStats};
    SystemTunFactory tun;
    ClientOptions::Config options_config;
    OptionList profile;
    ClientOptions::Ptr options;
    ClientProto::SessionConfig::Ptr config;
    RCPtr<RecordingEvents> events;
    RecordingDriver driver;
    ClientProto::Session::Ptr session;

private:
    static LoopbackSetup setup_of(const std::string& profile_file, bool tcp, bool relay_profile, ClientCreds::Ptr creds)
    {
        LoopbackSetup s;
        s.profile_file = profile_file;
        s.tcp = tcp;
        s.relay_profile = relay_profile;
        s.creds = std::move(creds);
        return s;
    }

    LoopbackSetup setup_;
    std::optional<peer::TestPeer> peer_;
};

}  // namespace corvane::test
