#pragma once
// The client facade end to end: a CorvaneClient subclass whose tun side is the extension's tun client
// factory over a fake system interface runs connect on a thread of its own against the loopback test
// server on 127.0.0.1, over real UDP or TCP sockets.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/corvane/client/corvane_client.hpp"
#include "extension/tun/core_tun_client.hpp"
#include "tests/peer/test_peer.hpp"
#include "tests/support/fake_system_interface.hpp"
#include "tests/support/loopback_profile.hpp"
#include "tests/support/recording_client.hpp"
#include "tests/support/xkey_test_util.hpp"

namespace corvane::test
{

using namespace std::chrono_literals;

inline const char* const PASSWORD = "s3cret-facade-pw";

// One client and one test server; the push is held unless the test releases it.
class FacadeLoopback
{
public:
    explicit FacadeLoopback(bool tcp, peer::PeerHooks hooks = {},
                            const std::string& profile = loopback_profile("udp-tls-crypt.crvn", false),
                            peer::Protection protection = peer::Protection::TLS_CRYPT,
                            bool require_cert = false,
                            const std::function<void(peer::PeerOptions&)>& adjust = {})
    {
        peer::PeerOptions po;
        po.transport = tcp ? peer::Transport::TCP : peer::Transport::UDP;
        po.protection = protection;
        po.require_cert = require_cert;
        if (adjust)
            adjust(po);
        if (!hooks.push_request)
            hooks.push_request = [] { return false; };
        peer.emplace(po, hooks);
        const unsigned short port = peer->start();

        client.tun_factory = [this](const ExternalTunSettings& settings) {
            return TunClientFactory::Ptr(new CoreTunClientFactory(settings, system));
        };
        config.content = tcp ? replaced(profile, "proto udp\n", "proto tcp\n") : profile;
        config.port_override = std::to_string(port);
    }

    ~FacadeLoopback()
    {
        if (running.valid()) {
            // Stop until connect returns (a stop before its setup ended does nothing).
            const auto end = std::chrono::steady_clock::now() + 20s;
            while (running.wait_for(10ms) != std::future_status::ready &&
                   std::chrono::steady_clock::now() < end)
                client.stop();
        }
        if (thread.joinable())
            thread.join();
    }

    // Evaluates the profile, submits alice's credentials and runs connect on its own thread.
    void start()
    {
        ClientAPI::Credentials creds;
        creds.username = "alice";
        creds.password = SecretString(PASSWORD);
        start(creds);
    }
    // The same with the given credentials.
    void start(const ClientAPI::Credentials& creds)
    {
        const ClientAPI::EvalResult eval = client.evaluate_config(config);
        ASSERT_FALSE(eval.error) << eval.message;
        ASSERT_FALSE(client.submit_credentials(creds).error);
        std::promise<ClientAPI::Status> result;
        running = result.get_future();
        thread =
            std::thread([this, result = std::move(result)]() mutable { result.set_value(client.connect()); });
    }

    // Waits until the server has seen the client's first push request (its key is active).
    bool wait_push_request()
    {
        return peer->wait_until([](const peer::PeerRecord& r) {
            for (const auto& m : r.control_messages)
                if (m == "PUSH_REQUEST")
                    return true;
            return false;
        });
    }

    // The connect result once connect returned within 20 s, else none.
    std::optional<ClientAPI::Status> wait_result()
    {
        if (running.wait_for(20s) != std::future_status::ready)
            return std::nullopt;
        return running.get();
    }

    // Answers the external-key requests with the test PKI's client certificate and key, keeping the
    // alias of each signature asked for.
    void answer_with_test_key()
    {
        client.cert_answer.cert = read_data("pki/client.crt");
        key_ = load_key("pki/client.key");
        signer_.emplace(key_.get());
        client.sign_fn = [this](ClientAPI::SignatureRequest& r) {
            sign_aliases.push_back(r.alias);
            if (!signer_->sign(r.alias, r.data, r.sig, r.algorithm, r.hash_algorithm, r.salt_len))
                r.error = true;
        };
    }

    std::vector<std::string> sign_aliases;  // the connect thread's, read once connect returned
    FakeSystemInterface system;
    std::optional<peer::TestPeer> peer;
    RecordingClient client;
    ClientAPI::Config config;
    std::future<ClientAPI::Status> running;
    std::thread thread;

private:
    PKeyPtr key_;
    std::optional<KeySigner> signer_;
};

}  // namespace corvane::test
