#include "core/corvane/transport/udp_transport.hpp"

#include <netinet/udp.h>
#include <sys/socket.h>

#include <asio/post.hpp>

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "core/corvane/foundation/log.hpp"

namespace corvane::UDPTransport {

TransportClient::Ptr ClientConfig::create_client(asio::io_context& io_context, TransportClientParent* parent)
{
    return TransportClient::Ptr(new Client(io_context, this, parent));
}

void ClientConfig::apply_pushed_options(OptionList& opt)
{
    server_list->set_cache_lifetime(opt);
}

// --- UDPLink ---

namespace {

// Receive rounds one wake-up makes before it lets the event loop run other work; what still waits is
// taken by a job posted behind that work.
constexpr int ROUNDS_PER_WAKE = 8;

}  // namespace

UDPLink::UDPLink(Client* handler, asio::ip::udp::socket& socket, const FrameContext& frame_context,
                 SessionStats::Ptr stats, std::size_t receives, DatagramCalls& calls, bool coalesced)
    : socket_(socket),
      handler_(handler),
      frame_context_(frame_context),
      stats_(std::move(stats)),
      calls_(calls),
      coalesced_(coalesced),
      records_(std::max<std::size_t>(receives, 1)),
      receive_iov_(records_.size()),
      receive_hdrs_(records_.size()),
      receive_controls_(coalesced ? records_.size() : 0),
      sends_(calls)
{
    // Never handed out, so allocated once.
    if (coalesced_)
        for (PacketFrom& record : records_)
            record.buf.reset(COALESCED_MESSAGE_LIMIT, BufAllocFlags::NO_FLAGS);
}

UDPLink::~UDPLink()
{
    halted_ = true;
}

void UDPLink::start_receiving()
{
    if (halted_)
        return;
    reads_outstanding_ = records_.size();
    arm();
}

void UDPLink::arm()
{
    socket_.async_wait(asio::socket_base::wait_read, [self = Ptr(this)](const std::error_code&) {
        self->on_readable();
    });
}

void UDPLink::on_readable() noexcept
{
    try {
        for (int round = 0; round < ROUNDS_PER_WAKE; ++round) {
            if (halted_)
                break;
            // Fewer datagrams than records: the socket was empty, and the next datagram wakes the wait.
            if (receive_round() < records_.size() && !halted_) {
                arm();
                return;
            }
        }
        if (!halted_) {
            asio::post(socket_.get_executor(), [self = Ptr(this)] { self->on_readable(); });
            return;
        }
    } catch (const std::exception& e) {
        // A record that cannot be laid out: the transport ends.
        if (!halted_) {
            try {
                handler_->link_failed(e.what());
            } catch (...) {
            }
        }
        halted_ = true;
    }
    reads_outstanding_ = 0;
}

std::size_t UDPLink::receive_round()
{
    const std::size_t count = records_.size();
    for (std::size_t i = 0; i < count; ++i) {
        PacketFrom& record = records_[i];
        msghdr& h = receive_hdrs_[i].msg_hdr;
        h = msghdr{};
        if (coalesced_) {
            record.buf.init_headroom(0);
            receive_iov_[i] = {record.buf.data(), std::min(COALESCED_MESSAGE_LIMIT, record.buf.max_size())};
            h.msg_control = receive_controls_[i].bytes;
            h.msg_controllen = sizeof receive_controls_[i].bytes;
        } else {
            frame_context_.prepare_buffer(record.buf);
            receive_iov_[i] = {record.buf.data(), std::min(frame_context_.payload(), record.buf.max_size())};
        }
        h.msg_name = record.sender_endpoint.data();
        h.msg_namelen = static_cast<socklen_t>(record.sender_endpoint.capacity());
        h.msg_iov = &receive_iov_[i];
        h.msg_iovlen = 1;
        receive_hdrs_[i].msg_len = 0;
    }
    ++receive_calls_;
    const int got = calls_.recvmmsg(socket_.native_handle(), receive_hdrs_.data(), static_cast<unsigned int>(count));
    // An error without a datagram (nothing waits, or a refusal reported by the network) is neither
    // counted nor delivered.
    if (got <= 0)
        return 0;
    const auto n = static_cast<std::size_t>(got);
    reads_outstanding_ = count - n;
    for (std::size_t i = 0; i < n; ++i) {
        deliver(records_[i], receive_hdrs_[i]);
        // The parent may have stopped (or dropped) the client inside transport_recv.
        if (halted_)
            return n;
        ++reads_outstanding_;
    }
    return n;
}

namespace {

// A datagram larger than the room for it: what would arrive is not the datagram that was sent.
void count_oversized(SessionStats& stats)
{
    CRVN_LOG("UDP recv error: " << std::error_code(EMSGSIZE, std::system_category()).message());
    stats.error(Error::NETWORK_RECV_ERROR);
}

}  // namespace

void UDPLink::deliver(PacketFrom& record, const mmsghdr& hdr)
{
    const std::size_t n = hdr.msg_len;
    if (n == 0)
        return;  // an empty datagram is not traffic
    ++messages_received_;
    record.sender_endpoint.resize(hdr.msg_hdr.msg_namelen);
    if (coalesced_) {
        deliver_coalesced(record, hdr);
        return;
    }
    if (hdr.msg_hdr.msg_flags & MSG_TRUNC) {
        ++datagrams_received_;
        count_oversized(*stats_);
        return;
    }
    record.buf.set_size(n);
    deliver_datagram(record, n);
}

void UDPLink::deliver_datagram(PacketFrom& record, std::size_t size)
{
    ++datagrams_received_;
    stats_->inc_stat(SessionStats::BYTES_IN, size);
    stats_->inc_stat(SessionStats::PACKETS_IN, 1);
    handler_->handle_datagram(record);
}

void UDPLink::deliver_coalesced(const PacketFrom& record, const mmsghdr& hdr)
{
    const std::size_t total = hdr.msg_len;
    const std::size_t segment = segment_size(hdr.msg_hdr, total);
    if ((hdr.msg_hdr.msg_flags & MSG_TRUNC) || segment == 0 || total > record.buf.max_size()) {
        // Cut short, or of sizes no longer known: not the datagrams that were sent.
        ++datagrams_received_;
        count_oversized(*stats_);
        return;
    }
    datagram_.sender_endpoint = record.sender_endpoint;
    const unsigned char* bytes = record.buf.c_data();
    for (std::size_t at = 0; at < total && !halted_; at += segment) {
        const std::size_t n = std::min(segment, total - at);
        frame_context_.prepare_buffer(datagram_.buf);
        if (n > std::min(frame_context_.payload(), datagram_.buf.remaining())) {
            ++datagrams_received_;
            count_oversized(*stats_);
            continue;
        }
        datagram_.buf.write(bytes + at, n);
        deliver_datagram(datagram_, n);
    }
}

std::size_t UDPLink::segment_size(const msghdr& h, std::size_t total) noexcept
{
    if (h.msg_flags & MSG_CTRUNC)
        return 0;
    for (const cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), const_cast<cmsghdr*>(c))) {
        if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO || c->cmsg_len < CMSG_LEN(sizeof(int)))
            continue;
        int size = 0;
        std::memcpy(&size, CMSG_DATA(c), sizeof size);
        return size > 0 ? static_cast<std::size_t>(size) : 0;
    }
    return total;
}

