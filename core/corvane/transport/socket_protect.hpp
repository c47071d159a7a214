#pragma once
// The question every transport asks before its socket connects: may this socket reach this server
// outside the tunnel? The embedding application answers it (on platforms that route a VPN client's own
// traffic into its tunnel, this is where the socket gets exempted). A refusal fails the connect with a
// socket-protect error.

#include "core/corvane/foundation/ip_addr.hpp"

namespace corvane {

class BaseSocketProtect {
public:
    // `socket` is the descriptor about to connect to `endpoint`; false refuses the connection.
    virtual bool socket_protect(int socket, const IP::Addr& endpoint) = 0;

    virtual ~BaseSocketProtect() = default;
};

}  // namespace corvane
