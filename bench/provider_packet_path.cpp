// The provider's packet path end to end, against the loopback test server in reflect mode over UDP on
// 127.0.0.1: batches of 64 packets (64 and 1400 bytes) that the system's packet flow read go through the
// provider's read loop, the system interface adapter and the system tun client to the session, out as
// datagrams, back from the server, and through the adapter and the provider as packet-flow writes. The
// ceiling is the core's own path: the same packets handed to the session's tun_recv by a counting tun
// client on the event loop (one copy into the receive buffer, as any tun client makes), and counted at
// tun_send. Both sides run a connected session against a server of their own and are timed as the whole
// process's CPU time, since the work happens on the core's and the server's threads; this thread keeps
// at most a window of packets in flight and waits while it is full. Target: "vs raw" >= 0.8 at 1400 B.
//
// Two more cases show the adapter's own allocations, without the core: a batch of 64 from the read loop
// to a handler that drops it (one wrapper per packet and one list per batch, plus the read loop's
// re-arm), and one packet written through the adapter and the provider (none).

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/packet_bench.hpp"
#include "core/corvane/foundation/frame.hpp"
#include "extension/provider/core_vpn_client.hpp"
#include "extension/provider/system_tunnel_adapter.hpp"
#include "extension/provider/system_tunnel_provider.hpp"
#include "platform/ne/host.hpp"
#include "platform/ne/tunnel.hpp"
#include "platform/testing/sandbox.hpp"
#include "tests/peer/test_peer.hpp"
#include "tests/support/peer_client_profile.hpp"
#include "tests/support/fake_system_interface.hpp"
#include "tests/support/ipv4_packet.hpp"

namespace {

using namespace corvane;
namespace fd = platform::foundation;
namespace ne = platform::ne;
using namespace std::chrono_literals;

constexpr const char* kProgram = "bench_provider_packet_path";
constexpr std::size_t kBatch = 64;
constexpr std::size_t kSizes[] = {64, 1400};
// Packets in flight at most: well inside the loopback sockets' buffers, so that nothing is lost.
constexpr std::int64_t kWindow = 4 * kBatch;

[[noreturn]] void die(const char* what)
{
    bench::die(kProgram, what);
}

// Packets sent and received by one side; the sender waits while the window is full. A wait that sees
// no progress for a while writes the missing packets off as lost, so that a dropped datagram cannot
// stall the run.
class Window {
public:
    void sent(std::size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        sent_ += static_cast<std::int64_t>(n);
        while (sent_ - received_ > kWindow) {
            const auto before = received_;
            if (!changed_.wait_for(lock, 200ms, [&] { return sent_ - received_ <= kWindow; }) && received_ == before) {
                lost_ += sent_ - received_;
                received_ = sent_;
            }
        }
    }
    void received(std::size_t n)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        received_ += static_cast<std::int64_t>(n);
        changed_.notify_one();
    }
    std::int64_t lost() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lost_;
    }
    std::int64_t receivedCount() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::int64_t sent_ = 0;
    std::int64_t received_ = 0;
    std::int64_t lost_ = 0;
};

// Set on the bench thread while it writes packets of its own, which no window waits for.
thread_local bool t_uncounted = false;

// The system's packet flow: the provider arms a read, this thread delivers a batch to it; writes are
// counted, not copied.
class BenchFlow : public ne::PacketTunnelFlow {
public:
    void readPacketsWithCompletionHandler(ReadHandler completionHandler) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        armed_ = std::move(completionHandler);
    }
    WriteCount writePacketsCounting(std::span<const fd::Data> packets, std::span<const std::int32_t> protocols) override
    {
        WriteCount written;
        for (std::size_t i = 0; i < packets.size(); ++i) {
            if (i >= protocols.size() || !ne::isWritable(packets[i], protocols[i]))
                return {};
            written.bytes += packets[i].size();
        }
        written.packets = packets.size();
        if (window && !t_uncounted)
            window->received(packets.size());
        return written;
    }
    bool armed() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<bool>(armed_);
    }
    // Runs the armed read with `packets`; false when none is armed.
    bool deliver(const std::vector<fd::Data>& packets, const std::vector<std::int32_t>& protocols)
    {
        ReadHandler handler;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            handler = std::move(armed_);
        }
        if (!handler)
            return false;
        handler(packets, protocols);
        return true;
    }

    Window* window = nullptr;

private:
    mutable std::mutex mutex_;
    ReadHandler armed_;
};

