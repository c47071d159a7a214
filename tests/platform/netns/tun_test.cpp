// The real tunnel: a TUN device per provider, its packet flow, and its settings carried out with `ip`,
// checked with the same tool. Each test program runs in a network namespace of its own (see
// CMakeLists.txt).

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <string_view>
#include <json/json.h>
#include <sstream>
#include <thread>

#include "platform/ne/constants.hpp"
#include "platform/ne/host.hpp"
#include "platform/ne/host_control.hpp"
#include "platform/ne/ip_settings.hpp"
#include "platform/ne/ip_state_reader.hpp"
#include "platform/ne/stale_routing.hpp"
#include "platform/ne/system_host.hpp"
#include "platform/ne/tun_tunnel.hpp"
#include "platform/testing/capture_sink.hpp"
#include "tests/platform/netns/ip_packets.hpp"
#include "tests/platform/support/own_namespace.hpp"
#include "tests/platform/support/run_command.hpp"

namespace platform::ne {
namespace {

using foundation::Data;
using foundation::Dictionary;
using foundation::Error;

class TestProvider : public PacketTunnelProvider {
public:
    void startTunnelWithOptions(std::optional<Dictionary>, Completion completionHandler) override
    {
        completionHandler(std::nullopt);
    }
    void stopTunnelWithReason(ProviderStopReason, std::function<void()> completionHandler) override
    {
        completionHandler();
    }
};

Json::Value ipJson(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"ip", "-j"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = test::runCommand(argv);
    Json::Value out;
    Json::Reader().parse(result.out, out);
    return out;
}

// One line of `ip -batch`; "-6 " before it runs it for IPv6.
void ip(const std::string& line)
{
    const bool six = line.starts_with("-6 ");
    const auto result = six ? test::runCommand({"ip", "-6", "-batch", "-"}, line.substr(3) + "\n")
                            : test::runCommand({"ip", "-batch", "-"}, line + "\n");
    ASSERT_EQ(result.status, 0) << line;
}

PacketTunnelNetworkSettings tunnelSettings()
{
    PacketTunnelNetworkSettings s("203.0.113.5");
    s.ipv4Settings = IPv4Settings({"10.8.0.1"}, {"255.255.255.0"});
    s.ipv6Settings = IPv6Settings({"fd00::1"}, {64});
    s.mtu = 1400;
    return s;
}

// Reads the kernel, or fails every read while `failing` is set, as when the host cannot read it.
class SwitchedReader : public RoutingReader {
public:
    std::optional<IpState> read(const IpTarget& target, Error& error, const IpState* carried, RoutingAhead* ahead) override
    {
        if (!failing)
            return kernelRoutingReader()->read(target, error, carried, ahead);
        error = {kTunnelProviderErrorDomain, kTunnelProviderErrorNetworkSettingsFailed, "the read was made to fail"};
        return std::nullopt;
    }
    std::optional<std::vector<PacketPath>> paths(const IpTarget& target, const IpState& state, const std::vector<RuleAhead>& ahead,
                                                 Error& error) override
    {
        if (!failing)
            return kernelRoutingReader()->paths(target, state, ahead, error);
        error = {kTunnelProviderErrorDomain, kTunnelProviderErrorNetworkSettingsFailed, "the read was made to fail"};
        return std::nullopt;
    }
    std::atomic<bool> failing{false};
};

class TunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const auto why = test::cannotChangeNetwork())
            GTEST_SKIP() << *why;
        ip("link set lo up");
        host_ = std::make_shared<SystemHost>(reader_);
        previous_ = Host::install(host_);
        host_->setProviderFactory([] { return std::make_shared<TestProvider>(); });
        ASSERT_NO_FATAL_FAILURE(startSession());
    }

    // A new provider, its tunnel's device made.
    void startSession()
    {
        std::promise<std::shared_ptr<PacketTunnelProvider>> made;
        host_->startTunnel({}, std::nullopt, [&](auto p, auto error) {
            EXPECT_FALSE(error) << error->description;
            made.set_value(p);
        });
        provider_ = made.get_future().get();
        ASSERT_TRUE(provider_);
        // The device is made when the tunnel is first used: here, by asking for its flow.
        EXPECT_EQ(host_->status().interfaceName, "");
        provider_->packetFlow();
        device_ = host_->status().interfaceName;
        ASSERT_FALSE(device_.empty());
    }

    void TearDown() override
    {
        if (!host_)
            return;
        std::promise<void> stopped;
        host_->stopTunnel(ProviderStopReason::userInitiated, [&] { stopped.set_value(); });
        stopped.get_future().wait();
        Host::install(previous_);
    }

    std::optional<Error> apply(std::optional<PacketTunnelNetworkSettings> settings)
    {
        std::promise<std::optional<Error>> answer;
        provider_->setTunnelNetworkSettings(std::move(settings), [&](auto error) { answer.set_value(error); });
        return answer.get_future().get();
    }

    // Whether anything of the tunnel's settings is left: an address, a rule or a route of its table.
    void expectNothingConfigured()
    {
        const auto link = ipJson({"addr", "show", "dev", device_});
        ASSERT_EQ(link.size(), 1u);
        EXPECT_EQ(link[0]["addr_info"].size(), 0u) << link;
        for (const char* family : {"-4", "-6"}) {
            for (const auto& rule : ipJson({family, "rule"}))
                EXPECT_TRUE(rule["table"] == "local" || rule["table"] == "main" || rule["table"] == "default") << rule;
            expectNoRouteOfTable(family, tableOfDevice());
            expectNoRouteOfTable(family, guardTableOfDevice());
            // The kernel's own routes of the device (multicast, local) are not the tunnel's.
            for (const auto& route : ipJson({family, "route", "show", "table", "all"}))
                EXPECT_TRUE(route["dev"] != device_ || route["table"] == "local") << route;
        }
    }

    static void expectNoRouteOfTable(const char* family, const std::string& table)
    {
        for (const auto& route : ipJson({family, "route", "show", "table", "all"}))
            EXPECT_NE(route["table"].asString(), table) << route;
    }

    std::string tableOfDevice() { return std::to_string(IpTarget::forDevice(device_, deviceIndex()).table); }
    std::string guardTableOfDevice() { return std::to_string(IpTarget::forDevice(device_, deviceIndex()).guardTable); }
    unsigned deviceIndex() { return ipJson({"link", "show", "dev", device_})[0]["ifindex"].asUInt(); }

    // Answers every echo request read from the flow until the tunnel stops.
    void answerEchoes()
    {
        auto loop = std::make_shared<std::function<void()>>();
        *loop = [this, weak = std::weak_ptr<std::function<void()>>(loop)] {
            provider_->packetFlow().readPacketsWithCompletionHandler(
                [this, weak](const std::vector<Data>& packets, const std::vector<std::int32_t>& protocols) {
                    for (std::size_t i = 0; i < packets.size(); ++i) {
                        const auto reply = test::echoReply(packets[i].bytes(), packets[i].size());
                        if (!reply)
                            continue;
                        const Data out[] = {Data::noCopy(reply->data(), reply->size())};
                        const std::int32_t family[] = {protocols[i]};
                        // Counted before the write: ping can see the reply and exit before
                        // this thread runs again.
                        ++answered_;
                        if (!provider_->packetFlow().writePackets(out, family))
                            --answered_;
                    }
                    if (auto next = weak.lock())
                        (*next)();
                });
        };
        loops_.push_back(loop);
        (*loop)();
    }

    // The first packet the flow reads for which `match` holds (the others are passed over), or nothing
    // after `deadline`.
    std::optional<test::Bytes> readUntil(std::function<bool(const test::Bytes&)> match,
                                         std::chrono::seconds deadline = std::chrono::seconds(30))
    {
        struct Wait {
            std::mutex mutex;
            std::condition_variable found;
            std::optional<test::Bytes> packet;
        };
        auto wait = std::make_shared<Wait>();
        auto loop = std::make_shared<std::function<void()>>();
        *loop = [this, wait, match, weak = std::weak_ptr<std::function<void()>>(loop)] {
            provider_->packetFlow().readPacketsWithCompletionHandler(
                [wait, match, weak](const std::vector<Data>& packets, const std::vector<std::int32_t>&) {
                    for (const Data& d : packets) {
                        test::Bytes p(d.bytes(), d.bytes() + d.size());
                        if (match(p)) {
                            std::lock_guard lock(wait->mutex);
                            wait->packet = std::move(p);
                            wait->found.notify_all();
                            return;
                        }
                    }
                    if (auto next = weak.lock())
                        (*next)();
                });
        };
        (*loop)();
        std::unique_lock lock(wait->mutex);
        wait->found.wait_for(lock, deadline, [&] { return wait->packet.has_value(); });
        return wait->packet;
    }

    const std::shared_ptr<SwitchedReader> reader_ = std::make_shared<SwitchedReader>();
    std::shared_ptr<SystemHost> host_;
    std::shared_ptr<Host> previous_;
    std::shared_ptr<PacketTunnelProvider> provider_;
    std::string device_;
    std::vector<std::shared_ptr<std::function<void()>>> loops_;
    std::atomic<int> answered_{0};
};

