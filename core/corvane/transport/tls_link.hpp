#pragma once
// The stream link inside a TLS session of its own: the framed packet stream is the session's
// cleartext, and only the session's records travel on the TCP connection. This outer session is
// independent of the tunnel protocol's own TLS on its control channel.
//
// The session starts its client handshake with the first cleartext write and answers "retry" until the
// handshake is complete, so the first packets wait in pending_cleartext, in order, and are offered again
// each time a read ends on "retry". Partial writes happen at two levels: the session may take part of a
// cleartext buffer (the rest stays at the front of pending_cleartext) and the socket may write part of a
// record (the rest stays at the front of the send queue).

#include <cstddef>
#include <deque>
#include <utility>

#include "core/corvane/foundation/exception.hpp"
#include "core/corvane/foundation/frame.hpp"
#include "core/corvane/openssl/ssl/ssl_api.hpp"
#include "core/corvane/transport/tcp_link_common.hpp"

namespace corvane::TCPTransport {

// The TLS session answered a cleartext call with a status the link does not know, or took nothing of a
// non-empty write without asking to retry.
CRVN_SIMPLE_EXCEPTION(unknown_status_from_tls_link);

template <typename SOCKET, typename HANDLER, bool RAW_MODE_ONLY>
class TLSLink : public LinkCommon<SOCKET, HANDLER, RAW_MODE_ONLY> {
    using Base = LinkCommon<SOCKET, HANDLER, RAW_MODE_ONLY>;

public:
    using Ptr = RCPtr<TLSLink>;

    // The session is made here, without host name; its handshake starts with the first write.
    TLSLink(HANDLER* handler, SOCKET& socket, std::size_t send_queue_spare_limit, const Frame::Ptr& frame,
            SessionStats::Ptr stats, const SSLFactoryAPI::Ptr& tls_factory)
        : Base(handler, socket, send_queue_spare_limit, frame->context(Frame::READ_LINK_TCP), std::move(stats)),
          tls_factory_(tls_factory),
          tls_session_(tls_factory->ssl())
    {
    }

    // Received ciphertext goes into the session; the cleartext it yields is read back into the same
    // record's storage and unframed. Exceptions (failed handshake or verification, the session's read
    // failure, a framing failure) reach the receive completion, which ends the link.
    void receive_completed(PacketFrom::SPtr pfp, std::size_t bytes_recvd) override
    {
        BufferAllocated& buf = pfp->buf;
        buf.set_size(bytes_recvd);
        tls_session_->write_ciphertext_unbuffered(buf.c_data(), buf.size());
        bool requeue = true;
        while (!this->halted_ && tls_session_->read_cleartext_ready()) {
            this->frame_context_.prepare_buffer(buf);
            const long status = read_cleartext(buf);
            if (status >= 0) {
                buf.set_size(static_cast<std::size_t>(status));
                requeue = this->unframe(buf);
            } else if (status == SSLAPI::SHOULD_RETRY) {
                if (!pending_cleartext_.empty())
                    retry_pending();
                else
                    this->handler_->link_send_queue_drained();
                break;
            } else if (status == SSLAPI::PEER_CLOSED) {
                throw ErrorCode(Error::CLIENT_HALT, true, "SSL Close Notify received");
            } else {
                throw unknown_status_from_tls_link();
            }
        }
        if (!this->halted_ && requeue)
            this->queue_recv(std::move(pfp));
        flush_ciphertext();
    }

    // Offered to the session at once when nothing waits before it; otherwise (or for the rest the
    // session did not take) it waits in pending_cleartext.
    void accept_outgoing(BufferPtr buf) override
    {
        if (pending_cleartext_.empty() && write_cleartext_buffer(*buf)) {
            this->recycle(std::move(buf));
            return;
        }
        pending_cleartext_.push_back(std::move(buf));
    }

    std::size_t pending_cleartext_count() const noexcept { return pending_cleartext_.size(); }

private:
    // The session reports a peer's close_notify, like any failure without a TLS error type, as an
    // exception without a type; the link ends with that text rather than as a framing failure.
    long read_cleartext(BufferAllocated& buf)
    {
        try {
            return tls_session_->read_cleartext(buf.data(), buf.max_size());
        } catch (const ExceptionCode& e) {
            if (e.code_word() != 0)
                throw;
            throw ErrorCode(Error::TRANSPORT_ERROR, false, e.what());
        }
    }

    // Writes as much of `buf` as the session takes, advancing it; true when it was taken whole.
    bool write_cleartext_buffer(BufferAllocated& buf)
    {
        while (!this->halted_ && !buf.empty()) {
            const long status = tls_session_->write_cleartext(buf.c_data(), buf.size());
            if (status == SSLAPI::SHOULD_RETRY)
                break;
            // Nothing taken without "retry" only happens once the session has failed; repeating the
            // write would loop for ever.
            if (status <= 0)
                throw unknown_status_from_tls_link();
            if (static_cast<std::size_t>(status) > buf.size())
                throw BufferException(BufferException::buffer_overflow);
            buf.advance(static_cast<std::size_t>(status));
        }
        flush_ciphertext();
        return buf.empty();
    }

    // Offers the waiting packets again, in order, until the session stops taking them.
    void retry_pending()
    {
        while (!this->halted_ && !pending_cleartext_.empty()) {
            if (!write_cleartext_buffer(*pending_cleartext_.front()))
                break;
            BufferPtr done = std::move(pending_cleartext_.front());
            pending_cleartext_.pop_front();
            this->recycle(std::move(done));
        }
    }

    // Queues every record the session produced for the socket, as it is.
    void flush_ciphertext()
    {
        while (!this->halted_ && tls_session_->read_ciphertext_ready()) {
            BufferPtr record = tls_session_->read_ciphertext();
            if (!record)
                break;
            this->queue_for_socket(std::move(record));
        }
    }

    std::deque<BufferPtr> pending_cleartext_;
    // The session must not outlive its context, and the link can outlive the client that made both
    // (an outstanding receive holds it).
    SSLFactoryAPI::Ptr tls_factory_;
    SSLAPI::Ptr tls_session_;
};

}  // namespace corvane::TCPTransport
