#pragma once
// The extension's tun client and its factory. The tunnel device is the platform's packet tunnel, reached
// only through ISystemInterface: at start the client turns the merged options into a pending network
// configuration (the tun-properties engine into a TunConfigBuilder), logs the captured options, has the
// system interface apply the configuration, and starts moving packets. Batches the system reads are
// posted onto the core's event loop and handed to the session packet by packet, each copied once into
// one reused receive buffer; packets from the session go to the system one at a time, uncopied.
//
// A configuration's log lines are bounded (LogBudget), whatever the server pushed. Settings the system
// can carry only in part (IPv6 on a device that cannot take it), and pushed DNS and proxy settings left
// out (unreadable, or beyond what the system's settings carry), are announced with a WARN event when
// they change, and the connection's facts show only what the tunnel holds.
//
// With tun persist set, stopping the client for a reconnect keeps the system's settings applied and
// marks the tunnel as reasserting instead of removing them; the next successful apply ends reasserting.
//
// All operations run on the core's event-loop thread. Only the packet handler runs on the system's
// packet-flow thread, and it only hands batches over: it reaches the client through a small shared relay
// that stopping (or destroying) the client closes, so a batch that arrives late is released untouched
// and no count of the client is touched off its thread. Batches queue in the relay and one job takes
// all that are waiting, so a busy event loop is not woken once per batch.
//
// The client hands a packet to the parent only while the parent can take it (tun_recv_ready): over the
// TCP transport, while its send queue is below the session's limit. At the limit the job stops at that
// packet and the system stops reading, so that what follows waits in the device and the senders' own
// stacks pace themselves, instead of being dropped here as TCP_OVERFLOW; the parent's tun_recv_resume
// (the queue has drained) goes on from the same packet and lets the system read again.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/corvane/foundation/buffer.hpp"
#include "core/corvane/foundation/frame.hpp"
#include "core/corvane/foundation/session_stats.hpp"
#include "core/corvane/tun/external_tun.hpp"
#include "core/corvane/tun/tun_client.hpp"
#include "core/corvane/tun/tun_prop.hpp"
#include "extension/tun/system_interface.hpp"
#include "extension/tun/tun_config_builder.hpp"
#include "extension/tun/tunnel_log.hpp"
#include "platform/log/burst_summary.hpp"

class CoreTunClient : public corvane::TunClient {
public:
    using Ptr = corvane::RCPtr<CoreTunClient>;

    // `parent` and `system` are not owned; the parent outlives every call it receives (jobs of a stopped
    // client never reach it), the system interface outlives the client.
    CoreTunClient(asio::io_context& io_context, corvane::TunClientParent& parent, corvane::Frame::Ptr frame,
                  corvane::SessionStats::Ptr stats, corvane::TunProp::Config config, ISystemInterface& system,
                  bool tun_persist);
    ~CoreTunClient() override;

    // Throws what the tun-properties engine, the builder and the system interface throw (for settings
    // the system can never take, the fatal TUN_SETUP_FAILED that ends the session with the reason), or
    // std::runtime_error "CoreTunClient: failed to configure tun interface" when the system refused the
    // settings otherwise; the read loop is then not started and the parent is not told tun_connected.
    void tun_start(corvane::OptionList& options, corvane::TransportClient& transport,
                   corvane::CryptoDCSettings& dc_settings) override;
    // As tun_start's configuration; the read loop keeps running either way. An update the system refuses
    // as invalid (SettingsRefused), or cannot apply while it puts the settings it had back in force
    // (applyNetworkConfig answers false), throws nothing: the settings in force stay, a WARN event says
    // why, and the answer is false. Settings the system lost throw as in tun_start. True once the update
    // is in force. An update that comes within kUpdateLogInterval of the last one logged whole logs
    // nothing (its lines are counted).
    bool apply_push_update(corvane::OptionList& options, corvane::TransportClient& transport) override;
    // Stops receiving. Then, unless set_disconnect came first: with tun persist begins reasserting,
    // otherwise clears the settings as transient. Later calls do nothing.
    void tun_stop() override;
    // Clears the settings for good and completes the system's pending stop.
    void set_disconnect() override;
    // An empty packet throws std::runtime_error "CoreTunClient: can't extract protocol type from packet
    // passed to TUN interface". A packet whose version nibble is neither 4 nor 6 is dropped and counted
    // as TUN_WRITE_ERROR (false). Otherwise the packet's storage joins the write batch (`buf` gets a
    // spent one's back) and the answer is true; the batch goes to the system when the current job ends,
    // or at once when it is full, and TUN_BYTES_OUT and TUN_PACKETS_OUT count the packets of it that
    // the system took.
    bool tun_send(corvane::BufferAllocated& buf) override;
    // Goes on delivering where the parent's queue limit stopped it, and lets the system read again;
    // nothing when not stopped, or when the parent still takes no packet.
    void tun_recv_resume() override;
    std::string tun_name() const override;
    std::string vpn_ip4() const override;
    std::string vpn_ip6() const override;
    std::int32_t vpn_mtu() const override;

private:
    struct Relay;