TEST_F(TunTest, AppliesAddressesAndMtu)
{
    ASSERT_FALSE(apply(tunnelSettings()));
    const auto link = ipJson({"addr", "show", "dev", device_});
    ASSERT_EQ(link.size(), 1u);
    EXPECT_EQ(link[0]["mtu"].asInt(), 1400);
    std::set<std::string> addresses;
    for (const auto& a : link[0]["addr_info"])
        addresses.insert(a["local"].asString() + "/" + std::to_string(a["prefixlen"].asInt()));
    EXPECT_TRUE(addresses.count("10.8.0.1/24")) << link;
    EXPECT_TRUE(addresses.count("fd00::1/64")) << link;
    EXPECT_EQ(host_->status().settings->mtu, 1400);
    // Packets for the addresses are delivered as soon as the settings are applied, although the
    // kernel makes a new IPv6 address reachable some time after it lists it.
    for (const char* address : {"10.8.0.1", "fd00::1"})
        EXPECT_EQ(ipJson({"route", "get", address})[0]["type"].asString(), "local") << address;
}

TEST_F(TunTest, PingsAreAnsweredThroughTheFlow)
{
    ASSERT_FALSE(apply(tunnelSettings()));
    answerEchoes();
    EXPECT_EQ(test::runCommand({"ping", "-c1", "-W5", "10.8.0.2"}).status, 0);
    EXPECT_EQ(test::runCommand({"ping", "-6", "-c1", "-W5", "fd00::2"}).status, 0);
    EXPECT_GE(answered_.load(), 2);
}

// The tunnel's two ends in each family: this namespace's address on the device and the peer's beyond it.
struct Ends {
    int family;
    const char* local;
    const char* peer;
    std::int32_t protocol;
};
constexpr Ends kEnds[] = {{AF_INET, "10.8.0.1", "10.8.0.2", kProtocolIPv4}, {AF_INET6, "fd00::1", "fd00::2", kProtocolIPv6}};

// A socket of `type` bound to the local end on a port the kernel chose, which goes to `port`; -1 when
// that fails.
int boundSocket(const Ends& c, int type, std::uint16_t& port)
{
    const int fd = ::socket(c.family, type | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length;
    if (c.family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        ::inet_pton(AF_INET, c.local, &a->sin_addr);
        length = sizeof(sockaddr_in);
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, c.local, &a->sin6_addr);
        length = sizeof(sockaddr_in6);
    }
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    port = ntohs(c.family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                     : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return fd;
}

TEST_F(TunTest, DatagramsWrittenToTheFlowReachLocalSockets)
{
    ASSERT_FALSE(apply(tunnelSettings()));
    for (const Ends& c : kEnds) {
        std::uint16_t port = 0;
        const int fd = boundSocket(c, SOCK_DGRAM, port);
        ASSERT_GE(fd, 0) << c.local;

        const auto datagram = test::udp(c.peer, c.local, port, std::string("through ") + c.local);
        const Data packets[] = {Data::noCopy(datagram.data(), datagram.size())};
        const std::int32_t protocols[] = {c.protocol};
        EXPECT_TRUE(provider_->packetFlow().writePackets(packets, protocols));

        timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char buffer[64] = {};
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), std::string("through ") + c.local);
        ::close(fd);
    }
}

// The count of TCP segments this namespace's stack dropped for a bad checksum (both families).
std::uint64_t tcpChecksumErrors()
{
    std::ifstream snmp("/proc/net/snmp");
    std::string names, values;
    for (std::string line; std::getline(snmp, line);) {
        if (line.rfind("Tcp: ", 0) != 0)
            continue;
        (names.empty() ? names : values) = line;
    }
    std::istringstream n(names), v(values);
    for (std::string name, value; n >> name && v >> value;)
        if (name == "InCsumErrors")
            return std::stoull(value);
    ADD_FAILURE() << "no InCsumErrors in /proc/net/snmp";
    return 0;
}