class BenchTunnel : public ne::Tunnel {
public:
    ne::PacketTunnelFlow& flow() override { return flow_; }
    std::string interfaceName() const override { return "bench0"; }
    void apply(const std::optional<ne::PacketTunnelNetworkSettings>&, Done done) override { done(std::nullopt); }
    void close() override {}

    BenchFlow flow_;
};

class BenchTunnels : public ne::TunnelFactory {
public:
    std::shared_ptr<ne::Tunnel> open(fd::Error&) override
    {
        last = std::make_shared<BenchTunnel>();
        return last;
    }
    std::shared_ptr<BenchTunnel> last;
};

// The core's own path: batches posted onto the event loop, each packet copied into the receive buffer
// and handed to the session; packets from the session counted.
class CountingTunClient : public TunClient {
public:
    CountingTunClient(asio::io_context& io, TunClientParent& parent, Frame::Ptr frame, Window& window,
                      std::atomic<CountingTunClient*>& current)
        : io_(io), parent_(parent), layout_(frame->context(Frame::READ_TUN)), window_(window), current_(current)
    {
    }
    void tun_start(OptionList&, TransportClient&, CryptoDCSettings&) override
    {
        parent_.tun_connected();
        current_ = this;
    }
    void tun_stop() override { current_ = nullptr; }
    void set_disconnect() override { current_ = nullptr; }
    bool tun_send(BufferAllocated&) override
    {
        window_.received(1);
        return true;
    }
    std::string tun_name() const override { return "counting"; }
    std::string vpn_ip4() const override { return "10.8.0.2"; }
    std::string vpn_ip6() const override { return {}; }
    std::int32_t vpn_mtu() const override { return 0; }

    // From the bench thread: one job per batch on the event loop.
    void inject(const std::vector<fd::Data>& batch)
    {
        asio::post(io_, [self = Ptr(this), &batch] {
            for (const fd::Data& packet : batch) {
                self->layout_.prepare_buffer(self->buf_);
                self->buf_.write(packet.bytes(), packet.size());
                self->parent_.tun_recv(self->buf_);
            }
        });
    }

    using Ptr = RCPtr<CountingTunClient>;

private:
    asio::io_context& io_;
    TunClientParent& parent_;
    const FrameContext layout_;
    BufferAllocated buf_;
    Window& window_;
    std::atomic<CountingTunClient*>& current_;
};

class CountingTunFactory : public TunClientFactory {
public:
    CountingTunFactory(Frame::Ptr frame, Window& window, std::atomic<CountingTunClient*>& current)
        : frame_(std::move(frame)), window_(window), current_(current)
    {
    }
    TunClient::Ptr new_tun_client_obj(asio::io_context& io, TunClientParent& parent, TransportClient*) override
    {
        return TunClient::Ptr(new CountingTunClient(io, parent, frame_, window_, current_));
    }
    bool peer_info_flag() const override { return true; }

private:
    Frame::Ptr frame_;
    Window& window_;
    std::atomic<CountingTunClient*>& current_;
};

class CountingCoreClient : public CoreVpnClient {
public:
    CountingCoreClient(ISystemInterface& system, Window& window) : CoreVpnClient(system), window_(window) {}
    TunClientFactory::Ptr new_tun_factory(const ExternalTunSettings& settings, const OptionList&) override
    {
        return TunClientFactory::Ptr(new CountingTunFactory(settings.frame, window_, current));
    }
    std::atomic<CountingTunClient*> current{nullptr};

private:
    Window& window_;
};

// The provider with its start left to the bench: the bench connects the core itself.
class BenchProvider : public SystemTunnelProvider {
public:
    void startTunnelWithOptions(std::optional<fd::Dictionary>, Completion) override {}
    void stopTunnelWithReason(ne::ProviderStopReason, std::function<void()> completionHandler) override
    {
        completionHandler();
    }
};

// One connected side: a server of its own and a core client connecting to it on a thread of its own.
struct Side {
    peer::TestPeer server{peer::PeerOptions{}};
    std::unique_ptr<CoreVpnClient> client;
    std::thread connecting;

    void connect(std::unique_ptr<CoreVpnClient> c)
    {
        client = std::move(c);
        ClientAPI::Config config;
        config.content = test::peer_client_profile(server.start());
        if (client->evaluate_config(config).error)
            die("profile evaluation");
        connecting = std::thread([this] { connectCore(*client); });
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!client->hasConnected()) {
            if (std::chrono::steady_clock::now() > deadline)
                die("connect");
            std::this_thread::sleep_for(5ms);
        }
    }
    void stop()
    {
        client->requestStop();
        if (connecting.joinable())
            connecting.join();
    }
};

}  // namespace

