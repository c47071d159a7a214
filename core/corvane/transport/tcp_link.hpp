#pragma once
// The plain stream link: the framed packets go straight onto the TCP connection.

#include <cstddef>
#include <utility>

#include "core/corvane/transport/tcp_link_common.hpp"

namespace corvane::TCPTransport {

template <typename SOCKET, typename HANDLER, bool RAW_MODE_ONLY>
class TCPLink : public LinkCommon<SOCKET, HANDLER, RAW_MODE_ONLY> {
    using Base = LinkCommon<SOCKET, HANDLER, RAW_MODE_ONLY>;

public:
    using Ptr = RCPtr<TCPLink>;

    using Base::Base;

    // The read's bytes are cut into packets; the same record (and storage) serves the next receive
    // unless the handler asked for no more.
    void receive_completed(PacketFrom::SPtr pfp, std::size_t bytes_recvd) override
    {
        pfp->buf.set_size(bytes_recvd);
        const bool requeue = this->unframe(pfp->buf);
        if (!this->halted_ && requeue)
            this->queue_recv(std::move(pfp));
    }

    void accept_outgoing(BufferPtr buf) override { this->queue_for_socket(std::move(buf)); }
};

}  // namespace corvane::TCPTransport
