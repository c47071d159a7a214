#include "extension/tun/core_tun_client.hpp"

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "core/corvane/foundation/client_event.hpp"
#include "core/corvane/foundation/option_list.hpp"
#include "core/corvane/transport/transport_client.hpp"
#include "extension/tun/display_text.hpp"
#include "extension/tun/tun_config_builder.hpp"
#include "extension/tun/tunnel_log.hpp"

using namespace corvane;

namespace {

// A lock for critical sections of a few instructions shared by two threads: waiting spins briefly, then
// yields, instead of sleeping in the kernel, which costs more than the sections it guards.
class SpinLock {
public:
    void lock() noexcept
    {
        for (int spins = 0; locked_.exchange(true, std::memory_order_acquire); ++spins) {
            if (spins >= 64)
                std::this_thread::yield();
        }
    }
    void unlock() noexcept { locked_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> locked_{false};
};

// The line that tells of updates that were not logged.
std::string unloggedUpdates(std::uint64_t count)
{
    return "since the last update logged whole, " + std::to_string(count) + (count == 1 ? " more was" : " more were") +
           " not logged";
}

// The server's address as text, "UNSPEC" when the transport has none.
std::string remote_address_text(const TransportClient& transport)
{
    return transport.remote_address().to_string();
}

}  // namespace

// Batches that may wait for the event loop. When the loop falls behind the flow (a flood the tunnel cannot
// carry), the flow stops reading once this many wait, so that the device's own queue holds what follows
// (and drops, where it must, before anything is copied); the job that takes them lets it read on.
constexpr std::size_t kMaxQueuedBatches = 64;

// What reading one configuration may add to the log: the builder's lines (each kind of list cut short),
// the core's complaints about options it cannot read (one per bad route), the captured options.
constexpr std::size_t kConfigurationLogBudget = 6 * 1024;

// The packet handler's only way to the client. The packet-flow thread queues each batch here while the
// client is open, and posts a job to take the queue unless one is already on its way: a busy event loop
// takes several batches per job, an idle one is woken once per batch. Stopping or destroying the client
// (on the event loop) closes the relay under the lock, so nothing is queued or posted afterwards, and a
// job that finds it closed delivers nothing. The relay may outlive the client and the event loop (a
// handler copy in use on the flow thread); once closed it touches neither. The handler posts while it
// holds the lock, so that no post can still be on its way to an event loop that may be gone.
//
// While the parent takes no packet (its transport's send queue is at the limit), the job stops where it
// is, and the relay is paused: the flow's next batch is queued and the flow told to stop reading, so the
// packets that follow wait in the device, where the senders' own stacks see them wait. The parent's
// tun_recv_resume lifts the pause, posts the job that goes on from the same packet, and lets the flow
// read on. The flow is held at most once per answer, and released once, also when the relay closes.
struct CoreTunClient::Relay {
    Relay(asio::io_context& io_context_arg, CoreTunClient* client_arg)
        : io_context(io_context_arg), client(client_arg)
    {
    }

    // Guarded: whether the flow must stop reading after the batch it hands over now. A full queue holds
    // it only while a job is on its way to take the queue (and let it read on).
    bool must_hold() const noexcept { return paused || (job_posted && queued.size() >= kMaxQueuedBatches); }

