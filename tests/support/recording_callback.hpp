#pragma once
// A protocol-engine owner that records every call: the packets it was given to send, the control
// messages delivered to it, the authentication calls and the activations. Tests of the reliable layer,
// the key contexts and the protocol context read the record and feed the sent packets to a peer.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/corvane/protocol/proto_context_callback.hpp"

namespace corvane::test {

class RecordingCallback : public ProtoContextCallbackInterface {
public:
    struct ServerAuth {
        std::string username;
        std::string password;
        std::string peer_info;
        AuthCert::Ptr auth_cert;
    };

    void control_net_send(const Buffer& net_buf) override
    {
        sent.emplace_back(reinterpret_cast<const char*>(net_buf.c_data()), net_buf.size());
    }
    void control_recv(BufferPtr&& app_bp) override
    {
        received.emplace_back(reinterpret_cast<const char*>(app_bp->c_data()), app_bp->size());
        if (on_control_recv)
            on_control_recv(received.back());
    }
    void client_auth(Buffer& buf) override
    {
        ++client_auth_calls;
        if (client_auth_writer)
            client_auth_writer(buf);
    }
    void server_auth(const std::string& username, const BufferAllocated& password, const std::string& peer_info,
                     const AuthCert::Ptr& auth_cert) override
    {
        server_auths.push_back({username, password.to_string(), peer_info, auth_cert});
    }
    bool supports_epoch_data() override
    {
        ++epoch_questions;
        return epoch_data;
    }
    void active(bool primary) override { activations.push_back(primary); }

    // Takes the packets sent so far out of the record.
    std::vector<std::string> take_sent() { return std::exchange(sent, {}); }

    std::vector<std::string> sent;       // each packet given to control_net_send
    std::vector<std::string> received;   // each message given to control_recv
    std::function<void(const std::string&)> on_control_recv;  // the owner's answer to one, when set
    int client_auth_calls = 0;
    std::function<void(Buffer&)> client_auth_writer;  // what client_auth appends; nothing when unset
    std::vector<ServerAuth> server_auths;
    bool epoch_data = true;  // the answer of supports_epoch_data
    int epoch_questions = 0;
    std::vector<bool> activations;  // the argument of each active() call
};

}  // namespace corvane::test
