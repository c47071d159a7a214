#pragma once
// The stream link: carries tunnel-protocol packets over one connected stream socket, each packet behind
// a 2-byte big-endian length. It queues outgoing packets and writes them one socket write at a time,
// each write gathering the packets queued by then (up to MAX_GATHER), keeps one receive outstanding,
// cuts the received stream into packets (PacketStream) and reports every failure to its owning
// transport client. One template serves every stream link of the system: the TCP
// transport's plain link (TCPLink) and TLS link (TLSLink), and the HTTP proxy transport's link.
//
// The handler (the owning transport client) answers four calls:
//   bool link_packet(BufferAllocated&)  one received packet; false: post no further receive
//   void link_error(const char* name)   a failure that ends the link (the handler stops itself and
//                                       reports once to its parent)
//   void link_eof()                     the peer closed the stream
//   void link_send_queue_drained()      the send queue has become empty
//
// The link points to its handler without a count, and the handler may be destroyed inside any of these
// calls (its parent may drop it); the handler's stop halts the link first. So a halted link touches
// neither its handler nor the socket (which belongs to the handler) again: every completion, every
// packet of a read and every step of a TLS loop checks `halted` first. Each outstanding operation holds
// a counted reference to the link, so the link itself outlives them.
//
// Everything runs on the event-loop thread; the count is not atomic.

#include <asio/buffer.hpp>
#include <asio/error.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <span>
#include <system_error>
#include <utility>

#include "core/corvane/foundation/buffer.hpp"
#include "core/corvane/foundation/error_type.hpp"
#include "core/corvane/foundation/exception.hpp"
#include "core/corvane/foundation/frame.hpp"
#include "core/corvane/foundation/log.hpp"
#include "core/corvane/foundation/numeric_cast.hpp"
#include "core/corvane/foundation/rc.hpp"
#include "core/corvane/foundation/session_stats.hpp"
#include "core/corvane/transport/packet_stream.hpp"

namespace corvane::TCPTransport {

// One receive: the buffer the stream is read into. The outstanding receive owns it; the same record,
// with its storage, serves the next receive.
struct PacketFrom {
    using SPtr = std::unique_ptr<PacketFrom>;
    BufferAllocated buf;
};

// The link as its owner sees it. The virtual operations are declared in this order on purpose.
class LinkBase : public RC<thread_unsafe_refcount> {
public:
    using Ptr = RCPtr<LinkBase>;

    ~LinkBase() override = default;
    // Takes the bytes of one finished receive (the record's storage, n bytes behind its offset).
    virtual void receive_completed(PacketFrom::SPtr pfp, std::size_t bytes_recvd) = 0;
    // Takes one framed packet for sending.
    virtual void accept_outgoing(BufferPtr buf) = 0;
    virtual bool send_queue_empty() const = 0;
    virtual std::size_t send_queue_size() const = 0;
    // The data channel's alignment adjustment; the length prefix in front of each packet adds 2.
    virtual void set_align_adjust(std::size_t align_adjust) = 0;
    // Frames and queues one packet, taking its storage (see LinkCommon::send).
    virtual bool send(BufferAllocated& b) = 0;
    // On: bytes pass both ways without length prefixes (a parent that does not carry the tunnel
    // protocol).
    virtual void set_unframed(bool on) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;

    // Socket writes made so far and the packets they finished: what one write carries on average.
    std::uint64_t socket_writes() const noexcept { return socket_writes_; }
    std::uint64_t packets_written() const noexcept { return packets_written_; }

protected:
    std::uint64_t socket_writes_ = 0;
    std::uint64_t packets_written_ = 0;
};

// The sends of a stream transport client (BASE: its TransportClient base), all handed to its link. Before
// the connect there is no link: nothing is sent and the queue does not count as empty. The client says
// where its link is.
template <typename BASE>
class LinkSends : public BASE {
public:
    bool send_copy(const ConstBuffer& buf) override
    {
        LinkBase* link = send_link();
        if (!link)
            return false;
        BufferAllocated copy(buf);
        return link->send(copy);
    }
    bool send_move(BufferAllocated& buf) override
    {
        LinkBase* link = send_link();
        return link ? link->send(buf) : false;
    }
    bool send_queue_empty() const override
    {
        const LinkBase* link = send_link();
        return link ? link->send_queue_empty() : false;
    }
    std::size_t send_queue_size() const override
    {
        const LinkBase* link = send_link();
        return link ? link->send_queue_size() : 0;
    }
    void set_align_adjust(std::size_t align_adjust) override
    {
        if (LinkBase* link = send_link())
            link->set_align_adjust(align_adjust);
    }

protected:
    using BASE::BASE;

    // The link, or null before the connect (it stays after stop: a stopped link sends nothing).
    virtual LinkBase* send_link() const noexcept = 0;
};

// RAW_MODE_ONLY: the link never frames, whatever set_unframed says.
template <typename SOCKET, typename HANDLER, bool RAW_MODE_ONLY>
class LinkCommon : public LinkBase {
public:
    using Ptr = RCPtr<LinkCommon>;