bool UDPLink::send_move(BufferAllocated& buf)
{
    if (halted_)
        return false;
    if (sends_.full())
        flush_sends();
    sends_.take(buf);
    schedule_flush();
    return true;
}

bool UDPLink::send_copy(const ConstBuffer& buf)
{
    if (halted_)
        return false;
    if (sends_.full())
        flush_sends();
    try {
        sends_.copy(buf);
    } catch (const std::exception& e) {
        CRVN_LOG("UDP send exception: " << e.what());
        stats_->error(Error::NETWORK_SEND_ERROR);
        return false;
    }
    schedule_flush();
    return true;
}

void UDPLink::schedule_flush()
{
    if (flush_posted_)
        return;
    asio::post(socket_.get_executor(), [self = Ptr(this)] {
        self->flush_posted_ = false;
        if (!self->halted_)
            self->flush_sends();
    });
    flush_posted_ = true;
}

void UDPLink::flush_sends() noexcept
{
    if (sends_.empty())
        return;
    datagrams_sent_ += sends_.size();
    send_calls_ += sends_.flush(socket_.native_handle(), *stats_);
}

void UDPLink::stop() noexcept
{
    if (halted_)
        return;
    // What the session sent last (an exit notice, say) still leaves before the socket closes.
    flush_sends();
    halted_ = true;
    if (datagrams_received_ != 0 || datagrams_sent_ != 0) {
        try {
            CRVN_LOG("UDP link: " << datagrams_received_ << " datagrams received in " << messages_received_
                                  << " messages and " << receive_calls_ << " calls, " << datagrams_sent_
                                  << " sent in " << send_calls_ << " calls");
        } catch (...) {
            // A line the log cannot take is not worth the stop.
        }
    }
}

