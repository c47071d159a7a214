// The system tun client's two packet paths, each against the crypto work the same packet costs anyway:
//   - tun_send of 64 to 1500-byte IPv4 packets, with the write it posts, to a system interface that
//     takes every packet, against EVP AES-256-GCM decryption of a packet of the same size (the receive
//     path decrypts every packet it writes). Target: tun_send at most 0.05 of the decryption, i.e. "vs
//     raw" at least 20.
//   - the read loop: batches of 1, 8 and 32 packets of 1400 bytes handed to the packet handler by this
//     thread, in the role of the system's packet flow, and delivered to the parent by the event loop on
//     a thread of its own; against AES-256-GCM sealing of as many packets (the send path seals every
//     packet it reads). Both sides are timed as the whole process's CPU time, since the loop's work
//     happens on the other thread; this thread keeps at most a window of packets in flight and sleeps
//     while the window is full. Target: at most 0.2 of the sealing, i.e. "vs raw" at least 5.
// The table reports per packet: ns, throughput relative to the crypto ("vs raw"), heap allocations
// after warm-up (C++ and OpenSSL). The read loop's one allocation per batch is the batch's list, which
// the packet flow makes for every batch and the loop releases; the loop itself allocates nothing per
// packet, and a job (one allocation) only when the event loop had none waiting.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "bench/support/packet_bench.hpp"
#include "bench/support/raw_crypto.hpp"
#include "core/corvane/foundation/frame.hpp"
#include "core/corvane/foundation/option_list.hpp"
#include "core/corvane/foundation/session_stats.hpp"
#include "core/corvane/protocol/crypto_dc_settings.hpp"
#include "extension/tun/core_tun_client.hpp"
#include "tests/support/transport_fakes.hpp"

namespace {

using namespace corvane;
using bench::raw_crypto::TAG;

constexpr std::size_t SEND_SIZES[] = {64, 512, 1400, 1500};
constexpr std::size_t BATCHES[] = {1, 8, 32};
constexpr std::size_t READ_SIZE = 1400;

[[noreturn]] void die(const char* what)
{
    bench::die("bench_tunnelext_tun_client", what);
}

// An IPv4 packet: version nibble 4, then bytes that only need to be there.
void fill_packet(unsigned char* p, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        p[i] = static_cast<unsigned char>(i * 13 + 5);
    p[0] = 0x45;
}

class NullSystem : public ISystemInterface {
public:
    bool sendPacket(const std::uint8_t*, std::int32_t, std::int32_t) override { return true; }
    void startReceivingPackets(PacketHandler h) override { handler = std::move(h); }
    void stopReceivingPackets() override { handler = nullptr; }
    bool applyNetworkConfig(const TunConfigBuilder::PendingConfig&, const std::string&) override { return true; }
    void clearNetworkConfig(bool) override {}
    void onTunnelStarted() override {}
    void onTunnelStopped() override {}
    void beginReasserting() override {}
    void onEvent(const VpnEvent&) override {}
    void onAppControlMessage(const std::string&, const std::string&) override {}
    std::string keychainSign(const std::string&, const std::string&, const std::string&, const std::string&,
                             std::string&) override
    {
        return {};
    }
    bool dpcEpkiCert(std::string&, std::string&, std::string&) override { return false; }
    std::string dpcEpkiSign(const std::string&, const std::string&, const std::string&, const std::string&,
                            std::string&) override
    {
        return {};
    }
    std::string tokenCert(const std::string&, std::string&) override { return {}; }
    std::string tokenSign(const std::string&, const std::string&, const std::string&, const std::string&,
                          std::string&) override
    {
        return {};
    }
    std::string keychainCert(const std::string&, std::string&) override { return {}; }
    void runInAutoreleasePool(const std::function<void()>& work) override { work(); }

    PacketHandler handler;
};

// A system packet. Every one shows the same bytes: a packet the system just read is warm in the cache,
// and so is this one, however many are in flight.
class Packet : public ISystemInterface::IPacket {
public:
    const std::uint8_t* data() const override { return bytes().data(); }
    std::int32_t size() const override { return static_cast<std::int32_t>(READ_SIZE); }

private:
    static const std::vector<std::uint8_t>& bytes()
    {
        static const std::vector<std::uint8_t> b = [] {
            std::vector<std::uint8_t> v(READ_SIZE);
            fill_packet(v.data(), v.size());
            return v;
        }();
        return b;
    }
};

// Takes the packets the read loop delivers and gives the producer its window back, a slice at a time so
// that the two threads do not share a counter per packet.
class CountingParent : public TunClientParent {
public:
    static constexpr std::int64_t window = 4096;
    static constexpr std::int64_t slice = 64;

    void tun_recv(BufferAllocated& buf) override
    {
        if (buf.size() != READ_SIZE || buf[0] != 0x45)
            bad.store(true, std::memory_order_relaxed);
        if (++taken_ % slice != 0)
            return;
        if (in_flight.fetch_sub(slice, std::memory_order_acq_rel) - slice <= window / 2)
            in_flight.notify_one();
    }
    void tun_error(Error::Type, const std::string&) override {}
    void tun_configuring() override {}
    void tun_adding_routes() override {}
    void tun_connected() override {}
    void tun_event(ClientEvent::Base::Ptr) override {}

