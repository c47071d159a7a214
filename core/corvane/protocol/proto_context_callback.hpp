#pragma once
// What the owner of a protocol engine provides to it: the way out for finished packets, the way in for
// received text control messages, the writing of credentials into the key-method-2 message, one
// question asked while the peer information is built, and the notice that a key became active. The
// client session implements it and owns the protocol context; the key contexts and the protocol
// context call it synchronously on the session's event-loop thread, from inside a call the owner made
// into the protocol context.

#include <string>

#include "core/corvane/foundation/buffer.hpp"
#include "core/corvane/openssl/ssl/auth_cert.hpp"

namespace corvane {

class ProtoContextCallbackInterface {
public:
    virtual ~ProtoContextCallbackInterface() = default;

    // Sends a finished outgoing packet on the transport: control packets, standalone ACKs,
    // retransmissions and the data-channel messages the engine makes itself (ping, exit notice). The
    // buffer is only borrowed for the call.
    virtual void control_net_send(const Buffer& net_buf) = 0;

    // Takes one complete NUL-terminated text control message, delivered once the key is authenticated.
    virtual void control_recv(BufferPtr&& app_bp) = 0;

    // Appends the username and password auth strings to the key-method-2 message being built.
    virtual void client_auth(Buffer& buf) = 0;

    // Server side: the credentials, peer information and certificate facts of a client. The password
    // buffer is wiped when released.
    virtual void server_auth(const std::string& username, const BufferAllocated& password,
                             const std::string& peer_info, const AuthCert::Ptr& auth_cert) = 0;

    // Whether the tunnel can run the epoch data format (announced in the peer information).
    virtual bool supports_epoch_data() = 0;

    // A key context became active; `primary` is false for a renegotiated secondary.
    virtual void active(bool primary) = 0;
};

}  // namespace corvane