int main(int argc, char** argv)
{
    platform::testing::Sandbox sandbox;
    const auto tunnels = std::make_shared<BenchTunnels>();
    const auto host = std::make_shared<ne::Host>(tunnels);
    const auto previousHost = ne::Host::install(host);
    host->setProviderFactory([] { return std::make_shared<BenchProvider>(); });
    std::promise<std::shared_ptr<ne::PacketTunnelProvider>> made;
    host->startTunnel({}, std::nullopt, [&made](std::shared_ptr<ne::PacketTunnelProvider> p, std::optional<fd::Error>) {
        made.set_value(std::move(p));
    });
    const auto provider = std::static_pointer_cast<SystemTunnelProvider>(made.get_future().get());
    if (!provider || !tunnels->last)
        die("provider");
    BenchFlow& flow = tunnels->last->flow_;

    static Window providerWindow, coreWindow;
    flow.window = &providerWindow;
    SystemTunnelAdapter adapter(provider);
    Side providerSide, coreSide;
    providerSide.connect(std::make_unique<CoreVpnClient>(adapter));
    corvane::test::FakeSystemInterface counting;  // the baseline's events and key requests
    auto baseline = std::make_unique<CountingCoreClient>(counting, coreWindow);
    CountingCoreClient& baselineClient = *baseline;
    coreSide.connect(std::move(baseline));
    for (const auto deadline = std::chrono::steady_clock::now() + 20s; !flow.armed() || !baselineClient.current;)
        if (std::chrono::steady_clock::now() > deadline)
            die("read loop");

    static std::vector<std::vector<fd::Data>> batches;
    for (std::size_t n : kSizes)
        batches.push_back(std::vector<fd::Data>(kBatch, fd::Data(test::ipv4_packet(n, 0x5a))));
    // Every packet its own buffer, as the system reads them: the ones above share one per size.
    for (auto& batch : batches)
        for (auto& packet : batch)
            packet = fd::Data(std::vector<std::uint8_t>(packet.bytes(), packet.bytes() + packet.size()));
    static const std::vector<std::int32_t> protocols(kBatch, ne::kProtocolIPv4);

    std::vector<bench::Case> cases;
    for (std::size_t i = 0; i < std::size(kSizes); ++i) {
        cases.push_back({"round trip, batch 64", kSizes[i],
                         {{"provider",
                           [&flow, i](std::size_t) {
                               if (!flow.deliver(batches[i], protocols))
                                   return false;
                               providerWindow.sent(kBatch);
                               return true;
                           }},
                          {"core tun_recv",
                           [&baselineClient, i](std::size_t) {
                               CountingTunClient* tun = baselineClient.current;
                               if (tun == nullptr)
                                   return false;
                               tun->inject(batches[i]);
                               coreWindow.sent(kBatch);
                               return true;
                           }}},
                         kBatch,
                         true});
    }
    // The adapter alone: wrapping a batch for a handler that drops it, and one packet written through the
    // adapter and the provider into the flow.
    static SystemTunnelAdapter::CallbackHolder sink;
    sink.handler = std::make_shared<const ISystemInterface::PacketHandler>([](ISystemInterface::PacketList) { return true; });
    cases.push_back({"adapter outbound, batch 64", 1400,
                     {{"wrap batch",
                       [](std::size_t) {
                           SystemTunnelAdapter::deliverBatch(sink, batches[1]);
                           return true;
                       }}},
                     kBatch});
    cases.push_back({"adapter inbound", 1400,
                     {{"sendPacket", [&adapter](std::size_t) {
                           t_uncounted = true;
                           const fd::Data& p = batches[1][0];
                           const bool ok = adapter.sendPacket(p.bytes(), static_cast<std::int32_t>(p.size()), 4);
                           t_uncounted = false;
                           return ok;
                       }}}});
    const int rc = bench::run_cases(kProgram, cases, argc, argv);

    if (providerWindow.receivedCount() == 0 || coreWindow.receivedCount() == 0)
        die("nothing came back");
    std::printf("lost datagrams: provider %lld, core %lld\n", static_cast<long long>(providerWindow.lost()),
                static_cast<long long>(coreWindow.lost()));
    providerSide.stop();
    coreSide.stop();
    ne::Host::install(previousHost);
    return rc;
}