// Segments of a peer's stream written through the flow reach a real listener. Joined into one large
// segment, whose checksum the stack does not check, go only packets whose own checksums held: of three
// consecutive segments with the middle one damaged, the application gets the first one's bytes and
// never the damaged ones, and the stack drops the damaged one and counts it, as it does any packet
// with a bad checksum. Three intact segments before them join and arrive whole.
TEST_F(TunTest, ADamagedSegmentIsNeverJoinedButDroppedAndCountedByTheStack)
{
    ASSERT_FALSE(apply(tunnelSettings()));
    for (const Ends& c : kEnds) {
        SCOPED_TRACE(c.local);
        std::uint16_t port = 0;
        const int listener = boundSocket(c, SOCK_STREAM, port);
        ASSERT_GE(listener, 0);
        ASSERT_EQ(::listen(listener, 1), 0);

        // The peer's handshake, by hand.
        const std::uint16_t peerPort = 40000;
        std::uint32_t seq = 1000;
        std::uint16_t id = 7;
        const auto write = [&](const std::vector<test::Bytes>& packets) {
            std::vector<Data> data;
            for (const auto& p : packets)
                data.push_back(Data::noCopy(p.data(), p.size()));
            const std::vector<std::int32_t> protocols(packets.size(), c.protocol);
            return provider_->packetFlow().writePackets(data, protocols);
        };
        ASSERT_TRUE(write({test::tcp({c.peer, c.local, peerPort, port, seq, 0, test::kTcpSyn, {}, id++, {2, 4, 0x05, 0xb4}})}));
        const auto synAck = readUntil([&](const test::Bytes& p) {
            const std::uint8_t* t = test::tcpHeaderOf(p);
            return t && (t[0] << 8 | t[1]) == port && (t[13] & (test::kTcpSyn | test::kTcpAck)) == (test::kTcpSyn | test::kTcpAck);
        });
        ASSERT_TRUE(synAck) << "no SYN-ACK";
        const std::uint32_t ack = test::get32(test::tcpHeaderOf(*synAck) + 4) + 1;
        ++seq;
        ASSERT_TRUE(write({test::tcp({c.peer, c.local, peerPort, port, seq, ack, test::kTcpAck, {}, id++, {}})}));
        pollfd ready{listener, POLLIN, 0};
        ASSERT_EQ(::poll(&ready, 1, 30000), 1);
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(connection, 0);

        // Three consecutive segments of 1000 bytes, the last pushing: `damaged` changes one byte of
        // the middle one after its checksum was taken.
        const auto three = [&](std::uint8_t fill, bool damaged) {
            std::vector<test::Bytes> out;
            for (int k = 0; k < 3; ++k) {
                test::Bytes payload(1000);
                for (std::size_t i = 0; i < payload.size(); ++i)
                    payload[i] = static_cast<std::uint8_t>(fill + k * 50 + i);
                out.push_back(test::tcp({c.peer, c.local, peerPort, port, seq, ack,
                                         static_cast<std::uint8_t>(k == 2 ? test::kTcpAck | test::kTcpPsh : test::kTcpAck),
                                         payload, id++, {}}));
                seq += 1000;
            }
            if (damaged)
                out[1][out[1].size() - 500] ^= 0x01;
            return out;
        };
        const auto payloadOf = [](const test::Bytes& p) {
            return test::Bytes(test::tcpHeaderOf(p) + 20, p.data() + p.size());
        };
        const auto receive = [&](std::size_t size) {
            test::Bytes got(size);
            std::size_t have = 0;
            while (have < size) {
                pollfd in{connection, POLLIN, 0};
                if (::poll(&in, 1, 30000) != 1)
                    break;
                const ssize_t n = ::recv(connection, got.data() + have, size - have, 0);
                if (n <= 0)
                    break;
                have += static_cast<std::size_t>(n);
            }
            got.resize(have);
            return got;
        };

        const std::uint64_t errors = tcpChecksumErrors();
        const auto intact = three(1, false);
        ASSERT_TRUE(write(intact));
        test::Bytes expected;
        for (const auto& p : intact) {
            const auto bytes = payloadOf(p);
            expected.insert(expected.end(), bytes.begin(), bytes.end());
        }
        EXPECT_EQ(receive(3000), expected);

        const auto damaged = three(2, true);
        ASSERT_TRUE(write(damaged));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (tcpChecksumErrors() == errors && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(tcpChecksumErrors(), errors + 1);
        EXPECT_EQ(receive(1000), payloadOf(damaged[0]));
        // Nothing more: the damaged segment was dropped, and the third waits behind the gap it left.
        char more;
        EXPECT_EQ(::recv(connection, &more, 1, MSG_DONTWAIT), -1);
        EXPECT_EQ(errno, EAGAIN);
        ::close(connection);
        ::close(listener);
    }
}

TEST_F(TunTest, IncludedRoutesEnterTheTunnelWhileExcludedOnesAndTheServerStayOutside)
{
    ip("link add crvn-veth-a type veth peer name crvn-veth-b");
    ip("addr add 192.0.2.2/24 dev crvn-veth-a");
    ip("link set crvn-veth-a up");
    ip("link set crvn-veth-b up");
    ip("route add default via 192.0.2.1 dev crvn-veth-a");

    auto settings = tunnelSettings();
    settings.ipv4Settings->includedRoutes = std::vector<IPv4Route>{IPv4Route::defaultRoute()};
    settings.ipv4Settings->excludedRoutes = std::vector<IPv4Route>{{"198.18.0.0", "255.254.0.0"}};
    settings.ipv6Settings->includedRoutes = std::vector<IPv6Route>{IPv6Route::defaultRoute()};
    ASSERT_FALSE(apply(settings));

    struct Case {
        const char* destination;
        std::string device;
    };
    for (const Case& c : {Case{"198.51.100.1", device_}, Case{"203.0.113.5", "crvn-veth-a"},
                          Case{"198.18.0.7", "crvn-veth-a"}, Case{"2001:db8::1", device_}}) {
        const auto route = ipJson({"route", "get", c.destination});
        ASSERT_EQ(route.size(), 1u) << c.destination;
        EXPECT_EQ(route[0]["dev"].asString(), c.device) << c.destination;
    }
    ip("link del crvn-veth-a");
}

// A tunnel address in the server's own subnet: the server's packets still leave by the physical link,
// the subnet's other hosts go through the tunnel, and the main table holds no route of the tunnel.
TEST_F(TunTest, ASubnetThatHoldsTheServerNeverCapturesIt)
{
    ip("link add crvn-veth-a type veth peer name crvn-veth-b");
    ip("addr add 192.0.2.2/24 dev crvn-veth-a");
    ip("addr add 2001:db8::2/64 dev crvn-veth-a nodad");
    ip("link set crvn-veth-a up");
    ip("link set crvn-veth-b up");

    for (const char* server : {"192.0.2.1", "2001:db8::1"}) {
        SCOPED_TRACE(server);
        PacketTunnelNetworkSettings settings(server);
        settings.ipv4Settings = IPv4Settings({"192.0.2.77"}, {"255.255.255.0"});
        settings.ipv6Settings = IPv6Settings({"2001:db8::77"}, {64});
        ASSERT_FALSE(apply(settings));
        struct Case {
            const char* destination;
            std::string device;
        };
        const bool six = std::string(server).find(':') != std::string::npos;
        for (const Case& c : {Case{server, "crvn-veth-a"}, Case{six ? "2001:db8::9" : "192.0.2.9", device_},
                              Case{six ? "192.0.2.1" : "2001:db8::1", device_}}) {
            const auto route = ipJson({"route", "get", c.destination});
            ASSERT_EQ(route.size(), 1u) << c.destination;
            EXPECT_EQ(route[0]["dev"].asString(), c.device) << c.destination;
        }
        // The device's own link-local prefix aside, which the kernel gives every device.
        for (const char* family : {"-4", "-6"})
            for (const auto& route : ipJson({family, "route", "show", "table", "main"}))
                EXPECT_TRUE(route["dev"] != device_ || route["dst"] == "fe80::/64") << route;
    }
    ip("link del crvn-veth-a");
}

// Below IPv6's least MTU the host carries IPv4 alone, and says so where the settings are shown.
TEST_F(TunTest, StatusSaysWhenIPv6IsLeftOut)
{
    auto settings = tunnelSettings();
    settings.mtu = 1000;
    ASSERT_FALSE(apply(settings));
    const auto status = statusDictionary(host_->status());
    const auto* ipv6 = status.getDictionary("settings")->getDictionary("ipv6");
    ASSERT_TRUE(ipv6);
    EXPECT_EQ(*ipv6->getString("leftOut"), "MTU 1000 is below 1280, the least IPv6 takes: the tunnel carries IPv4 alone, "
                                           "and its IPv6 destinations are unreachable");
    EXPECT_FALSE(ipv6->contains("addresses"));
    EXPECT_EQ(provider_->ipv6LeftOut(), *ipv6->getString("leftOut"));

    settings.mtu = 1400;
    ASSERT_FALSE(apply(settings));
    EXPECT_EQ(provider_->ipv6LeftOut(), "");
    EXPECT_FALSE(statusDictionary(host_->status()).getDictionary("settings")->getDictionary("ipv6")->contains("leftOut"));
}

TEST_F(TunTest, NoSettingsLeaveNoAddressRuleOrTable)
{
    auto settings = tunnelSettings();
    settings.ipv4Settings->includedRoutes = std::vector<IPv4Route>{IPv4Route::defaultRoute()};
    settings.ipv6Settings->excludedRoutes = std::vector<IPv6Route>{{"2001:db8::", 32}};
    ASSERT_FALSE(apply(settings));
    for (const char* family : {"-4", "-6"}) {
        const auto rules = ipJson({family, "rule"});
        EXPECT_TRUE(std::any_of(rules.begin(), rules.end(), [&](const auto& r) { return r["table"] == tableOfDevice(); }))
            << rules;
    }
    ASSERT_FALSE(apply(std::nullopt));
    expectNothingConfigured();
    EXPECT_FALSE(host_->status().settings);
}

TEST_F(TunTest, RefusedApplyReturnsWhatIpSaidAndLeavesNothing)
{
    auto settings = tunnelSettings();
    settings.mtu = 70000;
    settings.ipv4Settings->includedRoutes = std::vector<IPv4Route>{IPv4Route::defaultRoute()};
    const auto error = apply(settings);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, kTunnelProviderErrorDomain);
    EXPECT_NE(error->description.find("mtu"), std::string::npos) << error->description;
    expectNothingConfigured();

    // An address that does not parse fails before anything runs.
    settings = tunnelSettings();
    settings.ipv4Settings->addresses = {"10.8.0.1; reboot"};
    const auto invalid = apply(settings);
    ASSERT_TRUE(invalid);
    EXPECT_EQ(invalid->code, kTunnelProviderErrorNetworkSettingsInvalid);
    expectNothingConfigured();
}

