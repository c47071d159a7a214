#pragma once
// The reliable layer under each key context: it cuts the TLS session's output into numbered control
// messages, keeps every message in the send window until the peer acknowledges it, resends due
// messages at a fixed interval (not over a stream transport, which delivers them anyway), and sends
// standalone acknowledgements for what it received. What arrives is filed into the receive window by
// the protection's receive step and handed up in order by the key context.
//
// ProtoStackBase<PACKET, PARENT> is the base of the key context PARENT and calls it, without virtual
// functions, for what it does not do itself:
//   void encapsulate(std::uint32_t message_id, PACKET& copy);  // message id, ACK part, protection
//   void generate_ack(PACKET& ack);                          // a standalone ACK_V1 in ack's buffer
//   std::size_t payload_limit(std::uint32_t message_id) const;  // TLS bytes one message may carry
//   void control_net_send(const Buffer& packet);              // out to the transport
//   void invalidate_callback();                               // the key context was invalidated
//   void process_reset(const PACKET& pkt);                    // a delivered message that is no TLS data
//   void app_recv(BufferPtr&& cleartext);                     // cleartext the TLS session produced
// Everything runs on the session's event-loop thread.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <utility>

#include "core/corvane/foundation/buffer.hpp"
#include "core/corvane/foundation/error_type.hpp"
#include "core/corvane/foundation/exception.hpp"
#include "core/corvane/foundation/frame.hpp"
#include "core/corvane/foundation/session_stats.hpp"
#include "core/corvane/foundation/time.hpp"
#include "core/corvane/openssl/ssl/ssl_api.hpp"
#include "core/corvane/protocol/proto_config.hpp"
#include "core/corvane/protocol/proto_packet.hpp"
#include "core/corvane/protocol/reliable_ack.hpp"
#include "core/corvane/protocol/reliable_recv.hpp"
#include "core/corvane/protocol/reliable_send.hpp"

namespace corvane {

template <typename PACKET, typename PARENT>
class ProtoStackBase {
public:
    // The TLS session answered a read or write with a value it does not document.
    CRVN_SIMPLE_EXCEPTION(unknown_status_from_ssl_layer);

    using ReliableSend = ReliableSendTemplate<PACKET>;
    using ReliableRecv = ReliableRecvTemplate<PACKET>;

    // `ssl` is the key context's TLS session; retransmit interval, frame, clock and transport come from
    // `config`, the statistics are the protocol context's. In cookie mode (a server that answered a
    // stateless first packet) both windows start at message id 1, else at 0.
    ProtoStackBase(SSLAPI::Ptr ssl, const ProtoConfig& config, SessionStats::Ptr stats, bool cookie_mode)
        : retransmit_interval_(config.tls_timeout),
          ssl_(std::move(ssl)),
          frame_(config.frame),
          stats_(std::move(stats)),
          now_(config.now),
          rel_recv_(cookie_mode ? 1 : 0),
          rel_send_(cookie_mode ? 1 : 0),
          reliable_transport_(config.protocol.is_reliable())
    {
    }

    ProtoStackBase(const ProtoStackBase&) = delete;
    ProtoStackBase& operator=(const ProtoStackBase&) = delete;

    // Sends what is queued: raw packets (resets), then, once the TLS session runs, cleartext into it
    // and its output as messages; then moves the retransmit deadline. Nothing happens on an invalidated
    // key context or while a received packet is being processed on it.
    void flush()
    {
        if (invalidated_ || up_stack_reentry_level_ != 0)
            return;
        send_raw_packets();
        if (ssl_started_)
            send_cleartext();
        update_retransmit();
    }

    // Moves queued raw packets into the send window, as far as it has room, and transmits each.
    void send_raw_packets()
    {
        while (!raw_write_queue_.empty() && rel_send_.ready()) {
            auto& m = rel_send_.send(now(), retransmit_interval_);
            m.packet = std::move(raw_write_queue_.front());
            raw_write_queue_.pop_front();
            transmit(m);
        }
    }

    // Writes queued cleartext into the TLS session until it stops taking it, then sends its output.
    // A TLS failure counts SSL_ERROR, invalidates the key context and passes on (an undocumented answer
    // as unknown_status_from_ssl_layer).
    void send_cleartext()
    {
        while (!app_write_queue_.empty()) {
            BufferAllocated& buf = *app_write_queue_.front();
            long written;
            try {
                written = ssl_->write_cleartext(buf.c_data(), buf.size());
            } catch (...) {
                error(Error::SSL_ERROR);
                throw;
            }
            if (written >= 0 && static_cast<std::size_t>(written) == buf.size()) {
                app_write_queue_.pop_front();
                continue;
            }
            if (written == SSLAPI::SHOULD_RETRY)
                break;
            if (written < 0) {
                error(Error::SSL_ERROR);
                throw unknown_status_from_ssl_layer();
            }
            buf.advance(static_cast<std::size_t>(written));
            break;
        }
        send_ciphertext();
    }