    // Builds, logs and applies one configuration; false when the system refused it (what it throws
    // passes through). Once applied, the tunnel's addresses and whether IPv6 was left out follow it.
    bool configure(corvane::OptionList& options, corvane::TransportClient& transport, const std::string& remote);
    // A WARN event for each kind of pushed setting ("dns", "proxy") whose left-out reasons differ from
    // the settings in force before; then `now` is what is in force.
    void warnOfLeftOutSettings(const std::vector<TunConfigBuilder::PendingConfig::LeftOut>& now);
    void startPacketReadLoop();
    // Runs on the event loop: takes the batches queued by the packet handler and delivers them in order,
    // each inside its own autorelease scope, until the parent takes no more; a later job goes on from
    // there.
    static void deliver(Relay& relay) noexcept;
    // Delivers the relay's taken batches from its next packet on; false when the parent took no more
    // (the next packet waits), true when all went or the client stopped.
    bool deliver_taken(Relay& relay) noexcept;
    // Copies one system packet into the receive buffer and hands it to the parent. A packet that does
    // not fit (or claims a negative size) is dropped and counted as TUN_READ_ERROR.
    void copy_packet(const ISystemInterface::IPacket& packet) noexcept;
    void close_relay() noexcept;
    // Lets the system read again after the packet handler told it to stop.
    void read_on_again() noexcept;
    // Hands the write batch to the system and empties it.
    void write_batch() noexcept;
    // Counts the reads the system refused since the last look as TUN_READ_ERROR.
    void count_refused_reads() noexcept;

    // Packets one write batch holds.
    static constexpr std::size_t MAX_WRITE_BATCH = 64;

    asio::io_context& io_context_;
    corvane::TunClientParent* parent_;
    corvane::Frame::Ptr frame_;
    const corvane::FrameContext read_layout_;
    corvane::SessionStats::Ptr stats_;
    corvane::TunProp::Config config_;
    corvane::BufferAllocated recv_buf_;
    ISystemInterface* system_;
    bool tun_persist_;
    std::string vpn_ip4_;
    std::string vpn_ip6_;
    std::string ipv6_left_out_;  // why the settings in force carry no IPv6; empty when they carry it
    std::vector<TunConfigBuilder::PendingConfig::LeftOut> left_out_;  // what the settings in force lack
    // Which updates are logged whole.
    platform::log::BurstSummary update_log_{kUpdateLogInterval};
    std::shared_ptr<Relay> relay_;  // set while the read loop runs
    bool stopped_ = false;
    bool disconnected_ = false;
    std::array<corvane::BufferAllocated, MAX_WRITE_BATCH> outgoing_;
    std::array<ISystemInterface::OutgoingPacket, MAX_WRITE_BATCH> outgoing_view_{};
    std::size_t outgoing_count_ = 0;
    bool write_posted_ = false;
    // How many packets one wake-up carries, said once the client stops: packets read, the flow's
    // batches they came in and the event-loop jobs that took them; packets written and their batches;
    // the reads the system refused while the client ran; and how often reading waited for the parent's
    // queue.
    std::uint64_t packets_read_ = 0;
    std::uint64_t flow_batches_ = 0;
    std::uint64_t read_jobs_ = 0;
    std::uint64_t packets_written_ = 0;
    std::uint64_t write_batches_ = 0;
    std::uint64_t refused_seen_ = 0;  // the system's count at the last look
    std::uint64_t refused_reads_ = 0;
    std::uint64_t transport_waits_ = 0;
};

class CoreTunClientFactory : public corvane::TunClientFactory {
public:
    // Keeps references to the frame and the statistics and copies the tun-properties settings and the
    // tun-persist flag. `system` is not owned and outlives the factory.
    CoreTunClientFactory(const corvane::ExternalTunSettings& settings, ISystemInterface& system);

    // A new CoreTunClient; the transport is not used.
    corvane::TunClient::Ptr new_tun_client_obj(asio::io_context& io_context, corvane::TunClientParent& parent,
                                               corvane::TransportClient* transport) override;
    // True: the peer information advertises IV_PROTO bit 10.
    bool peer_info_flag() const override { return true; }

private:
    corvane::Frame::Ptr frame_;
    corvane::SessionStats::Ptr stats_;
    corvane::TunProp::Config config_;
    ISystemInterface* system_;
    bool tun_persist_;
};