TEST_F(TunTest, StopRemovesTheDevice)
{
    auto settings = tunnelSettings();
    settings.ipv4Settings->includedRoutes = std::vector<IPv4Route>{IPv4Route::defaultRoute()};
    ASSERT_FALSE(apply(settings));
    const auto tables = {tableOfDevice(), guardTableOfDevice()};
    TearDown();
    host_.reset();
    EXPECT_NE(test::runCommand({"ip", "link", "show", "dev", device_}).status, 0);
    for (const char* family : {"-4", "-6"})
        for (const auto& table : tables) {
            for (const auto& rule : ipJson({family, "rule"}))
                EXPECT_NE(rule["table"].asString(), table);
            expectNoRouteOfTable(family, table);
        }
}

// Changes behind the host's back, made as an operator, a script or a network manager makes them, to
// tunnels of both families, of IPv4 alone (whose IPv6 tables hold nothing) and of IPv6 alone. What went
// or was replaced is put back once: a DEVICE_MENDED event says what, and status shows the settings
// again. A rule ahead of the tunnel's that takes some of what it carries is not the host's to remove:
// a WARN event and status say which rule takes what, and status forgets it once it is gone. Where
// the device went, or cannot take its settings back, the session ends with the reason: a DEVICE_LOST
// error event, the session's last error, and the provider stopped with the host's error; its routing
// goes with it, which the event says. With IPv6 disabled on the device, IPv4 alone, IPv6 said left
// out and refused in the tunnel's table. The host's own read of the device failing, look after look, ends it with a reason of
// its own.
TEST_F(TunTest, ChangesBehindTheHostsBackAreMendedOrEndTheSession)
{
    // A physical link whose default route takes whatever the tunnel's table does not.
    ip("link add crvn-veth-a type veth peer name crvn-veth-b");
    ip("addr add 192.0.2.2/24 dev crvn-veth-a");
    ip("link set crvn-veth-a up");
    ip("link set crvn-veth-b up");
    ip("route add default via 192.0.2.1 dev crvn-veth-a");

    enum class Families { both, ipv4, ipv6 };
    // The default route of each family carried; IPv4 alone carries a second route too.
    const auto settingsOf = [](Families families) {
        auto s = tunnelSettings();
        s.ipv4Settings->includedRoutes = std::vector<IPv4Route>{IPv4Route::defaultRoute()};
        s.ipv6Settings->includedRoutes = std::vector<IPv6Route>{IPv6Route::defaultRoute()};
        if (families == Families::ipv4) {
            s.ipv6Settings.reset();
            s.ipv4Settings->includedRoutes->push_back({"10.77.0.0", "255.255.0.0"});
        }
        if (families == Families::ipv6)
            s.ipv4Settings.reset();
        return s;
    };
    struct Case {
        const char* name;
        Families families;
        std::function<void(const std::string& device, const std::string& table)> change;
        const char* event;
        std::string reason;
        bool ipv6 = true;  // mended: the tunnel still carries IPv6
        // WARN: what takes some of what the tunnel carries goes (by default the rule of priority 100).
        std::vector<std::string> undo = {"rule del pref 100"};
        // What the lines that say its settings are being put back say of what it carried meanwhile (TABLE
        // its table): each found in one of them; where one is the unqualified claim, no line says more.
        std::vector<std::string> meanwhile = {};
        // Run once the row is done, whatever it came to.
        std::vector<std::string> cleanup = {};
    };
    const std::string refuses = "; meanwhile it refuses what it carried";
    const auto command = [](std::vector<std::string> argv) { ASSERT_EQ(test::runCommand(argv).status, 0); };
    const auto flap = [&](const std::string& device, const std::string&) {
        command({"ip", "link", "set", "dev", device, "down"});
        command({"ip", "link", "set", "dev", device, "up"});
    };
    const auto deleteDefault = [&](const char* family) {
        return [&, family](const std::string&, const std::string& table) {
            command({"ip", family, "route", "del", "default", "table", table});
        };
    };
    const std::string oneRoute = "was changed behind the tunnel's back (missing or changed: 1 route): its settings are back";
    const Case cases[] = {
        {"a route of the tunnel's table deleted", Families::both, deleteDefault("-4"), "DEVICE_MENDED", oneRoute, true, {}, {refuses}},
        {"IPv4 alone: a route deleted", Families::ipv4, deleteDefault("-4"), "DEVICE_MENDED", oneRoute},
        {"IPv6 alone: a route deleted", Families::ipv6, deleteDefault("-6"), "DEVICE_MENDED", oneRoute},
        {"the link set down and up", Families::both, flap, "DEVICE_MENDED", "was changed behind the tunnel's back ("},
        {"IPv4 alone: the link set down and up", Families::ipv4, flap, "DEVICE_MENDED", "was changed behind the tunnel's back ("},
        {"IPv4 alone: an update that drops one of two routes, then a route deleted", Families::ipv4,
         [&](const std::string& device, const std::string& table) {
             auto update = settingsOf(Families::ipv4);
             update.ipv4Settings->includedRoutes->pop_back();
             ASSERT_FALSE(apply(update));
             deleteDefault("-4")(device, table);
         },
         "DEVICE_MENDED", oneRoute},
        {"a route of the tunnel's table replaced by one outside it", Families::both,
         [&](const std::string&, const std::string& table) {
             command({"ip", "route", "replace", "default", "via", "192.0.2.1", "dev", "crvn-veth-a", "table", table});
         },
         "DEVICE_MENDED", "(missing or changed: 1 route; not of its settings: 1 route): its settings are back"},
        // Until it is put back, what the route takes leaves: the line that says so says so.
        {"a route outside added to the tunnel's table", Families::both,
         [&](const std::string&, const std::string& table) {
             command({"ip", "route", "add", "198.51.100.0/24", "via", "192.0.2.1", "dev", "crvn-veth-a", "table", table});
         },
         "DEVICE_MENDED", "(not of its settings: 1 route): its settings are back", true, {},
         {refuses + ", but not all: a packet to 198.51.100.0 leaves by table TABLE via 192.0.2.1 dev crvn-veth-a"}},
        {"IPv6 alone: a route outside added to the tunnel's table", Families::ipv6,
         [&](const std::string&, const std::string& table) { ip("-6 route add 2001:db8:5::/64 dev crvn-veth-a table " + table); },
         "DEVICE_MENDED", "(not of its settings: 1 route): its settings are back", true, {},
         {refuses + ", but not all: a packet to 2001:db8:5:: leaves by table TABLE dev crvn-veth-a"}},
        // A rule between the tunnel's rule and its guard's takes what the tunnel's table lost until it is
        // put back, before the guard can refuse it.
        {"IPv4 alone: a rule between the tunnel's rule and its guard's, then a route of the tunnel's deleted", Families::ipv4,
         [&](const std::string&, const std::string&) {
             ip("rule add pref 9001 lookup main");
             ASSERT_NO_FATAL_FAILURE(startSession());
             ASSERT_FALSE(apply(settingsOf(Families::ipv4)));
             deleteDefault("-4")(device_, tableOfDevice());
         },
         "DEVICE_MENDED", oneRoute, true, {},
         {refuses + ", but not all: a packet to 128.0.0.0 leaves by table main via 192.0.2.1 dev crvn-veth-a"},
         {"rule del pref 9001 lookup main"}},
        {"IPv6 alone: a rule between the tunnel's rule and its guard's, then a route of the tunnel's deleted", Families::ipv6,
         [&](const std::string&, const std::string&) {
             ip("-6 route add default dev crvn-veth-a");
             ip("-6 rule add pref 9001 lookup main");
             ASSERT_NO_FATAL_FAILURE(startSession());
             ASSERT_FALSE(apply(settingsOf(Families::ipv6)));
             deleteDefault("-6")(device_, tableOfDevice());
         },
         "DEVICE_MENDED", oneRoute, true, {}, {refuses + ", but not all: a packet to 8000:: leaves by table main dev crvn-veth-a"},
         {"-6 rule del pref 9001 lookup main", "-6 route del default dev crvn-veth-a"}},
        {"a rule between the tunnel's rule and its guard's, then the link set down and up", Families::both,
         [&](const std::string&, const std::string&) {
             ip("-6 route add default dev crvn-veth-a");
             ip("rule add pref 9001 lookup main");
             ip("-6 rule add pref 9001 lookup main");
             ASSERT_NO_FATAL_FAILURE(startSession());
             ASSERT_FALSE(apply(settingsOf(Families::both)));
             flap(device_, "");
         },
         "DEVICE_MENDED", "was changed behind the tunnel's back (", true, {},
         {"a packet to 128.0.0.0 leaves by table main via 192.0.2.1 dev crvn-veth-a",
          "a packet to 8000:: leaves by table main dev crvn-veth-a"},
         {"rule del pref 9001 lookup main", "-6 rule del pref 9001 lookup main", "-6 route del default dev crvn-veth-a"}},
        {"a rule ahead of the tunnel's", Families::both,
         [&](const std::string&, const std::string&) {
             command({"ip", "rule", "add", "pref", "100", "to", "203.0.113.0/24", "lookup", "main"});
         },
         "WARN", ": rule \"pref 100 to 203.0.113.0/24 lookup main\" takes 203.0.113.0/24 around the tunnel"},
        {"a rule ahead of the tunnel's before its settings", Families::both,
         [&](const std::string&, const std::string&) {
             // There before a new session's first settings: the look that follows them says it.
             command({"ip", "rule", "add", "pref", "100", "to", "203.0.113.0/24", "lookup", "main"});
             ASSERT_NO_FATAL_FAILURE(startSession());
             ASSERT_FALSE(apply(settingsOf(Families::both)));
         },
         "WARN", ": rule \"pref 100 to 203.0.113.0/24 lookup main\" takes 203.0.113.0/24 around the tunnel"},
        {"a route of a table that a rule ahead looks up", Families::both,
         [&](const std::string&, const std::string&) {
             // Said once the look reads table 600; its route's going is an event of that table alone,
             // which the watch reads from then on.
             ip("route add 203.0.113.0/24 via 192.0.2.1 dev crvn-veth-a table 600");
             ip("rule add pref 101 lookup 600");
         },
         "WARN", ": rule \"pref 101 lookup 600\" takes 203.0.113.0/24 around the tunnel", true,
         {"route del 203.0.113.0/24 table 600"}},
        {"IPv6 disabled on the device", Families::both,
         [&](const std::string& device, const std::string&) {
             command({"sysctl", "-qw", "net.ipv6.conf." + device + ".disable_ipv6=1"});
         },
         // What went with IPv6 (its address, its routes) is what the look saw gone by then.
         "DEVICE_MENDED",
         "): its settings are back, but for IPv6 (IPv6 is disabled on the device: the tunnel carries IPv4 alone, and its "
         "IPv6 destinations are unreachable)",
         false},
        {"the device removed", Families::both,
         [&](const std::string& device, const std::string&) { command({"ip", "link", "del", device}); }, "DEVICE_LOST",
         " was removed: the tunnel cannot go on without it"},
        {"the link set down again and again", Families::both,
         [&](const std::string& device, const std::string&) {
             // Each time once the host has put back what the last one took.
             for (int i = 0; i < 6; ++i) {
                 const auto mended = [&] {
                     const auto events = host_->status().events;
                     return std::count_if(events.begin(), events.end(), [](const auto& e) { return e.name == "DEVICE_MENDED"; });
                 };
                 const auto before = mended();
                 // The 6th down ends the session, which may take the device before an "up" could
                 // follow it: the last time, the link is only set down.
                 if (i < 5)
                     flap(device, "");
                 else
                     command({"ip", "link", "set", "dev", device, "down"});
                 const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                 while (i < 5 && mended() == before && std::chrono::steady_clock::now() < end)
                     std::this_thread::sleep_for(std::chrono::milliseconds(5));
             }
         },
         "DEVICE_LOST", ", the 6th time within a minute: the tunnel ends rather than fight over it"},
        // Rules ahead in the kernel's order: one of the tunnel's own priority listed before its rule, a
        // goto past it, a route of the local table (looked up before everything).
        {"a rule of the tunnel's priority before its settings", Families::both,
         [&](const std::string&, const std::string&) {
             ip("rule add pref 9000 lookup main");
             ip("-6 rule add pref 9000 lookup main");
             ASSERT_NO_FATAL_FAILURE(startSession());
             ASSERT_FALSE(apply(settingsOf(Families::both)));
         },
         "WARN", ": rule \"pref 9000 lookup main\" takes 0.0.0.0/0, 10.8.0.0/24, 192.0.2.0/24 around the tunnel", true,
         {"rule del pref 9000 lookup main", "-6 rule del pref 9000 lookup main"}},
        // The main table's own link-local route is no way around the tunnel: a link-local packet goes
        // by the device its sender names.
        {"IPv6 alone: a rule of the tunnel's priority before its settings", Families::ipv6,
         [&](const std::string&, const std::string&) {
             ip("-6 route add 2001:db8:77::/48 dev crvn-veth-a");
             ip("-6 rule add pref 9000 lookup main");
             ASSERT_NO_FATAL_FAILURE(startSession());
             ASSERT_FALSE(apply(settingsOf(Families::ipv6)));
         },
         "WARN", ": rule \"pref 9000 lookup main\" takes 2001:db8:77::/48 around the tunnel", true,
         {"-6 rule del pref 9000 lookup main", "-6 route del 2001:db8:77::/48"}},
        {"a rule of the tunnel's priority added, then the tunnel's own deleted", Families::both,
         [&](const std::string&, const std::string& table) {
             // Behind the tunnel's rule it takes nothing; put back, the tunnel's rule comes after it.
             ip("rule add pref 9000 lookup main");
             command({"ip", "rule", "del", "pref", "9000", "table", table});
         },
         "WARN",
         ": its settings are back, but not all it carries enters it: rule \"pref 9000 lookup main\", of the tunnel's own "
         "priority, stands before its rule, where the host cannot put it ahead, and takes 0.0.0.0/0",
         true, {"rule del pref 9000 lookup main"}},
        {"IPv4 alone: a rule of the tunnel's priority added, then the tunnel's own deleted", Families::ipv4,
         [&](const std::string&, const std::string& table) {
             ip("rule add pref 9000 lookup main");
             command({"ip", "rule", "del", "pref", "9000", "table", table});
         },
         "WARN",
         ": its settings are back behind rule \"pref 9000 lookup main\", which takes all it carries: of the tunnel's own "
         "priority, it stands before its rule, where the host cannot put it ahead",
         true, {"rule del pref 9000 lookup main"}},
        {"a goto past the tunnel's rules", Families::both, [&](const std::string&, const std::string&) { ip("rule add pref 100 goto 32766"); },
         "WARN", ": rule \"pref 100 goto 32766\" takes 0.0.0.0/0, 10.8.0.0/24, 192.0.2.0/24 around the tunnel"},
        // Named by itself, as `ip route` writes it, for whoever removes it.
        {"IPv4 alone: a route of the local table", Families::ipv4,
         [&](const std::string&, const std::string&) { ip("route add 10.77.0.0/16 via 192.0.2.1 dev crvn-veth-a table local"); },
         "WARN", ": route \"10.77.0.0/16 via 192.0.2.1 dev crvn-veth-a table local\" takes 10.77.0.0/16 around the tunnel", true,
         {"route del 10.77.0.0/16 table local"}},
        // Whatever its type: an anycast or a multicast route sends through its device.
        {"IPv4 alone: an anycast route of the local table", Families::ipv4,
         [&](const std::string&, const std::string&) { ip("route add anycast 10.77.0.0/16 dev crvn-veth-a table local"); },
         "WARN", ": route \"anycast 10.77.0.0/16 dev crvn-veth-a table local\" takes 10.77.0.0/16 around the tunnel", true,
         {"route del anycast 10.77.0.0/16 table local"}},
        {"IPv4 alone: a multicast route of the local table", Families::ipv4,
         [&](const std::string&, const std::string&) { ip("route add multicast 10.77.0.0/16 dev crvn-veth-a table local"); },
         "WARN", ": route \"multicast 10.77.0.0/16 dev crvn-veth-a table local\" takes 10.77.0.0/16 around the tunnel", true,
         {"route del multicast 10.77.0.0/16 table local"}},
        // Anyone may say "proto kernel": a route of the local table is the kernel's own only for an
        // address the host holds, and such a route is seen as it comes and as it goes.
        {"IPv4 alone: an anycast route of one address in the local table, said to be the kernel's", Families::ipv4,
         [&](const std::string&, const std::string&) { ip("route add anycast 10.77.1.1/32 dev crvn-veth-a table local proto kernel"); },
         "WARN", ": route \"anycast 10.77.1.1/32 dev crvn-veth-a table local\" takes 10.77.1.1/32 around the tunnel", true,
         {"route del anycast 10.77.1.1/32 table local"}},
        {"IPv4 alone: a local route of a prefix on the loopback device, said to be the kernel's", Families::ipv4,
         [&](const std::string&, const std::string&) { ip("route add local 10.77.0.0/16 dev lo table local proto kernel"); },
         "WARN", ": route \"local 10.77.0.0/16 dev lo table local\" takes 10.77.0.0/16 around the tunnel", true,
         {"route del local 10.77.0.0/16 dev lo table local"}},
        {"IPv6 alone: an anycast route of one address in the local table, said to be the kernel's", Families::ipv6,
         [&](const std::string&, const std::string&) { ip("-6 route add anycast fd77::5/128 dev crvn-veth-a table local proto kernel"); },
         "WARN", ": route \"anycast fd77::5/128 dev crvn-veth-a table local\" takes fd77::5/128 around the tunnel", true,
         {"-6 route del anycast fd77::5/128 table local"}},
        {"anycast routes of one address of each family in the local table, said to be the kernel's", Families::both,
         [&](const std::string&, const std::string&) {
             ip("route add anycast 10.77.1.1/32 dev crvn-veth-a table local proto kernel");
             ip("-6 route add anycast fd77::5/128 dev crvn-veth-a table local proto kernel");
         },
         "WARN", ": route \"anycast 10.77.1.1/32 dev crvn-veth-a table local\" takes 10.77.1.1/32 around the tunnel", true,
         {"route del anycast 10.77.1.1/32 table local", "-6 route del anycast fd77::5/128 table local"}},
        {"IPv6 alone: an anycast route of the local table", Families::ipv6,
         [&](const std::string&, const std::string&) { ip("-6 route add anycast fd77::/64 dev crvn-veth-a table local"); },
         "WARN", ": route \"anycast fd77::/64 dev crvn-veth-a table local\" takes fd77::/64 around the tunnel", true,
         {"-6 route del anycast fd77::/64 table local"}},
        // A goto past the tunnel's rule onto its guard's refuses what the tunnel carries: said as a
        // refusal by that rule, never as a packet sent around the tunnel.
        {"a goto onto the guard's rule", Families::both,
         [&](const std::string&, const std::string&) {
             ip("rule add pref 100 goto 9001");
             ip("-6 rule add pref 100 goto 9001");
         },
         "WARN", ": rule \"pref 100 goto 9001\" refuses 0.0.0.0/0, 10.8.0.0/24 ahead of the tunnel's rules", true,
         {"rule del pref 100", "-6 rule del pref 100"}},
        // An inverted rule takes what its destination does not hold: never the destination itself.
        {"IPv4 alone: an inverted rule ahead", Families::ipv4,
         [&](const std::string&, const std::string&) { ip("rule add pref 100 not to 10.8.0.0/24 lookup main"); }, "WARN",
         ": rule \"pref 100 not to 10.8.0.0/24 lookup main\" takes 128.0.0.0/1, 64.0.0.0/2, 32.0.0.0/3, 16.0.0.0/4 and 22 more "
         "around the tunnel"},
        // Ports as `ip rule` writes them, whatever masks the kernel lists beside them.
        {"IPv6 alone: a rule ahead of DNS", Families::ipv6,
         [&](const std::string&, const std::string&) {
             ip("-6 route add 2001:db8:77::/48 dev crvn-veth-a");
             ip("-6 rule add pref 100 ipproto udp dport 53 lookup main");
         },
         "WARN", ": rule \"pref 100 ipproto 17 dport 53 lookup main\" takes 2001:db8:77::/48 around the tunnel", true,
         {"-6 rule del pref 100", "-6 route del 2001:db8:77::/48"}},
        // A rule ahead that selects by more than the destination, or takes part of a carried route,
        // stands ahead after a mend as before it: never said mended.
        {"a rule ahead by user, then a route of the tunnel's deleted", Families::both,
         [&](const std::string& device, const std::string& table) {
             ip("rule add pref 100 uidrange 1000-1000 lookup main");
             deleteDefault("-4")(device, table);
         },
         "WARN",
         "(missing or changed: 1 route): its settings are back, but not all it carries enters it: rule \"pref 100 uidrange "
         "1000-1000 lookup main\" takes 0.0.0.0/0, 10.8.0.0/24, 192.0.2.0/24"},
        {"IPv4 alone: a rule ahead of part of a carried route, then a route of the tunnel's deleted", Families::ipv4,
         [&](const std::string& device, const std::string& table) {
             ip("rule add pref 100 to 10.77.1.0/24 lookup main");
             deleteDefault("-4")(device, table);
         },
         "WARN",
         "(missing or changed: 1 route): its settings are back, but not all it carries enters it: rule \"pref 100 to "
         "10.77.1.0/24 lookup main\" takes 10.77.1.0/24"},
        {"IPv6 alone: a rule ahead by mark, then a route of the tunnel's deleted", Families::ipv6,
         [&](const std::string& device, const std::string& table) {
             ip("-6 route add 2001:db8:77::/48 dev crvn-veth-a");
             ip("-6 rule add pref 100 fwmark 0x1 lookup main");
             deleteDefault("-6")(device, table);
         },
         "WARN",
         "(missing or changed: 1 route): its settings are back, but not all it carries enters it: rule \"pref 100 fwmark 0x1 "
         "lookup main\" takes 2001:db8:77::/48",
         true, {"-6 rule del pref 100", "-6 route del 2001:db8:77::/48"}},
        // A rule that refuses does not take anything around the tunnel: said as what it is, once.
        {"IPv4 alone: a rule ahead that refuses", Families::ipv4,
         [&](const std::string&, const std::string&) { ip("rule add pref 100 to 10.77.0.0/16 blackhole"); }, "WARN",
         ": rule \"pref 100 to 10.77.0.0/16 blackhole\" refuses 10.77.0.0/16 ahead of the tunnel's rules"},
        // Between the tunnel's rule and its guard's (a rule of the guard's priority made before the
        // tunnel's, which the kernel lists first), a rule takes what the tunnel's table does not answer.
        {"a rule between the tunnel's rule and its guard's", Families::both,
         [&](const std::string&, const std::string&) {
             ip("rule add pref 9001 lookup main");
             ip("-6 rule add pref 9001 lookup main");
             ASSERT_NO_FATAL_FAILURE(startSession());
             ASSERT_FALSE(apply(settingsOf(Families::both)));
         },
         "WARN",
         ": rule \"pref 9001 lookup main\", between the tunnel's rule and its guard's, takes 0.0.0.0/0, 10.8.0.0/24, 192.0.2.0/24 "
         "whenever the tunnel's table does not answer",
         true, {"rule del pref 9001 lookup main", "-6 rule del pref 9001 lookup main"}},
        {"IPv6 alone: a rule between the tunnel's rule and its guard's", Families::ipv6,
         [&](const std::string&, const std::string&) {
             ip("-6 route add 2001:db8:77::/48 dev crvn-veth-a");
             ip("-6 rule add pref 9001 lookup main");
             ASSERT_NO_FATAL_FAILURE(startSession());
             ASSERT_FALSE(apply(settingsOf(Families::ipv6)));
         },
         "WARN",
         ": rule \"pref 9001 lookup main\", between the tunnel's rule and its guard's, takes 2001:db8:77::/48 whenever the "
         "tunnel's table does not answer",
         true, {"-6 rule del pref 9001 lookup main", "-6 route del 2001:db8:77::/48"}},
        // The tunnel's own routes, replaced by routes that give new flows another source address or
        // other metrics: put back.
        {"the tunnel's default route given a source address and metrics", Families::both,
         [&](const std::string& device, const std::string& table) {
             ip("route replace default dev " + device + " src 192.0.2.2 mtu lock 600 advmss 500 table " + table);
         },
         "DEVICE_MENDED", "(missing or changed: 1 route; not of its settings: 1 route): its settings are back"},
        // Routes keyed beyond destination and metric, added to the tunnel's table: removed by their own key.
        {"a route with a tos in the tunnel's table", Families::both,
         [&](const std::string&, const std::string& table) { ip("route add default tos 0x10 via 192.0.2.1 table " + table); },
         "DEVICE_MENDED", "(not of its settings: 1 route): its settings are back"},
        {"IPv6 alone: a route from a source prefix in the tunnel's table", Families::ipv6,
         [&](const std::string&, const std::string& table) {
             ip("-6 route add 2001:db8:5::/64 from 2001:db8::/64 dev crvn-veth-a table " + table);
         },
         "DEVICE_MENDED", "(not of its settings: 1 route): its settings are back"},
        {"a route by a nexthop object in the tunnel's table", Families::both,
         [&](const std::string&, const std::string& table) {
             ip("nexthop replace id 77 via 192.0.2.1 dev crvn-veth-a");
             ip("route add 10.79.0.0/16 nhid 77 table " + table);
         },
         "DEVICE_MENDED", "(not of its settings: 1 route): its settings are back"},
        {"its routing cannot be read", Families::both,
         [&](const std::string&, const std::string& table) {
             reader_->failing = true;
             // What the host cannot name by `route flush` goes at the end all the same.
             ip("nexthop replace id 77 via 192.0.2.1 dev crvn-veth-a");
             ip("route add 10.79.0.0/16 nhid 77 table " + table);
             command({"ip", "route", "del", "default", "table", table});
         },
         "ROUTING_UNREADABLE",
         "the host could not read the routing of DEVICE (the read was made to fail), 4 times over "},
    };
    // The host's log, for the lines that say its settings are being put back.
    struct Captured {
        std::shared_ptr<testing::CaptureSink> sink = std::make_shared<testing::CaptureSink>();
        std::shared_ptr<log::Sink> previous = log::installSink(sink);
        ~Captured() { log::installSink(previous); }
    } captured;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        if (i > 0) {
            ASSERT_NO_FATAL_FAILURE(startSession());
        }
        captured.sink->clear();
        ASSERT_FALSE(apply(settingsOf(c.families)));
        const std::string table = tableOfDevice();
        const std::string guard = guardTableOfDevice();
        const bool ends = c.event == std::string_view("DEVICE_LOST") || c.event == std::string_view("ROUTING_UNREADABLE");
        ASSERT_NO_FATAL_FAILURE(c.change(device_, table));

        HostStatus status;
        std::string reason = c.reason;
        if (const auto at = reason.find("DEVICE"); at != std::string::npos)
            reason.replace(at, 6, device_);
        // The event that says it: a look may say more on the way (a rule ahead while the tunnel's own
        // is missing, say).
        const auto saying = [&](const auto& e) { return e.name == c.event && e.text.find(reason) != std::string::npos; };
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        const auto told = [&] {
            status = host_->status();
            return std::any_of(status.events.begin(), status.events.end(), saying) && (!ends || status.phase == HostStatus::Phase::idle);
        };
        while (!told() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        reader_->failing = false;
        ASSERT_TRUE(told()) << statusDictionary(status).size() << " " << (status.events.empty() ? "" : status.events.back().text);
        const auto& said = *std::find_if(status.events.begin(), status.events.end(), saying);
        EXPECT_NE(said.text.find(reason), std::string::npos) << said.text;
        // Each case after the first starts a session that replaces the last one, whose rules stand until
        // it has gone: a rule of a tunnel's priority that looks up a table by number is a tunnel's own
        // (the rows' rules look up the main table), never said as standing ahead.
        for (const auto& e : status.events)
            EXPECT_FALSE(std::regex_search(e.text, std::regex(R"(rule "pref 900[01] lookup [0-9]+")"))) << e.name << ": " << e.text;
        if (c.event != std::string_view("ROUTING_UNREADABLE"))
            EXPECT_EQ(said.text.rfind(device_, 0), 0u) << said.text;
        std::vector<std::string> putBack;
        for (const auto& line : captured.sink->messages())
            if (line.find(device_ + " was changed") != std::string::npos && line.find(": putting its settings back") != std::string::npos)
                putBack.push_back(line);
        for (auto expected : c.meanwhile) {
            if (const auto at = expected.find("TABLE"); at != std::string::npos)
                expected.replace(at, 5, table);
            EXPECT_TRUE(std::any_of(putBack.begin(), putBack.end(), [&](const auto& line) { return line.find(expected) != std::string::npos; }))
                << expected << " in " << ::testing::PrintToString(putBack);
            if (expected == refuses)
                for (const auto& line : putBack)
                    EXPECT_TRUE(line.ends_with(refuses)) << line;
        }
        for (const auto& line : c.cleanup)
            ip(line);
        if (!ends) {
            EXPECT_FALSE(said.isError);
            EXPECT_EQ(status.phase, HostStatus::Phase::started);
            EXPECT_TRUE(status.settings);
            EXPECT_FALSE(status.lastError);
            EXPECT_FALSE(std::any_of(status.events.begin(), status.events.end(), [](const auto& e) { return e.isError; }));
            if (c.event == std::string("WARN")) {
                // Never said mended while some of what it carries leaves around it.
                EXPECT_FALSE(std::any_of(status.events.begin(), status.events.end(), [](const auto& e) { return e.name == "DEVICE_MENDED"; }));
                EXPECT_FALSE(status.rulesAhead.empty() && status.rulesBeforeGuard.empty());
                // Gone, it is no longer shown, and its going is said.
                for (const auto& line : c.undo)
                    ip(line);
                const auto forgotten = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                const auto goneSaid = [&] {
                    status = host_->status();
                    return status.rulesAhead.empty() && status.rulesBeforeGuard.empty() && status.packetsElsewhere.empty() &&
                           std::any_of(status.events.begin(), status.events.end(), [](const auto& e) { return e.name == "INFO"; });
                };
                while (!goneSaid() && std::chrono::steady_clock::now() < forgotten)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                EXPECT_TRUE(goneSaid());
            }
            if (c.families != Families::ipv6) {
                EXPECT_EQ(ipJson({"route", "get", "198.51.100.1"})[0]["dev"].asString(), device_);
            }
            if (c.families != Families::ipv4 && c.ipv6) {
                EXPECT_EQ(ipJson({"-6", "route", "get", "2001:db8::1"})[0]["dev"].asString(), device_);
                EXPECT_EQ(status.ipv6LeftOut, "");
            }
            if (!c.ipv6) {
                // IPv4 alone: IPv6 said left out, and what the tunnel carried of it refused, not sent around it.
                EXPECT_EQ(status.ipv6LeftOut, "IPv6 is disabled on the device: the tunnel carries IPv4 alone, and its IPv6 "
                                              "destinations are unreachable");
                EXPECT_EQ(provider_->ipv6LeftOut(), status.ipv6LeftOut);
                EXPECT_NE(test::runCommand({"ip", "-6", "route", "get", "2001:db8::1"}).status, 0);
                const auto routes = ipJson({"-6", "route", "show", "table", table});
                EXPECT_TRUE(std::any_of(routes.begin(), routes.end(),
                                        [](const auto& r) { return r["dst"] == "default" && r["type"] == "unreachable"; }))
                    << routes;
            }
            continue;
        }
        EXPECT_TRUE(said.isError);
        // And that its routing, removed below, no longer holds what it carried.
        EXPECT_TRUE(said.text.ends_with("; the host's routing is given back: what the tunnel carried then goes as the host "
                                        "routes it, outside the tunnel"))
            << said.text;
        EXPECT_FALSE(status.settings);
        ASSERT_TRUE(status.lastError);
        EXPECT_EQ(*status.lastError, std::string(c.event) + ": " + said.text);
        ASSERT_TRUE(status.stop);
        EXPECT_EQ(status.stop->reason, ProviderStopReason::unrecoverableNetworkChange);
        ASSERT_TRUE(status.stop->error);
        EXPECT_EQ(status.stop->error->code,
                  c.event == std::string_view("DEVICE_LOST") ? kHostErrorDeviceLost : kHostErrorRoutingUnreadable);
        EXPECT_EQ(status.stop->error->description, said.text);
        for (const char* family : {"-4", "-6"})
            for (const auto& t : {table, guard}) {
                for (const auto& rule : ipJson({family, "rule"}))
                    EXPECT_NE(rule["table"].asString(), t) << family;
                expectNoRouteOfTable(family, t);
            }
    }
    ip("rule del pref 101 lookup 600");
    ip("link del crvn-veth-a");
}