    // Bytes of the length prefix.
    static constexpr std::size_t PREFIX_SIZE = 2;
    // Queued packets one socket write gathers (the system's limit for one gathered write is larger).
    static constexpr std::size_t MAX_GATHER = 64;

    LinkCommon(HANDLER* handler, SOCKET& socket, std::size_t send_queue_spare_limit,
               const FrameContext& frame_context, SessionStats::Ptr stats)
        : socket_(socket),
          handler_(handler),
          frame_context_(frame_context),
          stats_(std::move(stats)),
          spare_limit_(send_queue_spare_limit)
    {
        set_unframed(false);
    }

    bool send_queue_empty() const override { return send_queue_size() == 0; }
    std::size_t send_queue_size() const override { return send_queue_.size(); }

    void set_align_adjust(std::size_t align_adjust) override
    {
        frame_context_.set_align_offset(unframed_read_ ? align_adjust : align_adjust + PREFIX_SIZE);
    }

    // Takes the packet's storage into a spare queue buffer (the caller gets the spare's storage back, so
    // it keeps an allocation to reuse), puts the length in front and hands it to accept_outgoing. False
    // when halted. A packet of 65536 bytes or more (numeric_out_of_range) or without room for the prefix
    // (BufferException buffer_headroom) throws to the caller with nothing queued and `b` unchanged.
    bool send(BufferAllocated& b) override
    {
        if (halted_)
            return false;
        const bool framed = !unframed_write_;
        if (framed) {
            (void)numeric_cast<std::uint16_t>(b.size());
            if (b.offset() < PREFIX_SIZE && b.size() + PREFIX_SIZE > b.capacity())
                throw BufferException(BufferException::buffer_headroom);
        }
        BufferPtr buf = take_spare();
        buf->swap(b);
        if (framed) {
            buf->realign(PREFIX_SIZE);
            const std::uint16_t size = static_cast<std::uint16_t>(buf->size());
            buf->push_front(static_cast<unsigned char>(size & 0xff));
            buf->push_front(static_cast<unsigned char>(size >> 8));
        }
        accept_outgoing(std::move(buf));
        return true;
    }

    void set_unframed(bool on) override { unframed_read_ = unframed_write_ = RAW_MODE_ONLY || on; }

    void start() override
    {
        if (!halted_)
            queue_recv(PacketFrom::SPtr(new PacketFrom()));
    }

    // The owner closes the socket.
    void stop() override { halted_ = true; }

    bool halted() const noexcept { return halted_; }
    const FrameContext& frame_context() const noexcept { return frame_context_; }
    std::size_t spare_buffer_count() const noexcept { return spare_buffers_.size(); }

protected:
    // Starts one receive into the record's buffer, laid out by the frame context.
    void queue_recv(PacketFrom::SPtr pfp)
    {
        PacketFrom* record = pfp.get();
        frame_context_.prepare_buffer(record->buf);
        const std::size_t room = std::min(frame_context_.payload(), record->buf.max_size());
        socket_.async_receive(asio::mutable_buffer(record->buf.data(), room),
                              [self = Ptr(this), pfp = std::move(pfp)](const std::error_code& error,
                                                                      std::size_t n) mutable {
                                  self->handle_recv(std::move(pfp), error, n);
                              });
    }

    // Starts one socket write gathering the queue's first packets (up to MAX_GATHER); it may write
    // fewer bytes than they hold.
    void queue_send()
    {
        std::size_t n = 0;
        for (auto it = send_queue_.begin(); it != send_queue_.end() && n < MAX_GATHER; ++it, ++n)
            gather_[n] = asio::const_buffer((*it)->c_data(), (*it)->size());
        socket_.async_send(std::span<const asio::const_buffer>(gather_.data(), n),
                           [self = Ptr(this)](const std::error_code& error, std::size_t n) {
                               self->handle_send(error, n);
                           });
    }

    // Appends to the send queue and starts a write when none is outstanding.
    void queue_for_socket(BufferPtr buf)
    {
        const bool was_empty = send_queue_.empty();
        send_queue_.push_back(std::move(buf));
        if (was_empty)
            queue_send();
    }

    // A buffer whose bytes are spent goes back to the spares (emptied, storage kept) while there is room.
    void recycle(BufferPtr buf) noexcept
    {
        if (spare_buffers_.size() < spare_limit_ && buf) {
            buf->init_headroom(0);
            spare_buffers_.push_back(std::move(buf));
        }
    }

    // Hands one received chunk (cleartext for a TLS link) to the handler: whole in unframed mode,
    // otherwise cut into packets. Returns whether to post the next receive. A framing failure ends the
    // link here and answers false.
    bool unframe(BufferAllocated& buf)
    {
        if (unframed_read_)
            return handler_->link_packet(buf);
        return extract_packets(buf);
    }