    // Cuts the TLS output into messages while the send window has room: each carries at most the
    // parent's payload limit; a longer chunk leaves its rest as pending ciphertext, which becomes the
    // next message of its own. Output that finds no room waits in the TLS session.
    void send_ciphertext()
    {
        while ((pending_ciphertext_ || ssl_->read_ciphertext_ready()) && rel_send_.ready()) {
            BufferPtr chunk = pending_ciphertext_ ? std::move(pending_ciphertext_) : ssl_->read_ciphertext();
            if (!chunk)
                break;
            auto& m = rel_send_.send(now(), retransmit_interval_);
            const std::size_t limit = parent().payload_limit(m.id);
            if (chunk->size() > limit) {
                BufferPtr rest(new BufferAllocatedRc());
                frame_->context(Frame::WRITE_SSL_CIPHERTEXT).prepare_buffer(*rest);
                const std::size_t n = chunk->size() - limit;
                if (rest->remaining() < n)
                    rest->or_flags(BufAllocFlags::MAY_GROW);
                rest->write(chunk->c_data() + limit, n);
                chunk->set_size(limit);
                pending_ciphertext_ = std::move(rest);
            }
            m.packet = PACKET(CONTROL_V1, std::move(chunk));
            transmit(m);
        }
    }

    // Hands up what the receive window holds in order: TLS records into the TLS session (they wait in
    // the window until it has started), anything else to the parent as a reset; then, once the TLS
    // session runs, its cleartext to the parent. A TLS failure counts SSL_ERROR, invalidates the key
    // context and passes on; when it came from the peer's certificate or the TLS version, the alert
    // the session produced is sent first. A peer that closed the session ends it with CLIENT_HALT.
    void up_stack()
    {
        while (rel_recv_.ready()) {
            PACKET& pkt = rel_recv_.next_sequenced().packet;
            if (pkt.opcode() == CONTROL_V1 || pkt.opcode() == CONTROL_WKC_V1) {
                if (!ssl_started_)
                    break;
                ssl_->write_ciphertext(pkt.buffer_ptr());
            } else {
                parent().process_reset(pkt);
            }
            rel_recv_.advance();
        }
        if (!ssl_started_)
            return;
        while (ssl_->read_cleartext_ready()) {
            to_app_buf_.reset(new BufferAllocatedRc());
            frame_->context(Frame::READ_SSL_CLEARTEXT).prepare_buffer(*to_app_buf_);
            long r;
            try {
                r = ssl_->read_cleartext(to_app_buf_->data(), to_app_buf_->remaining());
            } catch (const ExceptionCode& e) {
                if (sends_alert(e.code())) {
                    try {
                        send_ciphertext();
                    } catch (...) {
                    }
                }
                error(Error::SSL_ERROR);
                throw;
            } catch (...) {
                error(Error::SSL_ERROR);
                throw;
            }
            if (r >= 0) {
                to_app_buf_->set_size(static_cast<std::size_t>(r));
                parent().app_recv(std::move(to_app_buf_));
            } else if (r == SSLAPI::SHOULD_RETRY) {
                return;
            } else if (r == SSLAPI::PEER_CLOSED) {
                error(Error::SSL_ERROR);
                throw ErrorCode(Error::CLIENT_HALT, true, "SSL Close Notify received");
            } else {
                error(Error::SSL_ERROR);
                throw unknown_status_from_ssl_layer();
            }
        }
    }

    // Resends every in-flight message whose time has come, wrapped anew with the acknowledgements,
    // replay id and MAC of this moment; over a stream transport nothing is sent, but the messages'
    // times move on all the same. Then moves the retransmit deadline.
    void retransmit()
    {
        if (invalidated_)
            return;
        const Time t = now();
        if (t < next_retransmit_)
            return;
        for (std::uint32_t i = 0; i < rel_send_.span(); ++i) {
            auto* m = rel_send_.find(rel_send_.head_id() + i);
            if (!m || !m->defined() || !m->ready_retransmit(t))
                continue;
            if (!reliable_transport_)
                transmit(*m);
            m->reset_retransmit(t, retransmit_interval_);
        }
        update_retransmit();
    }

