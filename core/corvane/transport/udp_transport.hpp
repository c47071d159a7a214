#pragma once
// The datagram transport: each tunnel-protocol packet is one UDP datagram to and from the current server
// of the server list, on a connected socket, without framing. The factory (ClientConfig) is built once
// per connect and makes one Client per connection attempt; the client resolves the server (off the event
// loop), asks the socket protector, connects, and then owns the link (UDPLink), which keeps a fixed
// number of receives outstanding and performs the sends.
//
// Receive records (PacketFrom) and their storage are reused from one datagram to the next, and one
// recvmmsg fills all of them; the datagrams one event-loop job sends leave together at its end, in one
// sendmmsg (udp_batch.hpp). Steady traffic allocates nothing unless the parent takes a buffer's storage.
//
// Where the kernel offers it (UDP_GRO), the socket takes a run of datagrams that arrived together (a
// server's segmented send) as one message of up to 64 KiB with the datagrams' size beside it, instead of
// queuing each on its own: far less of the receive buffer is spent per datagram, so bursts of small
// ones no longer overflow it. The records then keep 64 KiB of their own, and each datagram of a message
// is copied into one reused buffer laid out by the frame and delivered on its own, as it was sent.
//
// Failures on the way to the connection stop the client and reach the parent once with type SUCCESS,
// the specific type being counted; receive and send errors and datagrams from another source are only
// counted and logged.
//
// Everything runs on the event-loop thread.

#include <sys/socket.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "core/corvane/foundation/buffer.hpp"
#include "core/corvane/foundation/frame.hpp"
#include "core/corvane/foundation/session_stats.hpp"
#include "core/corvane/transport/remote_list.hpp"
#include "core/corvane/transport/socket_client.hpp"
#include "core/corvane/transport/socket_protect.hpp"
#include "core/corvane/transport/transport_client.hpp"
#include "core/corvane/transport/udp_batch.hpp"

namespace corvane::UDPTransport {

class Client;

class ClientConfig : public TransportClientFactory {
public:
    using Ptr = RCPtr<ClientConfig>;

    static Ptr new_obj() { return Ptr(new ClientConfig()); }

    TransportClient::Ptr create_client(asio::io_context& io_context, TransportClientParent* parent) override;
    bool is_relay() override { return false; }
    // The pushed "remote-cache-lifetime" goes into the server list.
    void apply_pushed_options(OptionList& opt) override;

    RemoteList::Ptr server_list;
    bool accept_any_source = false;  // "float": datagrams from any source are accepted
    int parallel_reads = 8;          // receives the link keeps outstanding
    Frame::Ptr frame;
    SessionStats::Ptr stats;
    BaseSocketProtect* socket_protector = nullptr;  // not owned; may be null
};

// One receive: the datagram's buffer and its sender.
struct PacketFrom {
    using SPtr = std::unique_ptr<PacketFrom>;
    BufferAllocated buf;
    asio::ip::udp::endpoint sender_endpoint;
};

class UDPLink : public RC<thread_unsafe_refcount> {
public:
    using Ptr = RCPtr<UDPLink>;

    // The most bytes one coalesced message holds: an IP packet's limit.
    static constexpr std::size_t COALESCED_MESSAGE_LIMIT = 65535;

    // `receives` records are kept ready for incoming datagrams; each wake-up fills them with one
    // recvmmsg per round. `coalesced`: the socket has UDP_GRO on (records of COALESCED_MESSAGE_LIMIT
    // bytes, each message cut into its datagrams).
    UDPLink(Client* handler, asio::ip::udp::socket& socket, const FrameContext& frame_context,
            SessionStats::Ptr stats, std::size_t receives, DatagramCalls& calls = system_datagram_calls(),
            bool coalesced = false);
    ~UDPLink() override;

    // Starts receiving: waits for the socket to be readable, then takes every datagram that waits.
    void start_receiving();
    // Queue one datagram for the send batch, which goes out in one system call once the current
    // event-loop job is done (or at once when the batch is full). send_move takes the buffer's storage
    // and hands back a spent one's; send_copy copies. False only when halted. A datagram the kernel
    // then refuses is counted and logged, as a failed send is.
    bool send_move(BufferAllocated& buf);
    bool send_copy(const ConstBuffer& buf);
    // Writes what the send batch holds, then refuses everything further; logs what one system call
    // and one message carried ("UDP link: ..."), when anything went either way.
    void stop() noexcept;