    asio::io_context& io_context;
    SpinLock lock;
    CoreTunClient* client;                             // guarded; null once closed
    std::vector<ISystemInterface::PacketList> queued;  // guarded; batches no job has taken yet
    bool job_posted = false;                           // guarded
    bool paused = false;                               // guarded; set and cleared on the event loop
    bool reader_held = false;                          // guarded; the flow was told to stop reading
    // Event loop only: the batches a job works through, the next packet of them, and whether a job is
    // running (a stop inside it leaves them to the job).
    std::vector<ISystemInterface::PacketList> taking;
    std::size_t next_batch = 0;
    std::size_t next_packet = 0;
    bool delivering = false;
};

CoreTunClient::CoreTunClient(asio::io_context& io_context, TunClientParent& parent, Frame::Ptr frame,
                             SessionStats::Ptr stats, TunProp::Config config, ISystemInterface& system,
                             bool tun_persist)
    : io_context_(io_context),
      parent_(&parent),
      frame_(std::move(frame)),
      read_layout_(frame_->context(Frame::READ_TUN)),
      stats_(std::move(stats)),
      config_(std::move(config)),
      system_(&system),
      tun_persist_(tun_persist)
{
}

CoreTunClient::~CoreTunClient()
{
    close_relay();
}

void CoreTunClient::tun_start(OptionList& options, TransportClient& transport, CryptoDCSettings& /*dc_settings*/)
{
    CRVN_TUNNEL_DEBUG("tun_start");
    const std::string remote = remote_address_text(transport);
    CRVN_TUNNEL_DEBUG("tun_start with remote address: " << remote);
    logCore(tun_persist_ ? "TunPersist: seamless tunnel enabled\n" : "TunPersist: short-term connection scope\n");
    parent_->tun_configuring();
    if (!configure(options, transport, remote)) {
        CRVN_TUNNEL_DEBUG("applyConfig failed");
        throw std::runtime_error("CoreTunClient: failed to configure tun interface");
    }
    startPacketReadLoop();
    parent_->tun_connected();
}

bool CoreTunClient::apply_push_update(OptionList& options, TransportClient& transport)
{
    CRVN_TUNNEL_DEBUG("apply_push_update");
    // An update that follows the last one logged whole within the interval logs nothing of its own.
    const auto logged = update_log_.count();
    std::optional<LogBudget> quiet;
    if (!logged.write)
        quiet.emplace(std::string(), 0);
    else if (logged.held != 0)
        logTunnel(TunnelLogLevel::Default, unloggedUpdates(logged.held));
    std::string refused;
    try {
        if (!configure(options, transport, remote_address_text(transport))) {
            CRVN_TUNNEL_DEBUG("apply_push_update: applyConfig failed");
            // The system put the settings it had back in force: only the update failed.
            refused = system_->lastApplyFailure();
            if (refused.empty())
                refused = "the system could not apply it";
        }
    } catch (const SettingsRefused& e) {
        // The system would refuse these settings again and again.
        refused = e.reason();
    }
    if (refused.empty())
        return true;
    // A reconnect would only clear the settings in force for a while, and what they carry would leave
    // in the clear meanwhile: they stay, and so does the session, until the server sends settings the
    // system can take.
    logTunnel(TunnelLogLevel::Default, "push update refused, the settings in force stay: " + refused);
    parent_->tun_event(ClientEvent::Base::Ptr(new ClientEvent::Warn("push update refused: " + refused)));
    return false;
}

bool CoreTunClient::configure(OptionList& options, TransportClient& transport, const std::string& remote)
{
    TunConfigBuilder builder;
    {
        // Whatever the server pushed, and at every update, reading its options adds a few KiB to the log.
        LogBudget budget("tun configuration", kConfigurationLogBudget);
        TunProp::configure_builder(builder, stats_.get(), transport.remote_address(), config_, options);
        if (const std::string unlogged = builder.unloggedSummary(); !unlogged.empty())
            logCore(unlogged);
        logCore(displayText("CAPTURED OPTIONS:\n" + builder.capture().to_string() + "\n", kOptionsLogLimit,
                            LineFeeds::Keep, kOptionsLogLines));
    }
    const auto& pending = builder.pending();
    if (!system_->applyNetworkConfig(pending, remote))
        return false;
    // What the tunnel holds now, as the connection's facts report it.
    std::string left_out = system_->ipv6LeftOut();
    vpn_ip4_ = pending.ipv4_addresses.empty() ? std::string() : pending.ipv4_addresses.front().address;
    vpn_ip6_ = pending.ipv6_addresses.empty() || !left_out.empty() ? std::string() : pending.ipv6_addresses.front().address;
    if (left_out != ipv6_left_out_ && !left_out.empty() && !pending.ipv6_addresses.empty())
        parent_->tun_event(ClientEvent::Base::Ptr(new ClientEvent::Warn("IPv6 left out: " + left_out)));
    ipv6_left_out_ = std::move(left_out);
    warnOfLeftOutSettings(pending.left_out);
    return true;
}

void CoreTunClient::warnOfLeftOutSettings(const std::vector<TunConfigBuilder::PendingConfig::LeftOut>& now)
{
    // Once for each kind whose reasons changed: an update that pushes the same again says nothing new.
    const auto reasons = [](const auto& list, const std::string& setting) {
        std::string out;
        for (const auto& l : list)
            if (l.setting == setting)
                out += (out.empty() ? "" : "; ") + l.reason;
        return out;
    };
    for (const auto& [setting, title] : {std::pair<std::string, const char*>{"dns", "pushed DNS settings left out: "},
                                         std::pair<std::string, const char*>{"proxy", "pushed proxy settings left out: "},
                                         std::pair<std::string, const char*>{"routes", "pushed routes left out: "}}) {
        const std::string text = reasons(now, setting);
        if (!text.empty() && text != reasons(left_out_, setting))
            parent_->tun_event(ClientEvent::Base::Ptr(new ClientEvent::Warn(title + text)));
    }
    left_out_ = now;
}

void CoreTunClient::tun_stop()
{
    CRVN_TUNNEL_DEBUG("tun_stop");
    if (stopped_)
        return;
    stopped_ = true;
    write_batch();
    close_relay();
    system_->stopReceivingPackets();
    if (relay_)
        count_refused_reads();
    if (const auto held = update_log_.takeHeld(); held != 0)
        logTunnel(TunnelLogLevel::Default, unloggedUpdates(held));
    if (read_jobs_ != 0 || write_batches_ != 0 || refused_reads_ != 0) {
        std::ostringstream line;
        line << "packet flow: " << packets_read_ << " packets read in " << flow_batches_ << " batches and "
             << read_jobs_ << " jobs, " << packets_written_ << " written in " << write_batches_ << " batches, "
             << refused_reads_ << " reads refused, " << transport_waits_ << " waits for the transport's queue";
        logTunnel(TunnelLogLevel::Default, line.str());
    }
    // After set_disconnect the settings are gone for good: neither reassert nor clear them again.
    if (disconnected_)
        return;
    if (tun_persist_) {
        logTunnel(TunnelLogLevel::Default, "tun_stop: seamless tunnel \xe2\x80\x94 holding tun configured");
        system_->beginReasserting();
    } else {
        system_->clearNetworkConfig(true);
    }
}

void CoreTunClient::set_disconnect()
{
    CRVN_TUNNEL_DEBUG("set_disconnect");
    disconnected_ = true;
    system_->clearNetworkConfig(false);
    system_->onTunnelStopped();
}

bool CoreTunClient::tun_send(BufferAllocated& buf)
{
    if (buf.empty()) {
        CRVN_TUNNEL_DEBUG("Unable to extract protocol type from packet passed to TUN interface");
        throw std::runtime_error("CoreTunClient: can't extract protocol type from packet passed to TUN interface");
    }
    const std::int32_t version = buf.front() >> 4;
    // The system takes IPv4 and IPv6 only, and lengths that fit its signed size.
    if ((version != 4 && version != 6) || buf.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        CRVN_TUNNEL_DEBUG("Unexpected protocol type for packet passed to TUN interface");
        stats_->error(Error::TUN_WRITE_ERROR);
        return false;
    }
    if (outgoing_count_ == MAX_WRITE_BATCH)
        write_batch();
    BufferAllocated& slot = outgoing_[outgoing_count_];
    slot.swap(buf);
    buf.init_headroom(0);
    outgoing_view_[outgoing_count_] = {slot.c_data(), static_cast<std::int32_t>(slot.size()), version};
    ++outgoing_count_;
    if (!write_posted_) {
        // Behind whatever the loop has ready now: the packets of this job, and of the jobs queued with it,
        // go out together.
        asio::post(io_context_, [self = Ptr(this)] {
            self->write_posted_ = false;
            self->write_batch();
        });
        write_posted_ = true;
    }
    return true;
}

void CoreTunClient::write_batch() noexcept
{
    const std::size_t n = std::exchange(outgoing_count_, 0);
    if (n == 0)
        return;
    ++write_batches_;
    ISystemInterface::Sent sent;
    try {
        sent = system_->sendPackets(std::span<const ISystemInterface::OutgoingPacket>(outgoing_view_.data(), n));
    } catch (...) {
        // The system's failure costs the batch, never the event loop.
    }
    // What the system took of the batch, whichever packets it refused.
    packets_written_ += sent.packets;
    if (sent.packets == 0)
        return;
    stats_->inc_stat(SessionStats::TUN_BYTES_OUT, sent.bytes);
    stats_->inc_stat(SessionStats::TUN_PACKETS_OUT, sent.packets);
}

void CoreTunClient::count_refused_reads() noexcept
{
    std::uint64_t now = refused_seen_;
    try {
        now = system_->refusedReads();
    } catch (...) {
        // A count the system cannot give is one it gives later.
    }
    for (; refused_seen_ < now; ++refused_seen_) {
        ++refused_reads_;
        stats_->error(Error::TUN_READ_ERROR);
    }
}

std::string CoreTunClient::tun_name() const
{
    CRVN_TUNNEL_DEBUG("tun_name");
    return "NetworkExtensionTUN";
}

std::string CoreTunClient::vpn_ip4() const
{
    CRVN_TUNNEL_DEBUG("vpn_ip4: " << vpn_ip4_);
    return vpn_ip4_;
}

std::string CoreTunClient::vpn_ip6() const
{
    CRVN_TUNNEL_DEBUG("vpn_ip6: " << vpn_ip6_);
    return vpn_ip6_;
}

std::int32_t CoreTunClient::vpn_mtu() const
{
    CRVN_TUNNEL_DEBUG("vpn_mtu");
    return 0;
}

void CoreTunClient::startPacketReadLoop()
{
    close_relay();
    refused_seen_ = system_->refusedReads();
    relay_ = std::make_shared<Relay>(io_context_, this);
    system_->startReceivingPackets([relay = relay_](ISystemInterface::PacketList batch) {
        // On the packet-flow thread: hand the batch over, nothing else.
        std::lock_guard<SpinLock> g(relay->lock);
        if (relay->client == nullptr)
            return true;
        try {
            relay->queued.push_back(std::move(batch));
            if (!relay->job_posted && !relay->paused) {
                asio::post(relay->io_context, [relay] { deliver(*relay); });
                relay->job_posted = true;
            }
        } catch (...) {
            // Out of memory, which must not reach the system's flow: the batch is lost, or, when only the
            // post failed, the next batch posts again and takes it along.
        }
        if (!relay->must_hold())
            return true;
        relay->reader_held = true;
        return false;
    });
}

void CoreTunClient::tun_recv_resume()
{
    if (!relay_ || stopped_ || !parent_->tun_recv_ready())
        return;
    Relay& relay = *relay_;
    bool post;
    bool read_on;
    {
        std::lock_guard<SpinLock> g(relay.lock);
        if (!relay.paused)
            return;
        relay.paused = false;
        post = !std::exchange(relay.job_posted, true);
        read_on = relay.reader_held && !relay.must_hold();
        if (read_on)
            relay.reader_held = false;
    }
    if (post) {
        try {
            asio::post(io_context_, [relay = relay_] { deliver(*relay); });
        } catch (...) {
            // Out of memory: the packets wait for the next drain.
            std::lock_guard<SpinLock> g(relay.lock);
            relay.job_posted = false;
            relay.paused = true;
        }
    }
    if (read_on)
        read_on_again();
}

void CoreTunClient::read_on_again() noexcept
{
    try {
        system_->resumeReceivingPackets();
    } catch (...) {
        // Nothing the system can fail here (it takes a lock); a failure leaves the flow held.
    }
}

void CoreTunClient::deliver(Relay& relay) noexcept
{
    CoreTunClient* client;
    {
        std::lock_guard<SpinLock> g(relay.lock);
        relay.job_posted = false;
        client = relay.client;
        // A job posted before a pause began: the resume posts the one that goes on.
        if (client != nullptr && relay.paused)
            return;
    }
    if (client == nullptr) {
        relay.taking.clear();
        relay.next_batch = relay.next_packet = 0;
        return;
    }
    // The parent may stop, or let go of, the client while it takes a packet: keep it alive for the
    // job (this is the client's own thread) and deliver nothing more once it is stopped.
    const Ptr hold(client);
    client->count_refused_reads();
    ++client->read_jobs_;
    // What a pause left goes first, then the queue as it is now.
    bool taking = client->deliver_taken(relay);
    if (taking && !client->stopped_) {
        bool read_on;
        {
            std::lock_guard<SpinLock> g(relay.lock);
            relay.taking.swap(relay.queued);
            read_on = relay.reader_held && !relay.must_hold();
            if (read_on)
                relay.reader_held = false;
        }
        if (read_on)
            client->read_on_again();
        client->flow_batches_ += relay.taking.size();
        taking = client->deliver_taken(relay);
    }
    if (client->stopped_) {
        relay.taking.clear();
        relay.next_batch = relay.next_packet = 0;
        return;
    }
    if (!taking) {
        ++client->transport_waits_;
        std::lock_guard<SpinLock> g(relay.lock);
        relay.paused = true;
    }
}

bool CoreTunClient::deliver_taken(Relay& relay) noexcept
{
    bool taking = true;
    relay.delivering = true;
    for (; relay.next_batch < relay.taking.size(); ++relay.next_batch, relay.next_packet = 0) {
        const auto& batch = relay.taking[relay.next_batch];
        try {
            system_->runInAutoreleasePool([this, &batch, &relay, &taking] {
                for (; relay.next_packet < batch.size(); ++relay.next_packet) {
                    if (stopped_)
                        return;
                    if (!parent_->tun_recv_ready()) {
                        taking = false;
                        return;
                    }
                    copy_packet(*batch[relay.next_packet]);
                }
            });
        } catch (...) {
            // The autorelease scope is the system's; a failure there costs the batch, never the loop.
            stats_->error(Error::TUN_READ_ERROR);
        }
        if (stopped_ || !taking)
            break;
    }
    relay.delivering = false;
    if (relay.next_batch == relay.taking.size()) {
        // The system's packets are released here, on the event loop; the list keeps its room.
        relay.taking.clear();
        relay.next_batch = relay.next_packet = 0;
    }
    return taking;
}

void CoreTunClient::copy_packet(const ISystemInterface::IPacket& packet) noexcept
{
    try {
        const std::int32_t size = packet.size();
        if (size < 0 || (size > 0 && packet.data() == nullptr))
            throw BufferException(BufferException::buffer_range);
        read_layout_.prepare_buffer(recv_buf_);
        recv_buf_.write(packet.data(), static_cast<std::size_t>(size));
        stats_->inc_stat(SessionStats::TUN_BYTES_IN, static_cast<std::uint64_t>(size));
        stats_->inc_stat(SessionStats::TUN_PACKETS_IN, 1);
        ++packets_read_;
        parent_->tun_recv(recv_buf_);
    } catch (...) {
        // A packet that does not fit, or (though the session catches its own errors) a failure in its
        // hands: the packet is lost, the batch goes on, and nothing leaves the event-loop job.
        stats_->error(Error::TUN_READ_ERROR);
    }
}

void CoreTunClient::close_relay() noexcept
{
    if (!relay_)
        return;
    std::vector<ISystemInterface::PacketList> dropped;
    bool held;
    {
        std::lock_guard<SpinLock> g(relay_->lock);
        relay_->client = nullptr;
        dropped.swap(relay_->queued);
        held = std::exchange(relay_->reader_held, false);
    }
    // A job that runs now (the parent stops the client inside it) releases its own batches.
    if (!relay_->delivering) {
        relay_->taking.clear();
        relay_->next_batch = relay_->next_packet = 0;
    }
    // The flow's read loop outlives the client: a flow held for it reads on, discarding until the next
    // client's handler is installed.
    if (held)
        read_on_again();
}

CoreTunClientFactory::CoreTunClientFactory(const ExternalTunSettings& settings, ISystemInterface& system)
    : frame_(settings.frame),
      stats_(settings.stats),
      config_(settings.tun_prop),
      system_(&system),
      tun_persist_(settings.tun_persist)
{
}

TunClient::Ptr CoreTunClientFactory::new_tun_client_obj(asio::io_context& io_context, TunClientParent& parent,
                                                        TransportClient* /*transport*/)
{
    CRVN_TUNNEL_DEBUG("new_tun_client_obj");
    return TunClient::Ptr(new CoreTunClient(io_context, parent, frame_, stats_, config_, *system_, tun_persist_));
}