    // Retransmit deadline: now plus the shortest wait of the in-flight messages, infinite without any.
    void update_retransmit()
    {
        const Time t = now();
        Time wait = Time::infinite();
        for (std::uint32_t i = 0; i < rel_send_.span(); ++i) {
            const auto* m = rel_send_.find(rel_send_.head_id() + i);
            if (m && m->defined())
                wait = std::min(wait, m->until_retransmit(t));
        }
        next_retransmit_ = t + wait;
    }

    // When retransmit() next has work; infinite for an invalidated key context.
    Time next_retransmit() const noexcept { return invalidated_ ? Time::infinite() : next_retransmit_; }

    // Empties the pending acknowledgements into standalone ACK_V1 packets (8 ids each at most).
    void send_pending_acks()
    {
        if (invalidated_)
            return;
        while (!xmit_acks_.pending_empty()) {
            if (!ack_packet_.defined())
                ack_packet_ = PACKET(ACK_V1, BufferPtr(new BufferAllocatedRc()));
            frame_->context(Frame::WRITE_ACK_STANDALONE).prepare_buffer(ack_packet_.buffer());
            parent().generate_ack(ack_packet_);
            send_net(ack_packet_.buffer());
        }
    }

    // Counts `type` and invalidates the key context with it.
    void error(Error::Type type)
    {
        stats_->error(type);
        invalidate(type);
    }
    // Marks the key context invalid for good with its first reason; later calls change nothing.
    void invalidate(Error::Type reason)
    {
        if (invalidated_)
            return;
        invalidated_ = true;
        invalidation_reason_ = reason;
        parent().invalidate_callback();
    }
    bool invalidated() const noexcept { return invalidated_; }
    // The transport became known after this key context was made (the client's first key exists before
    // its transport connects): a stream transport delivers in order, so nothing is resent over it.
    void set_reliable_transport(bool reliable) noexcept { reliable_transport_ = reliable; }
    Error::Type invalidation_reason() const noexcept { return invalidation_reason_; }

    AckList& acks() noexcept { return xmit_acks_; }
    ReliableSend& send_window() noexcept { return rel_send_; }
    ReliableRecv& recv_window() noexcept { return rel_recv_; }

protected:
    Time now() const noexcept { return *now_; }

    Time retransmit_interval_;
    SSLAPI::Ptr ssl_;
    Frame::Ptr frame_;
    int up_stack_reentry_level_ = 0;  // raised while a received packet is unwrapped and handed up
    bool invalidated_ = false;
    Error::Type invalidation_reason_ = Error::SUCCESS;
    bool ssl_started_ = false;
    Time next_retransmit_ = Time::infinite();
    BufferPtr to_app_buf_;                   // the buffer of the last cleartext read
    BufferPtr pending_ciphertext_;           // TLS output that did not fit into the last message
    PACKET ack_packet_;                      // the standalone-ACK buffer, reused
    std::deque<BufferPtr> app_write_queue_;  // cleartext waiting for the TLS session
    std::deque<PACKET> raw_write_queue_;     // resets waiting for the send window
    SessionStats::Ptr stats_;
    const Time* now_;  // the configuration's clock (not owned)
    ReliableRecv rel_recv_;
    ReliableSend rel_send_;
    AckList xmit_acks_;
    bool reliable_transport_;  // a stream transport: nothing is resent

private:
    PARENT& parent() noexcept { return static_cast<PARENT&>(*this); }

    // Read failures after which the TLS session holds an alert for the peer: certificate, version and
    // alert errors.
    static bool sends_alert(Error::Type t) noexcept
    {
        return t == Error::SSL_CA_MD_TOO_WEAK || t == Error::SSL_CA_KEY_TOO_SMALL ||
               (t >= Error::TLS_VERSION_MIN && t <= Error::TLS_ALERT_MISC);
    }

    // Sends a copy of a stored message, wrapped; the stored packet stays unwrapped for resending. A
    // wrapping failure counts ENCAPSULATION_ERROR, invalidates the key context and passes on.
    void transmit(typename ReliableSend::Message& m)
    {
        PACKET copy = m.packet.clone();
        try {
            parent().encapsulate(m.id, copy);
        } catch (...) {
            error(Error::ENCAPSULATION_ERROR);
            throw;
        }
        send_net(copy.buffer());
    }

    // A packet that wrapping left empty (its encryption failed) is not sent.
    void send_net(const Buffer& packet)
    {
        if (!packet.empty())
            parent().control_net_send(packet);
    }
};

}  // namespace corvane