    bool extract_packets(BufferAllocated& buf)
    {
        try {
            stats_->inc_stat(SessionStats::BYTES_IN, buf.size());
            stats_->inc_stat(SessionStats::PACKETS_IN, 1);
            bool requeue = true;
            while (!halted_ && !buf.empty()) {
                packet_stream_.append(buf, frame_context_);
                if (packet_stream_.complete()) {
                    packet_stream_.take(packet_);
                    requeue = handler_->link_packet(packet_);
                }
            }
            // The stream took the read's storage over: give the read a delivered packet's storage back so
            // the next receive reuses it.
            if (buf.capacity() == 0 && packet_.capacity() != 0)
                buf.swap(packet_);
            return requeue;
        } catch (const std::exception& e) {
            CRVN_LOG("TLS-TCP packet extract error: " << e.what());
            stats_->error(Error::TCP_SIZE_ERROR);
            fail("TCP_SIZE_ERROR");
            return false;
        }
    }

    // Reports a failure that ends the link to the handler (unless halted already), then halts.
    void fail(const char* name)
    {
        if (!halted_)
            handler_->link_error(name);
        stop();
    }

    SOCKET& socket_;
    HANDLER* handler_;  // not counted; the handler owns this link
    FrameContext frame_context_;
    SessionStats::Ptr stats_;
    std::size_t spare_limit_;
    std::deque<BufferPtr> send_queue_;
    std::deque<BufferPtr> spare_buffers_;
    PacketStream<std::uint16_t> packet_stream_;
    BufferAllocated packet_;  // the packet handed to the handler; its storage rotates with the reads'
    std::array<asio::const_buffer, MAX_GATHER> gather_;  // the write in flight's pieces
    bool unframed_read_ = false;
    bool unframed_write_ = false;
    bool halted_ = false;

private:
    BufferPtr take_spare()
    {
        if (spare_buffers_.empty())
            return BufferPtr(new BufferAllocatedRc());
        BufferPtr buf = std::move(spare_buffers_.front());
        spare_buffers_.pop_front();
        return buf;
    }

    void handle_send(const std::error_code& error, std::size_t n)
    {
        if (halted_)
            return;
        if (error) {
            CRVN_LOG("TLS-TCP send error: " << error.message());
            stats_->error(Error::NETWORK_SEND_ERROR);
            fail("NETWORK_SEND_ERROR");
            return;
        }
        stats_->inc_stat(SessionStats::BYTES_OUT, n);
        // Every packet the write carried bytes of counts once (a packet cut short counts again with the
        // write that finishes it); the written ones leave the queue, the one cut short stays in front.
        std::size_t left = n;
        std::size_t carried = 0;
        for (; left > 0 && carried < MAX_GATHER && !send_queue_.empty(); ++carried) {
            BufferAllocated& front = *send_queue_.front();
            if (left < front.size()) {
                front.advance(left);
                left = 0;
            } else {
                left -= front.size();
                BufferPtr done = std::move(send_queue_.front());
                send_queue_.pop_front();
                recycle(std::move(done));
                ++packets_written_;
            }
        }
        ++socket_writes_;
        stats_->inc_stat(SessionStats::PACKETS_OUT, std::max<std::size_t>(carried, 1));
        if (left > 0) {
            stats_->error(Error::TCP_OVERFLOW);
            fail("TCP_INTERNAL_ERROR");
            return;
        }
        if (!send_queue_.empty())
            queue_send();
        else
            handler_->link_send_queue_drained();
    }

    void handle_recv(PacketFrom::SPtr pfp, const std::error_code& error, std::size_t n) noexcept
    {
        if (halted_)
            return;
        try {
            if (!error) {
                receive_completed(std::move(pfp), n);
            } else if (error == asio::error::eof) {
                CRVN_LOG("TCP recv EOF");
                handler_->link_eof();
                stop();
            } else {
                CRVN_LOG("TCP recv error: " << error.message());
                stats_->error(Error::NETWORK_RECV_ERROR);
                fail("NETWORK_RECV_ERROR");
            }
        } catch (const std::exception& e) {
            handle_exception(e);
        } catch (...) {
            stats_->error(Error::TCP_SIZE_ERROR);
            fail_quietly("TCP_SIZE_ERROR");
        }
    }

    void handle_exception(const std::exception& e) noexcept
    {
        try {
            CRVN_LOG("TCP packet extract exception: " << e.what());
            const auto* coded = dynamic_cast<const ExceptionCode*>(&e);
            if (coded && coded->code_word() != 0) {
                stats_->error(coded->code());
                fail(e.what());
            } else {
                stats_->error(Error::TCP_SIZE_ERROR);
                fail("TCP_SIZE_ERROR");
            }
        } catch (...) {
            fail_quietly("TCP_SIZE_ERROR");
        }
    }

    // Last resort inside a completion: nothing may leave it.
    void fail_quietly(const char* name) noexcept
    {
        try {
            fail(name);
        } catch (...) {
            stop();
        }
    }
};

}  // namespace corvane::TCPTransport
