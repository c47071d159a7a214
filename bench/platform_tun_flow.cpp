// Packets through a TUN device's packet flow against the raw device: the flow's batched reads (io loop
// wait, hop to the flow's queue, handler) against read() until the same packets are in, and its writes
// (one Data::noCopy packet per call, as the tunnel writes) against write(). Both run on the same
// device in the same run, in a network namespace the program enters first, before any thread exists.
// Needs root; prints a line and exits 0 without it.
//
// Reads: a burst of 256 UDP datagrams sent to the tunnel's peer is queued on the device, untimed; the
// timed part collects them (the flow in batches of up to 64, its handler re-arming at once, as a
// provider's read loop does). Writes: 256 packets to an address the kernel drops at once.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "bench/support/median_reporter.hpp"
#include "platform/ne/constants.hpp"
#include "platform/ne/ip_settings.hpp"
#include "platform/ne/tun_device.hpp"
#include "platform/ne/tun_flow.hpp"

namespace {
std::atomic<std::uint64_t> g_allocs{0};
}

void* operator new(std::size_t n)
{
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace {

using platform::foundation::Data;
using Clock = std::chrono::steady_clock;

// Packets per timed burst; the device queues up to 500.
constexpr int kBatch = 256;

[[noreturn]] void die(const std::string& what)
{
    std::fprintf(stderr, "platform_tun_flow: %s\n", what.c_str());
    std::exit(1);
}

struct Rig {
    int fd = -1;  // the device, owned by the flow
    std::unique_ptr<platform::ne::TunFlow> flow;
    int sender = -1;
    sockaddr_in peer{};
    std::vector<std::uint8_t> out;  // the packet written
    std::vector<char> payload;

    void fill(std::size_t size)
    {
        payload.resize(size - 28);
        for (int i = 0; i < kBatch; ++i)
            if (::sendto(sender, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer) < 0)
                die("sendto");
    }

    // Empties the device (stray packets of the kernel), untimed.
    void drain()
    {
        char buffer[2048];
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
    }

    void makePacket(std::size_t size)
    {
        out.assign(size, 0);
        out[0] = 0x45;
        out[2] = static_cast<std::uint8_t>(size >> 8);
        out[3] = static_cast<std::uint8_t>(size);
        out[8] = 64;
        out[9] = 17;
        ::inet_pton(AF_INET, "10.8.0.2", &out[12]);
        ::inet_pton(AF_INET, "10.8.0.99", &out[16]);
        std::uint32_t sum = 0;
        for (int i = 0; i < 20; i += 2)
            sum += static_cast<std::uint32_t>(out[i] << 8 | out[i + 1]);
        while (sum >> 16)
            sum = (sum & 0xffff) + (sum >> 16);
        out[10] = static_cast<std::uint8_t>(~sum >> 8);
        out[11] = static_cast<std::uint8_t>(~sum);
    }
};

Rig* g_rig = nullptr;

// Timed part of one batch; returns the seconds it took.
double readRaw(std::size_t)
{
    char buffer[2048];
    const auto start = Clock::now();
    int got = 0;
    while (got < kBatch) {
        if (::read(g_rig->fd, buffer, sizeof buffer) > 0)
            ++got;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::atomic<int> g_received{0};

void armRead()
{
    g_rig->flow->readPacketsWithCompletionHandler([](const std::vector<Data>& packets, const std::vector<std::int32_t>&) {
        const int total = g_received.fetch_add(static_cast<int>(packets.size())) + static_cast<int>(packets.size());
        if (total < kBatch)
            armRead();
        else
            g_received.notify_one();
    });
}

double readFlow(std::size_t)
{
    g_received = 0;
    const auto start = Clock::now();
    armRead();
    for (int seen = g_received.load(); seen < kBatch; seen = g_received.load())
        g_received.wait(seen);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double writeRaw(std::size_t)
{
    const auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i)
        if (::write(g_rig->fd, g_rig->out.data(), g_rig->out.size()) < 0)
            die("write");
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double writeFlow(std::size_t)
{
    const std::int32_t protocols[] = {platform::ne::kProtocolIPv4};
    const auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
        const Data packets[] = {Data::noCopy(g_rig->out.data(), g_rig->out.size())};
        if (!g_rig->flow->writePackets(packets, protocols))
            die("writePackets");
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

using BatchFn = double (*)(std::size_t);

struct Variant {
    const char* name;
    BatchFn fn;
    bool reads;
    double allocsPerPacket = 0;
};

void prepare(const Variant& v, std::size_t size)
{
    g_rig->drain();
    if (v.reads)
        g_rig->fill(size);
    else
        g_rig->makePacket(size);
}

double allocsPerPacket(const Variant& v, std::size_t size)
{
    for (int i = 0; i < 50; ++i) {
        prepare(v, size);
        v.fn(size);
    }
    const int rounds = 200;
    std::uint64_t allocs = 0;
    for (int i = 0; i < rounds; ++i) {
        prepare(v, size);
        const auto before = g_allocs.load();
        v.fn(size);
        allocs += g_allocs.load() - before;
    }
    return double(allocs) / (rounds * kBatch);
}

std::map<std::string, double> g_ns;

std::string nameOf(const char* operation, const Variant& v, std::size_t size)
{
    return std::string(operation) + "/" + v.name + "/" + std::to_string(size);
}

void setUp(Rig& rig)
{
    if (::unshare(CLONE_NEWNET) != 0)
        die("unshare(CLONE_NEWNET)");
    platform::foundation::Error error;
    // Plain packets: the raw variants read and write the device themselves.
    auto device = platform::ne::TunDevice::open(error, false);
    if (!device)
        die(error.description);
    platform::ne::IpSettings settings(platform::ne::IpTarget::forDevice(device->name(), device->index()));
    platform::ne::PacketTunnelNetworkSettings s("UNSPEC");
    s.ipv4Settings = platform::ne::IPv4Settings({"10.8.0.1"}, {"255.255.255.0"});
    if (auto e = settings.apply(s))
        die(e->description);
    rig.fd = device->fd();
    rig.flow = std::make_unique<platform::ne::TunFlow>(std::move(device));
    rig.sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    rig.peer.sin_family = AF_INET;
    rig.peer.sin_port = htons(9);
    ::inet_pton(AF_INET, "10.8.0.2", &rig.peer.sin_addr);
}

}  // namespace

int main(int argc, char** argv)
{
    if (::geteuid() != 0) {
        std::printf("platform_tun_flow: skipped: TUN devices need root\n");
        return 0;
    }
    Rig rig;
    setUp(rig);
    g_rig = &rig;

    struct Operation {
        const char* name;
        std::vector<Variant> variants;  // the flow, then its ceiling
    };
    std::vector<Operation> operations = {
        {"read", {{"flow", readFlow, true}, {"raw", readRaw, true}}},
        {"write", {{"flow", writeFlow, false}, {"raw", writeRaw, false}}},
    };
    const std::size_t sizes[] = {64, 1400};
    for (auto& op : operations) {
        for (const std::size_t size : sizes) {
            for (auto& v : op.variants) {
                v.allocsPerPacket = allocsPerPacket(v, size);
                benchmark::RegisterBenchmark(nameOf(op.name, v, size).c_str(), [v, size](benchmark::State& st) {
                    for (auto _ : st) {
                        st.PauseTiming();
                        prepare(v, size);
                        st.ResumeTiming();
                        st.SetIterationTime(v.fn(size));
                    }
                    st.SetItemsProcessed(st.iterations() * kBatch);
                })->UseManualTime();
            }
        }
    }

    std::vector<char*> args(argv, argv + argc);
    static char reps[] = "--benchmark_repetitions=9";
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    static char aggregates[] = "--benchmark_report_aggregates_only=true";
    static char minTime[] = "--benchmark_min_time=0.05";
    args.insert(args.begin() + 1, {reps, interleave, aggregates, minTime});
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    corvane::bench::MedianReporter reporter(g_ns, corvane::bench::MedianReporter::Time::real);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\n%-8s %6s %8s %12s %8s %14s\n", "packets", "bytes", "variant", "ns/packet", "vs raw", "allocs/packet");
    for (const auto& op : operations) {
        for (const std::size_t size : sizes) {
            const auto raw = g_ns.find(nameOf(op.name, op.variants[1], size));
            for (const auto& v : op.variants) {
                const auto it = g_ns.find(nameOf(op.name, v, size));
                if (it == g_ns.end())
                    continue;
                // Throughput ratio: raw time over this variant's time (1.000 = as fast as raw).
                const double ratio = raw != g_ns.end() ? raw->second / it->second : 0.0;
                std::printf("%-8s %6zu %8s %12.1f %8.3f %14.2f\n", op.name, size, v.name, it->second / kBatch, ratio,
                            v.allocsPerPacket);
            }
        }
    }
    rig.flow.reset();
    return 0;
}