// --- Client ---

namespace {

// The carrier socket's receive buffer. A server sends in bursts (runs of up to 64 datagrams in one
// segmented send, several runs per turn of its loop), and the kernel's default buffer (about 200 KiB of
// memory, some 90 full-size datagrams) overflows at a gigabit and more whenever this loop is away for a
// moment: each batch it writes into the TUN device runs the local stack's whole receive path, and a
// loaded machine schedules it late. The kernel doubles the figure for its own bookkeeping, so 4 MiB hold
// about 3,500 full-size datagrams, some 20 ms of a 2 Gbit/s stream; the memory is taken only while
// datagrams wait. Root (the extension) may go past the system's ceiling, anyone else gets the ceiling.
constexpr int RECEIVE_BUFFER = 4 << 20;

void size_receive_buffer(int fd) noexcept
{
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &RECEIVE_BUFFER, sizeof RECEIVE_BUFFER) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &RECEIVE_BUFFER, sizeof RECEIVE_BUFFER);
}

// Runs of datagrams that arrive together are taken as one message (UDP_GRO, Linux 5.0 on); false where
// the kernel does not offer it, and every datagram comes on its own.
bool receive_coalesced(int fd) noexcept
{
    const int on = 1;
    return ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

}  // namespace

Client::Client(asio::io_context& io_context, ClientConfig* config, TransportClientParent* parent)
    : SocketClientBase(io_context, config->server_list, config->stats, config->socket_protector, parent),
      config_(config)
{
}

Client::~Client()
{
    stop_();
}

void Client::start_connect_()
{
    if (!open_socket("UDP"))
        return;
    size_receive_buffer(socket_.native_handle());
    socket_.async_connect(server_endpoint_, [self = Ptr(this)](const std::error_code& error) {
        self->connect_finished(error);
    });
}

void Client::connect_finished(const std::error_code& error)
{
    if (halted_)
        return;
    if (error) {
        fail_connect(Error::UDP_CONNECT_ERROR, connect_error_text("UDP", error));
        return;
    }
    try {
        link_.reset(new UDPLink(this, socket_, config_->frame->context(Frame::READ_LINK_UDP), config_->stats,
                                static_cast<std::size_t>(std::max(config_->parallel_reads, 1)),
                                system_datagram_calls(), receive_coalesced(socket_.native_handle())));
        link_->start_receiving();
        parent_->transport_connecting();
    } catch (const std::exception& e) {
        fail_connect(Error::SUCCESS, e.what());
    }
}

void Client::handle_datagram(PacketFrom& pfp)
{
    if (config_->accept_any_source || pfp.sender_endpoint == server_endpoint_)
        parent_->transport_recv(pfp.buf);
    else
        config_->stats->error(Error::BAD_SRC_ADDR);
}

void Client::set_align_adjust(std::size_t align_adjust)
{
    if (link_)
        link_->set_align_adjust(align_adjust);
}

}  // namespace corvane::UDPTransport