// What a killed tunnel leaves (its rules and throw routes; its device went with it) is removed, in
// both families; the table of a live device stays as it is.
TEST_F(TunTest, StaleRoutingOfDeadDevicesIsRemovedAndLiveRoutingKept)
{
    auto settings = tunnelSettings();
    settings.ipv4Settings->includedRoutes = std::vector<IPv4Route>{IPv4Route::defaultRoute()};
    settings.ipv6Settings->includedRoutes = std::vector<IPv6Route>{IPv6Route::defaultRoute()};
    ASSERT_FALSE(apply(settings));
    const std::string live = tableOfDevice();
    const unsigned deadTable = kTunnelTableBase + kTunnelTableCount - 7;  // no device has that index
    const unsigned deadGuard = kTunnelGuardTableBase + kTunnelTableCount - 7;
    const std::string dead = std::to_string(deadTable);
    const std::string guard = std::to_string(deadGuard);
    ip("rule add pref 9000 table " + dead);
    ip("route add throw 198.51.100.0/24 table " + dead);
    ip("rule add pref 9001 table " + guard);
    ip("route add unreachable 198.51.100.0/24 table " + guard);
    ASSERT_EQ(test::runCommand({"ip", "-6", "-batch", "-"},
                               "rule add pref 9000 table " + dead + "\nroute add throw 2001:db8:5::/48 table " + dead + "\n")
                  .status,
              0);

    EXPECT_EQ(removeStaleTunnelRouting(), (std::set<unsigned>{deadTable, deadGuard}));

    for (const char* family : {"-4", "-6"}) {
        std::set<std::string> tables;
        for (const auto& rule : ipJson({family, "rule"}))
            tables.insert(rule["table"].asString());
        EXPECT_FALSE(tables.count(dead)) << family;
        EXPECT_FALSE(tables.count(guard)) << family;
        EXPECT_TRUE(tables.count(live)) << family;
        expectNoRouteOfTable(family, dead);
        expectNoRouteOfTable(family, guard);
    }
    EXPECT_EQ(ipJson({"route", "get", "198.51.100.1"})[0]["dev"].asString(), device_);
    EXPECT_TRUE(removeStaleTunnelRouting().empty());
}

}  // namespace
}  // namespace platform::ne