    // Counts a batch in, then sleeps while the window is full.
    void admit(std::size_t packets)
    {
        in_flight.fetch_add(static_cast<std::int64_t>(packets), std::memory_order_acq_rel);
        for (auto v = in_flight.load(std::memory_order_acquire); v >= window; v = in_flight.load(std::memory_order_acquire))
            in_flight.wait(v, std::memory_order_acquire);
    }
    // Waits until all but the last part-slice is delivered.
    void drain()
    {
        for (auto v = in_flight.load(); v >= slice; v = in_flight.load())
            std::this_thread::yield();
    }

    std::atomic<std::int64_t> in_flight{0};
    std::atomic<bool> bad{false};

private:
    std::int64_t taken_ = 0;  // event loop only
};

}  // namespace

int main(int argc, char** argv)
{

    static bench::Buffers bufs;
    static bench::AeadRaw gcm(CryptoAlgs::AES_256_GCM, bufs);
    static NullSystem system;
    static CountingParent parent;
    static asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread loop([] { io.run(); });

    TunProp::Config config;
    config.layer = Layer(Layer::OSI_LAYER_3);
    const Frame::Ptr frame(new Frame());
    const SessionStats::Ptr stats(new SessionStats());
    static CoreTunClient::Ptr client(new CoreTunClient(io, parent, frame, stats, config, system, false));
    OptionList options = OptionList::parse_pushed_text("ifconfig 10.8.0.2 255.255.255.0,topology subnet", nullptr);
    test::FakeTransport transport;
    transport.addr = IP::Addr::from_string("203.0.113.5");
    CryptoDCSettings dc;
    client->tun_start(options, transport, dc);

    // The send path's own client, on an event loop that this thread runs: tun_send belongs to the loop's
    // thread, and the write it posts runs there, after the call (the loop's poll), as it would behind
    // the job that received the packet.
    static asio::io_context send_io;
    auto send_work = asio::make_work_guard(send_io);
    static NullSystem send_system;
    static CoreTunClient::Ptr sender(new CoreTunClient(send_io, parent, frame, stats, config, send_system, false));
    sender->tun_start(options, transport, dc);

    static BufferAllocated send_buf;
    static std::vector<std::vector<unsigned char>> sealed;  // per size: the packet sealed, then its tag
    for (std::size_t n : SEND_SIZES) {
        if (!gcm.seal(n))
            die("AES-256-GCM seal");
        sealed.emplace_back(bufs.sealed, bufs.sealed + n + TAG);
    }
    // tun_send takes the packet's buffer and hands back an earlier one of its own: the next packet goes
    // into whichever buffer the caller holds, as the receive path decrypts into the buffer it has. Only
    // the version nibble is read; a buffer too small for the size is replaced (during the warm-up).
    const auto send_one = [](std::size_t n) {
        send_buf.reset(64 + n, 0);
        send_buf.init_headroom(64);
        send_buf.write_alloc(n)[0] = 0x45;
        const bool sent = sender->tun_send(send_buf);
        send_io.poll();
        return sent;
    };
    // Per batch size, enough distinct batches to fill the window twice over, handed out in turn: no
    // packet is in two batches in flight at once, as no system packet is read twice.
    static std::vector<std::vector<ISystemInterface::PacketList>> batches;
    for (std::size_t b : BATCHES) {
        std::vector<ISystemInterface::PacketList> ring(2 * CountingParent::window / b + 1);
        for (auto& list : ring)
            for (std::size_t i = 0; i < b; ++i)
                list.push_back(std::make_shared<Packet>());
        batches.push_back(std::move(ring));
    }
    static std::vector<std::size_t> next(std::size(BATCHES), 0);

    std::vector<bench::Case> cases;
    for (std::size_t i = 0; i < std::size(SEND_SIZES); ++i) {
        cases.push_back({"tun_send", SEND_SIZES[i],
                         {{"tun_send", send_one},
                          {"gcm-open", [i](std::size_t s) { return gcm.open(sealed[i].data(), s); }}}});
    }
    for (std::size_t i = 0; i < std::size(BATCHES); ++i) {
        const std::size_t b = BATCHES[i];
        cases.push_back({"read loop, batch " + std::to_string(b), READ_SIZE,
                         {{"read-loop",
                           [i, b](std::size_t) {
                               // The flow's list of the batch, as the platform makes one per batch.
                               system.handler(batches[i][next[i]]);
                               next[i] = (next[i] + 1) % batches[i].size();
                               parent.admit(b);
                               return true;
                           }},
                          {"gcm-seal",
                           [b](std::size_t s) {
                               bool ok = true;
                               for (std::size_t k = 0; k < b; ++k)
                                   ok = gcm.seal(s) && ok;
                               return ok;
                           }}},
                         b,
                         true});
    }
    const int rc = bench::run_cases("bench_tunnelext_tun_client", cases, argc, argv);

    parent.drain();
    if (parent.bad || stats->get_stat(SessionStats::TUN_PACKETS_IN) == 0)
        die("read loop delivery");
    // The client is stopped on its loop's thread, which may still be delivering the last packets: a
    // stop from this thread would race their jobs.
    asio::post(io, [] {
        client->tun_stop();
        client.reset();
    });
    work.reset();
    loop.join();
    sender->tun_stop();
    sender.reset();
    send_work.reset();
    send_io.poll();
    return rc;
}
