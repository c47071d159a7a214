#pragma once
// The server's half of the application control channel for tests against the loopback test server: it
// collects the client's "ACC," messages into whole messages (through the server's control-message hook,
// on the server's thread) and makes the "ACC," texts that carry a message to the client.

#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/corvane/protocol/app_control.hpp"
#include "core/corvane/protocol/app_control_settings.hpp"
#include "tests/peer/peer_server.hpp"
#include "tests/support/tls_test_util.hpp"

namespace corvane::test
{

// The server's half of the channel, run on the peer's thread through its control-message hook.
class ServerAcc
{
public:
    using OnMessage = std::function<void(const std::string& protocol, const std::string& payload,
                                         const peer::SendText& send)>;

    // The hook: takes the client's "ACC," messages, leaves every other one to the peer.
    bool take(const std::string& msg, const peer::SendText& send)
    {
        if (msg.rfind("ACC,", 0) != 0)
            return false;
        const std::lock_guard<std::mutex> lock(mutex_);
        if (reassembly_.receive(msg)) {
            auto message = reassembly_.take_message();
            if (on_message)
                on_message(message.first, message.second, send);
            messages_.push_back(std::move(message));
        }
        return true;
    }

    // The "ACC," texts that carry a message to the client, within what the client announces in its
    // peer information ("2048,6:A,").
    static std::vector<std::string> to_client(const std::string& protocol, const std::string& payload)
    {
        AppControlSettings client;
        client.allow_ascii = client.allow_base64 = true;
        client.msg_size = 2048;
        client.protocols = {protocol};
        return client.format_message(protocol, payload);
    }

    // A TLS server's answer to the check's records in `payload`, as "cck1" texts for the client; a TLS
    // failure is kept in the side's error.
    static std::vector<std::string> check_answer(TlsSide& server, const std::string& payload)
    {
        server.ssl->write_ciphertext_unbuffered(reinterpret_cast<const unsigned char*>(payload.data()),
                                                payload.size());
        try {
            unsigned char buf[64];
            while (server.ssl->read_cleartext(buf, sizeof buf) > 0) {
            }
        } catch (const std::exception& e) {
            server.error = e.what();
        }
        std::vector<std::string> out;
        while (server.ssl->read_ciphertext_ready()) {
            const BufferPtr b = server.ssl->read_ciphertext();
            for (std::string& t : to_client("cck1", b->to_string())) out.push_back(std::move(t));
        }
        return out;
    }

    std::vector<std::pair<std::string, std::string>> messages() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    // Runs `f` under the lock that on_message runs under.
    template <typename F>
    auto locked(F&& f) const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return f();
    }

    void set_on_message(OnMessage f)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        on_message = std::move(f);
    }

private:
    OnMessage on_message;

    mutable std::mutex mutex_;
    AppControlReassembly reassembly_;
    std::vector<std::pair<std::string, std::string>> messages_;
};

}  // namespace corvane::test