    bool halted() const noexcept { return halted_; }
    void set_align_adjust(std::size_t align_adjust) noexcept { frame_context_.set_align_offset(align_adjust); }
    const FrameContext& frame_context() const noexcept { return frame_context_; }
    // Receive records ready for the next datagram (those being delivered are not).
    std::size_t reads_outstanding() const noexcept { return reads_outstanding_; }
    // System calls and datagrams so far, each way: what one call carries on average; and the messages
    // received, each one datagram or, coalesced, several.
    std::uint64_t receive_calls() const noexcept { return receive_calls_; }
    std::uint64_t datagrams_received() const noexcept { return datagrams_received_; }
    std::uint64_t messages_received() const noexcept { return messages_received_; }
    bool receives_coalesced() const noexcept { return coalesced_; }
    std::uint64_t send_calls() const noexcept { return send_calls_; }
    std::uint64_t datagrams_sent() const noexcept { return datagrams_sent_; }
    const DatagramSendBatch& send_batch() const noexcept { return sends_; }

private:
    void arm();
    void on_readable() noexcept;
    // One recvmmsg into every record and the delivery of what it brought; the number of datagrams.
    std::size_t receive_round();
    void deliver(PacketFrom& record, const mmsghdr& hdr);
    // One datagram of `size` bytes in `record`'s buffer (offset and size set), counted and handed over.
    void deliver_datagram(PacketFrom& record, std::size_t size);
    // Cuts a coalesced message into its datagrams and delivers each from datagram_.
    void deliver_coalesced(const PacketFrom& record, const mmsghdr& hdr);
    // The size of each datagram of a coalesced message (all but the last; that one may be shorter),
    // `total` when the kernel kept a single one; 0 when the control data was cut short.
    static std::size_t segment_size(const msghdr& h, std::size_t total) noexcept;
    void schedule_flush();
    void flush_sends() noexcept;

    asio::ip::udp::socket& socket_;  // the client's
    bool halted_ = false;
    Client* handler_;  // not counted; the client owns this link
    FrameContext frame_context_;
    SessionStats::Ptr stats_;
    DatagramCalls& calls_;
    const bool coalesced_;
    std::vector<PacketFrom> records_;
    std::vector<iovec> receive_iov_;
    std::vector<mmsghdr> receive_hdrs_;
    // With coalescing: each record's control data (the datagram size), and the buffer each datagram of a
    // message is delivered in.
    struct alignas(cmsghdr) Control {
        unsigned char bytes[CMSG_SPACE(sizeof(int))];
    };
    std::vector<Control> receive_controls_;
    PacketFrom datagram_;
    std::size_t reads_outstanding_ = 0;
    DatagramSendBatch sends_;
    bool flush_posted_ = false;
    std::uint64_t receive_calls_ = 0;
    std::uint64_t datagrams_received_ = 0;
    std::uint64_t messages_received_ = 0;
    std::uint64_t send_calls_ = 0;
    std::uint64_t datagrams_sent_ = 0;
};

class Client : public SocketClientBase<asio::ip::udp> {
public:
    using Ptr = RCPtr<Client>;

    Client(asio::io_context& io_context, ClientConfig* config, TransportClientParent* parent);
    // Stops first: the link, if receives still hold it, is halted and the socket closed.
    ~Client() override;

    bool send_copy(const ConstBuffer& buf) override { return link_ ? link_->send_copy(buf) : false; }
    bool send_move(BufferAllocated& buf) override { return link_ ? link_->send_move(buf) : false; }
    bool send_queue_empty() const override { return false; }
    bool has_send_queue() const override { return false; }
    void stop_requeueing() override {}
    std::size_t send_queue_size() const override { return 0; }
    void set_align_adjust(std::size_t align_adjust) override;

    // A datagram the link received: to the parent when it came from the server (or "float" is on),
    // otherwise counted as BAD_SRC_ADDR and dropped.
    void handle_datagram(PacketFrom& pfp);
    // A failure inside a receive completion (a buffer that cannot be laid out): ends the transport.
    void link_failed(const std::string& text) { fail_connect(Error::SUCCESS, text); }

    // The live link, or null before the connect; kept after stop.
    const UDPLink::Ptr& link() const noexcept { return link_; }

private:
    bool has_link() const noexcept override { return static_cast<bool>(link_); }
    void halt_link() noexcept override
    {
        if (link_)
            link_->stop();
    }
    std::string session_label() const override { return "UDP"; }
    void start_connect_() override;
    void connect_finished(const std::error_code& error);

    ClientConfig::Ptr config_;
    UDPLink::Ptr link_;
};

}  // namespace corvane::UDPTransport
