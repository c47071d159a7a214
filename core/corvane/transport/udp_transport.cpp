#include "core/corvane/transport/udp_transport.hpp"

#include <algorithm>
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

UDPLink::UDPLink(Client* handler, asio::ip::udp::socket& socket, const FrameContext& frame_context,
                 SessionStats::Ptr stats)
    : socket_(socket), handler_(handler), frame_context_(frame_context), stats_(std::move(stats))
{
}

UDPLink::~UDPLink()
{
    halted_ = true;
}

void UDPLink::queue_read(PacketFrom::SPtr pfp)
{
    if (!pfp)
        pfp.reset(new PacketFrom());
    PacketFrom* record = pfp.get();
    frame_context_.prepare_buffer(record->buf);
    const std::size_t room = std::min(frame_context_.payload(), record->buf.max_size());
    socket_.async_receive_from(asio::mutable_buffer(record->buf.data(), room), record->sender_endpoint,
                               [self = Ptr(this), pfp = std::move(pfp)](const std::error_code& error,
                                                                       std::size_t n) mutable {
                                   self->handle_read(std::move(pfp), error, n);
                               });
    ++reads_outstanding_;
}

void UDPLink::handle_read(PacketFrom::SPtr pfp, const std::error_code& error, std::size_t n) noexcept
{
    --reads_outstanding_;
    if (halted_)
        return;
    try {
        if (n == 0) {
            // An empty datagram (or an error that carried none) is not traffic.
        } else if (error) {
            CRVN_LOG("UDP recv error: " << error.message());
            stats_->error(Error::NETWORK_RECV_ERROR);
        } else {
            pfp->buf.set_size(n);
            stats_->inc_stat(SessionStats::BYTES_IN, n);
            stats_->inc_stat(SessionStats::PACKETS_IN, 1);
            handler_->handle_datagram(*pfp);
        }
        // The parent may have stopped (or dropped) the client inside transport_recv.
        if (!halted_)
            queue_read(std::move(pfp));
    } catch (const std::exception& e) {
        if (!halted_) {
            try {
                handler_->link_failed(e.what());
            } catch (...) {
            }
        }
        halted_ = true;
    }
}

bool UDPLink::send(const ConstBuffer& buf)
{
    if (halted_)
        return false;
    try {
        const std::size_t wrote = socket_.send(asio::const_buffer(buf.c_data(), buf.size()));
        stats_->inc_stat(SessionStats::BYTES_OUT, wrote);
        stats_->inc_stat(SessionStats::PACKETS_OUT, 1);
        if (wrote == buf.size())
            return true;
        CRVN_LOG("UDP partial send error");
    } catch (const std::system_error& e) {
        CRVN_LOG("UDP send exception: " << e.what());
    }
    stats_->error(Error::NETWORK_SEND_ERROR);
    return false;
}

// --- Client ---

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
        link_.reset(new UDPLink(this, socket_, config_->frame->context(Frame::READ_LINK_UDP), config_->stats));
        for (int i = 0; i < config_->parallel_reads && !link_->halted(); ++i)
            link_->queue_read(nullptr);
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
