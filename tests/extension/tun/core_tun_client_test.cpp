// The system tun client over a fake system interface, on a real event loop: start and its failures,
// push updates, stop with and without tun persist, the packet paths both ways with their counters, and a
// stress run of stops racing late batches while the parent goes away.
#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/corvane/client/my_session_stats.hpp"
#include "core/corvane/foundation/frame.hpp"
#include "core/corvane/foundation/ip_addr.hpp"
#include "core/corvane/foundation/option_list.hpp"
#include "core/corvane/protocol/crypto_dc_settings.hpp"
#include "core/corvane/tun/external_tun.hpp"
#include "core/corvane/tun/tun_builder_capture.hpp"
#include "extension/tun/core_tun_client.hpp"
#include "platform/testing/sandbox.hpp"
#include "tests/support/expect_what.hpp"
#include "tests/support/fake_system_interface.hpp"
#include "tests/support/ipv4_packet.hpp"
#include "tests/support/transport_fakes.hpp"
#include "tests/support/tunnel_log_capture.hpp"

namespace corvane {
namespace {

using test::FakePacket;
using test::FakeSystemInterface;
using Bytes = std::vector<std::uint8_t>;
using Strings = std::vector<std::string>;

// Records the calls of the tun client in order; each received packet as its bytes and data offset.
class RecordingParent : public TunClientParent {
public:
    void tun_recv(BufferAllocated& buf) override
    {
        calls.push_back("tun_recv");
        packets.emplace_back(buf.c_data(), buf.c_data() + buf.size());
        offsets.push_back(buf.offset());
        storage.push_back(buf.c_data_raw());
        if (on_recv)
            on_recv();
    }
    void tun_error(Error::Type, const std::string& text) override { calls.push_back("tun_error " + text); }
    void tun_configuring() override { calls.push_back("tun_configuring"); }
    void tun_adding_routes() override { calls.push_back("tun_adding_routes"); }
    void tun_connected() override { calls.push_back("tun_connected"); }
    void tun_event(ClientEvent::Base::Ptr event) override
    {
        calls.push_back(std::string("tun_event ") + event->name() + " " + event->render());
    }
    bool tun_recv_ready() const override { return ready; }

    bool ready = true;  // what tun_recv_ready answers: the transport's queue below its limit
    Strings calls;
    std::vector<Bytes> packets;
    std::vector<std::size_t> offsets;
    std::vector<const unsigned char*> storage;
    std::function<void()> on_recv;
};

constexpr const char* push = "ifconfig 10.8.0.2 255.255.255.0,topology subnet,route-gateway 10.8.0.1,"
                             "ifconfig-ipv6 fd00::2/64 fd00::1,route 192.168.5.0 255.255.255.0,tun-mtu 1400";

std::shared_ptr<FakePacket> packet(Bytes bytes, std::optional<std::int32_t> claimed = std::nullopt)
{
    return std::make_shared<FakePacket>(std::move(bytes), claimed);
}

// An IPv4 header with its checksum and "don't fragment", over `payload` bytes of UDP.
Bytes ipv4_packet(std::size_t payload = 8)
{
    return test::ipv4_packet(20 + payload, 0xab, 0x40);
}

// An IPv6 header (RFC 8200): version 6, payload length, next header UDP, hop limit 64, fd00::2 to fd00::1.
Bytes ipv6_packet(std::size_t payload = 8)
{
    Bytes p = {0x60, 0, 0, 0, static_cast<std::uint8_t>(payload >> 8), static_cast<std::uint8_t>(payload), 17, 64};
    const Bytes src = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    const Bytes dst = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    p.insert(p.end(), src.begin(), src.end());
    p.insert(p.end(), dst.begin(), dst.end());
    p.resize(40 + payload, 0xcd);
    return p;
}

class CoreTunClientTest : public ::testing::Test {
protected:
    CoreTunClientTest() : options(OptionList::parse_pushed_text(push, nullptr))
    {
        settings.tun_prop.layer = Layer(Layer::OSI_LAYER_3);
        settings.frame.reset(new Frame());
        settings.stats = stats;
        transport.addr = IP::Addr::from_string("203.0.113.5");
    }

    CoreTunClientFactory& factory()
    {
        if (!factory_)
            factory_.reset(new CoreTunClientFactory(settings, system));
        return *factory_;
    }
    TunClient::Ptr make_client() { return factory().new_tun_client_obj(io, parent, &transport); }
    TunClient::Ptr started_client()
    {
        TunClient::Ptr c = make_client();
        c->tun_start(options, transport, dc);
        return c;
    }
    // Hands a batch to the flow thread, waits until it is posted, then runs what was posted.
    void deliver(ISystemInterface::PacketList batch)
    {
        system.deliver(std::move(batch));
        system.drain();
        run_posted();
    }
    void run_posted()
    {
        io.restart();
        io.poll();
    }

    test::TunnelLogCapture log;
    asio::io_context io;
    FakeSystemInterface system;
    RecordingParent parent;
    ClientAPI::MySessionStats::Ptr stats{new ClientAPI::MySessionStats};
    ExternalTunSettings settings;
    test::FakeTransport transport;
    CryptoDCSettings dc;
    OptionList options;
    RCPtr<CoreTunClientFactory> factory_;
};

TEST_F(CoreTunClientTest, FactoryAnswers)
{
    EXPECT_TRUE(factory().peer_info_flag());
    EXPECT_FALSE(factory().capability_query());
    make_client();
    EXPECT_EQ(log.debug(), Strings{"new_tun_client_obj"});
}

TEST_F(CoreTunClientTest, StartConfiguresAppliesAndConnects)
{
    TunClient::Ptr c = started_client();
    EXPECT_EQ(parent.calls, (Strings{"tun_configuring", "tun_connected"}));
    EXPECT_EQ(system.calls(), (Strings{"applyNetworkConfig 203.0.113.5", "startReceivingPackets"}));
    const auto config = system.last_config();
    EXPECT_EQ(config.ipv4_addresses.at(0).address, "10.8.0.2");
    EXPECT_EQ(config.mtu, 1400);

    // The captured options are logged whole, as a capture of the same push renders them.
    TunBuilderCapture capture;
    OptionList again = OptionList::parse_pushed_text(push, nullptr);
    TunProp::configure_builder(capture, nullptr, IP::Addr::from_string("203.0.113.5"), settings.tun_prop, again);
    const Strings core = log.core();
    ASSERT_FALSE(core.empty());
    EXPECT_EQ(core.front(), "TunPersist: short-term connection scope\n");
    EXPECT_EQ(core.back(), "CAPTURED OPTIONS:\n" + capture.to_string() + "\n");

    log.clear();
    EXPECT_EQ(c->tun_name(), "NetworkExtensionTUN");
    EXPECT_EQ(c->vpn_ip4(), "10.8.0.2");
    EXPECT_EQ(c->vpn_ip6(), "fd00::2");
    EXPECT_EQ(c->vpn_mtu(), 0);
    EXPECT_EQ(c->vpn_gateway4(), "");
    EXPECT_EQ(c->vpn_interface_index(), -1);
    EXPECT_EQ(log.debug(), (Strings{"tun_name", "vpn_ip4: 10.8.0.2", "vpn_ip6: fd00::2", "vpn_mtu"}));
}

// Every update logs the configuration again: of a large one (here 500 routes) the builder logs the
// first routes and how many more there were, and the captured options cut short (each line of the log
// carries its own stamp: lines count too), with their length.
TEST_F(CoreTunClientTest, ALargeConfigurationIsLoggedCutShort)
{
    std::string text = push;
    for (int i = 0; i < 500; ++i)
        text += ",route 10." + std::to_string(50 + i / 250) + "." + std::to_string(i % 250) + ".0 255.255.255.0";
    options = OptionList::parse_pushed_text(text, nullptr);
    TunClient::Ptr c = started_client();
    EXPECT_EQ(system.last_config().routes.size(), 501u);

    const Strings core = log.core();
    EXPECT_EQ(std::count_if(core.begin(), core.end(), [](const std::string& l) { return l.starts_with("tun_builder_add_route"); }),
              static_cast<std::ptrdiff_t>(TunConfigBuilder::kLoggedCallsPerKind));
    ASSERT_GE(core.size(), 2u);
    EXPECT_EQ(core[core.size() - 2], "tun_builder: 493 more tun_builder_add_route calls not logged (501 in all)\n");
    TunBuilderCapture capture;
    OptionList again = OptionList::parse_pushed_text(text, nullptr);
    TunProp::configure_builder(capture, nullptr, IP::Addr::from_string("203.0.113.5"), settings.tun_prop, again);
    const std::string whole = "CAPTURED OPTIONS:\n" + capture.to_string() + "\n";
    std::size_t cut = 0;
    for (std::size_t line = 0; line < kOptionsLogLines; ++line)
        cut = whole.find('\n', cut) + 1;
    EXPECT_EQ(core.back(), whole.substr(0, cut) + "... [" + std::to_string(whole.size()) + " bytes]\n");
    std::size_t bytes = 0;
    for (const auto& line : core)
        bytes += line.size();
    EXPECT_LT(bytes, 6u * 1024);
}

TEST_F(CoreTunClientTest, TransportWithoutAddressIsUnspec)
{
    test::FakeTransport none;
    none.addr = IP::Addr();
    options = OptionList::parse_pushed_text("ifconfig-ipv6 fd00::2/64 fd00::1", nullptr);
    TunClient::Ptr c = make_client();
    c->tun_start(options, none, dc);
    EXPECT_EQ(system.calls_of("applyNetworkConfig"), Strings{"applyNetworkConfig UNSPEC"});
    const Strings debug = log.debug();
    EXPECT_EQ(Strings(debug.begin() + 1, debug.begin() + 3), (Strings{"tun_start", "tun_start with remote address: UNSPEC"}));
    // No IPv4 address in the configuration.
    EXPECT_EQ(c->vpn_ip4(), "");
    EXPECT_EQ(c->vpn_ip6(), "fd00::2");
}

TEST_F(CoreTunClientTest, StartFailures)
{
    system.apply_result = false;
    TunClient::Ptr c = make_client();
    test::expect_what<std::runtime_error>([&] { c->tun_start(options, transport, dc); },
                                          "CoreTunClient: failed to configure tun interface");
    EXPECT_EQ(log.debug().back(), "applyConfig failed");
    EXPECT_EQ(parent.calls, Strings{"tun_configuring"});
    EXPECT_TRUE(system.calls_of("startReceivingPackets").empty());
    // The addresses of a refused configuration are not the tunnel's.
    EXPECT_EQ(c->vpn_ip4(), "");

    // An engine error passes through unchanged; nothing is applied.
    system.apply_result = true;
    system.clear_calls();
    options = OptionList::parse_pushed_text("ifconfig 10.8.0.300 255.255.255.0", nullptr);
    TunClient::Ptr d = make_client();
    EXPECT_THROW(d->tun_start(options, transport, dc), Exception);
    EXPECT_TRUE(system.calls().empty());
}

TEST_F(CoreTunClientTest, PushUpdates)
{
    TunClient::Ptr c = started_client();
    system.clear_calls();
    log.clear();
    OptionList update = OptionList::parse_pushed_text("ifconfig 10.9.0.2 255.255.255.0,topology subnet", nullptr);
    EXPECT_TRUE(c->apply_push_update(update, transport));
    EXPECT_EQ(system.calls(), Strings{"applyNetworkConfig 203.0.113.5"});
    EXPECT_EQ(c->vpn_ip4(), "10.9.0.2");
    EXPECT_EQ(log.debug().front(), "apply_push_update");

    // Settings the system could not apply, its earlier ones back in force: the update alone is refused,
    // with a WARN event saying what the system said.
    system.apply_result = false;
    system.apply_failure = "RTNETLINK answers: File exists (route replace 10.9.0.0/24 dev crvn0 table 1)";
    c->apply_push_update(update, transport);
    EXPECT_EQ(log.debug().back(), "apply_push_update: applyConfig failed");
    EXPECT_EQ(parent.calls.back(), "tun_event WARN push update refused: " + system.apply_failure);
    system.apply_result = true;

    // Settings the system refuses as invalid: the update alone is refused, with a WARN event, and the
    // tunnel keeps the addresses in force.
    system.apply_invalid = "the tunnel address ff02::5 is a multicast address";
    OptionList refused = OptionList::parse_pushed_text("ifconfig 10.7.0.2 255.255.255.0,topology subnet", nullptr);
    EXPECT_FALSE(c->apply_push_update(refused, transport));
    EXPECT_EQ(parent.calls.back(), "tun_event WARN push update refused: the tunnel address ff02::5 is a multicast address");
    EXPECT_EQ(c->vpn_ip4(), "10.9.0.2");
    // Packets keep flowing.
    deliver({packet(ipv4_packet())});
    EXPECT_EQ(parent.packets.size(), 1u);
    EXPECT_EQ(parent.calls.back(), "tun_recv");
}

// A server's updates one after another: the first is logged whole; those within the interval after it
// log nothing, and the first after it says how many there were; the client's end says what is left.
TEST_F(CoreTunClientTest, UpdatesThatFollowFastAreOnlyCounted)
{
    using namespace std::chrono_literals;
    platform::testing::Sandbox sandbox;
    TunClient::Ptr c = started_client();
    // What the tun client itself logs, not its debug entries.
    const auto said = [&] {
        Strings out;
        for (const auto& e : log.tunnel())
            if (e.level == TunnelLogLevel::Default)
                out.push_back(e.text);
        return out;
    };
    system.clear_calls();
    log.clear();
    c->apply_push_update(options, transport);
    EXPECT_NE(log.core_text().find("CAPTURED OPTIONS:"), std::string::npos) << log.core_text();
    for (int i = 0; i < 5; ++i) {
        log.clear();
        sandbox.clock().advance(1s);
        c->apply_push_update(options, transport);
        EXPECT_EQ(log.core_text(), "");
        EXPECT_EQ(said(), Strings{});
    }
    EXPECT_EQ(system.calls_of("applyNetworkConfig").size(), 6u) << "each is applied";
    sandbox.clock().advance(15s);
    log.clear();
    c->apply_push_update(options, transport);
    EXPECT_NE(log.core_text().find("CAPTURED OPTIONS:"), std::string::npos);
    ASSERT_FALSE(said().empty());
    EXPECT_EQ(said().front(), "since the last update logged whole, 5 more were not logged");
    sandbox.clock().advance(1s);
    c->apply_push_update(options, transport);
    log.clear();
    c->tun_stop();
    ASSERT_FALSE(said().empty());
    EXPECT_EQ(said().front(), "since the last update logged whole, 1 more was not logged");
}

// The system carries IPv4 alone: the connection's facts show no IPv6 address, and a WARN event says why,
// once, until IPv6 comes back.
TEST_F(CoreTunClientTest, IPv6LeftOutIsToldAndNotReported)
{
    system.ipv6_left_out = "MTU 1000 is below 1280";
    TunClient::Ptr c = started_client();
    EXPECT_EQ(parent.calls, (Strings{"tun_configuring", "tun_event WARN IPv6 left out: MTU 1000 is below 1280", "tun_connected"}));
    EXPECT_EQ(c->vpn_ip4(), "10.8.0.2");
    EXPECT_EQ(c->vpn_ip6(), "");

    // The merged options of an update, IPv6 still left out: nothing new to tell.
    c->apply_push_update(options, transport);
    EXPECT_EQ(parent.calls.size(), 3u);
    system.ipv6_left_out.clear();
    c->apply_push_update(options, transport);
    EXPECT_EQ(c->vpn_ip6(), "fd00::2");
}

// Pushed DNS and proxy settings and routes left out: a WARN event for each kind whose reasons change, the
// reasons in the settings handed to the system (escaped), and nothing new while an update leaves out the
// same.
TEST_F(CoreTunClientTest, SettingsLeftOutAreTold)
{
    options = OptionList::parse_pushed_text(
        "ifconfig 10.8.0.2 255.255.255.0,topology subnet,dhcp-option DNS 10.8.0.1,dhcp-option DOMAIN a.test,"
        "dhcp-option DOMAIN " + std::string(300, 'd') + ",dhcp-option PROXY_AUTO_CONFIG_URL \"ht tp://\x1b[2J\","
        "route 10.9.0.1 255.255.0.0,dhcp-option DNS 10.8.0.\xe2\x80\xae" "1,dhcp-option DOMAIN b\xc2\x9b.test",
        nullptr);
    TunClient::Ptr c = started_client();
    const std::string dns = "pushed DNS settings left out: a pushed domain of 300 bytes: option 'dhcp-option' is too long; "
                            "a pushed DNS server: Invalid address '10.8.0.\\u202e1'; "
                            "a pushed domain \"b\\u009b.test\": it holds a byte no DNS name holds";
    const std::string proxy = "pushed proxy settings left out: PROXY_AUTO_CONFIG_URL: \"ht tp://\\u001b[2J\" is no URL";
    const std::string routes = "pushed routes left out: [route] [10.9.0.1] [255.255.0.0]: route is not canonical";
    EXPECT_EQ(parent.calls, (Strings{"tun_configuring", "tun_event WARN " + dns, "tun_event WARN " + proxy,
                                     "tun_event WARN " + routes, "tun_connected"}));
    const auto applied = system.last_config();
    EXPECT_EQ(applied.dns_servers, Strings{"10.8.0.1"});
    EXPECT_EQ(applied.search_domains, Strings{"a.test"});
    EXPECT_FALSE(applied.auto_config_set);
    ASSERT_EQ(applied.left_out.size(), 5u);
    EXPECT_EQ(applied.left_out[4].reason, "PROXY_AUTO_CONFIG_URL: \"ht tp://\\u001b[2J\" is no URL");

    // The same left out again: nothing new to tell. Sound settings: nothing is left out, nothing told.
    EXPECT_TRUE(c->apply_push_update(options, transport));
    OptionList sound = OptionList::parse_pushed_text("ifconfig 10.8.0.2 255.255.255.0,topology subnet,dhcp-option DNS 10.8.0.1", nullptr);
    EXPECT_TRUE(c->apply_push_update(sound, transport));
    EXPECT_EQ(parent.calls.size(), 5u);
    EXPECT_TRUE(system.last_config().left_out.empty());
}

TEST_F(CoreTunClientTest, StopWithoutPersistClears)
{
    TunClient::Ptr c = started_client();
    system.clear_calls();
    c->tun_stop();
    c->tun_stop();
    EXPECT_EQ(system.calls(), (Strings{"stopReceivingPackets", "clearNetworkConfig 1"}));
}

TEST_F(CoreTunClientTest, StopWithPersistReasserts)
{
    settings.tun_persist = true;
    TunClient::Ptr c = started_client();
    EXPECT_EQ(log.core().front(), "TunPersist: seamless tunnel enabled\n");
    system.clear_calls();
    c->tun_stop();
    EXPECT_EQ(system.calls(), (Strings{"stopReceivingPackets", "beginReasserting"}));
    EXPECT_EQ(log.tunnel().back(), (test::TunnelLogCapture::Entry{
                                       TunnelLogLevel::Default, "tun_stop: seamless tunnel \xe2\x80\x94 holding tun configured"}));
}

TEST_F(CoreTunClientTest, FinalStopClearsForGood)
{
    for (const bool persist : {true, false}) {
        SCOPED_TRACE(persist);
        settings.tun_persist = persist;
        factory_.reset();
        TunClient::Ptr c = started_client();
        system.clear_calls();
        c->set_disconnect();
        c->tun_stop();
        EXPECT_EQ(system.calls(), (Strings{"clearNetworkConfig 0", "onTunnelStopped", "stopReceivingPackets"}));
    }
}

TEST_F(CoreTunClientTest, SendsIpPacketsAndCountsThem)
{
    TunClient::Ptr c = started_client();
    struct Case {
        const char* name;
        Bytes bytes;
        std::size_t headroom;
        bool sent;
        std::int32_t version;
    };
    Bytes v0 = ipv4_packet();
    v0[0] = 0x05;
    Bytes v5 = ipv4_packet();
    v5[0] = 0x55;
    Bytes v15 = ipv6_packet();
    v15[0] = 0xf0;
    const std::vector<Case> cases = {
        {"IPv4 with headroom", ipv4_packet(100), 64, true, 4},
        {"IPv6, no headroom at all", ipv6_packet(1200), 0, true, 6},
        {"version 0", v0, 16, false, 0},
        {"version 5", v5, 16, false, 0},
        {"version 15", v15, 16, false, 0},
    };
    std::uint64_t bytes_out = 0, packets_out = 0, write_errors = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        BufferAllocated buf(k.headroom + k.bytes.size());
        buf.init_headroom(k.headroom);
        buf.write(k.bytes.data(), k.bytes.size());
        const auto before = system.written().size();
        EXPECT_EQ(c->tun_send(buf), k.sent);
        run_posted();  // the end of the job writes the batch
        if (k.sent) {
            bytes_out += k.bytes.size();
            ++packets_out;
            ASSERT_EQ(system.written().size(), before + 1);
            EXPECT_EQ(system.written().back().bytes, k.bytes);
            EXPECT_EQ(system.written().back().version, k.version);
        } else {
            ++write_errors;
            EXPECT_EQ(system.written().size(), before);
        }
        EXPECT_EQ(stats->get_stat(SessionStats::TUN_BYTES_OUT), bytes_out);
        EXPECT_EQ(stats->get_stat(SessionStats::TUN_PACKETS_OUT), packets_out);
        EXPECT_EQ(stats->get_error_count(Error::TUN_WRITE_ERROR), write_errors);
    }

    // A write the system refuses counts nothing.
    system.send_result = false;
    BufferAllocated buf(ipv6_packet().data(), ipv6_packet().size());
    EXPECT_TRUE(c->tun_send(buf));
    run_posted();
    EXPECT_EQ(stats->get_stat(SessionStats::TUN_PACKETS_OUT), packets_out);
    EXPECT_EQ(stats->get_stat(SessionStats::TUN_BYTES_OUT), bytes_out);
    EXPECT_EQ(stats->get_error_count(Error::TUN_WRITE_ERROR), write_errors);

    BufferAllocated empty(64);
    empty.init_headroom(32);
    test::expect_what<std::runtime_error>([&] { c->tun_send(empty); },
                                          "CoreTunClient: can't extract protocol type from packet passed to TUN interface");
    EXPECT_EQ(log.debug().back(), "Unable to extract protocol type from packet passed to TUN interface");
}

// The packets of one event-loop job reach the system as one batch, in order, their storage taken over
// rather than copied; a full batch goes at once, and what waits when the client stops goes before it.
TEST_F(CoreTunClientTest, PacketsOfOneJobAreWrittenAsOneBatch)
{
    TunClient::Ptr c = started_client();
    system.clear_calls();
    std::vector<Bytes> sent;
    for (std::size_t i = 0; i < 70; ++i) {
        sent.push_back(i % 2 ? ipv6_packet(i) : ipv4_packet(i));
        BufferAllocated buf(sent.back().data(), sent.back().size());
        const unsigned char* storage = buf.c_data_raw();
        ASSERT_TRUE(c->tun_send(buf));
        EXPECT_NE(buf.c_data_raw(), storage);
        EXPECT_EQ(buf.size(), 0u);
    }
    EXPECT_EQ(system.calls_of("sendPackets"), Strings{"sendPackets 64"});
    run_posted();
    EXPECT_EQ(system.calls_of("sendPackets"), (Strings{"sendPackets 64", "sendPackets 6"}));
    const auto written = system.written();
    ASSERT_EQ(written.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(written[i].bytes, sent[i]) << i;
        EXPECT_EQ(written[i].version, i % 2 ? 6 : 4) << i;
    }
    EXPECT_EQ(stats->get_stat(SessionStats::TUN_PACKETS_OUT), 70u);

    BufferAllocated last(sent[0].data(), sent[0].size());
    ASSERT_TRUE(c->tun_send(last));
    c->tun_stop();
    EXPECT_EQ(system.calls_of("sendPackets").back(), "sendPackets 1");
    EXPECT_EQ(system.written().size(), 71u);
}

// A batch the system takes in part counts the packets it took, and their bytes, not all or none.
TEST_F(CoreTunClientTest, APartlyRefusedBatchCountsThePacketsThatWent)
{
    TunClient::Ptr c = started_client();
    const std::vector<Bytes> sent = {ipv4_packet(10), ipv6_packet(200), ipv4_packet(30)};
    system.refuse_index = 1;
    for (const Bytes& p : sent) {
        BufferAllocated buf(p.data(), p.size());
        ASSERT_TRUE(c->tun_send(buf));
    }
    run_posted();
    EXPECT_EQ(system.written().size(), 2u);
    EXPECT_EQ(stats->get_stat(SessionStats::TUN_PACKETS_OUT), 2u);
    EXPECT_EQ(stats->get_stat(SessionStats::TUN_BYTES_OUT), sent[0].size() + sent[2].size());
}

// Reads the system refused while the client ran (a large segment its flow could not cut) count as
// TUN_READ_ERROR when the next batch is taken and at the latest at the stop, and the stop's line says
// how many there were; those from before the client started are not its own.
TEST_F(CoreTunClientTest, ReadsTheSystemRefusedAreCountedAndSaidAtStop)
{
    system.refused_reads = 2;
    TunClient::Ptr c = started_client();
    system.refused_reads = 5;
    deliver({packet(ipv4_packet())});
    EXPECT_EQ(stats->get_error_count(Error::TUN_READ_ERROR), 3u);
    system.refused_reads = 6;
    c->tun_stop();
    EXPECT_EQ(stats->get_error_count(Error::TUN_READ_ERROR), 4u);
    const auto lines = log.tunnel();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& e) {
        return e.text == "packet flow: 1 packets read in 1 batches and 1 jobs, 0 written in 0 batches, 4 reads refused, "
                         "0 waits for the transport's queue";
    }));
}

TEST_F(CoreTunClientTest, ReceivesBatchesInOrder)
{
    TunClient::Ptr c = started_client();
    parent.calls.clear();
    const Bytes a = ipv4_packet(1), b = ipv6_packet(2), d = ipv4_packet(1380);
    deliver({packet(a), packet(b), packet(d)});
    EXPECT_EQ(parent.calls, (Strings{"tun_recv", "tun_recv", "tun_recv"}));
    EXPECT_EQ(parent.packets, (std::vector<Bytes>{a, b, d}));
    EXPECT_EQ(system.autorelease_scopes(), 1);
    EXPECT_EQ(stats->get_stat(SessionStats::TUN_PACKETS_IN), 3u);
    EXPECT_EQ(stats->get_stat(SessionStats::TUN_BYTES_IN), a.size() + b.size() + d.size());
    // One receive buffer, laid out as the frame's tun reads want: the data aligned behind the headroom.
    const FrameContext& layout = settings.frame->context(Frame::READ_TUN);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(parent.storage[i], parent.storage[0]);
        EXPECT_EQ(parent.offsets[i], layout.aligned_headroom(parent.storage[0]));
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(parent.storage[0] + parent.offsets[i]) % 16, 0u);
    }
    EXPECT_EQ(FakePacket::alive(), 0);
}

TEST_F(CoreTunClientTest, PacketsThatDoNotFitAreDroppedAndCounted)
{
    // No growth: a packet beyond the layout's capacity is dropped, the batch goes on.
    settings.frame.reset(new Frame(FrameContext(64, 1500, 64, 0, 16, BufAllocFlags::NO_FLAGS)));
    TunClient::Ptr c = started_client();
    const Bytes small = ipv4_packet(100), big(5000, 0x45);
    deliver({packet(small), packet(big), packet(small, -1), packet(small, -7), packet(small)});
    EXPECT_EQ(parent.packets, (std::vector<Bytes>{small, small}));
    EXPECT_EQ(stats->get_error_count(Error::TUN_READ_ERROR), 3u);
    EXPECT_EQ(stats->get_stat(SessionStats::TUN_PACKETS_IN), 2u);

    // A layout that may grow takes it.
    factory_.reset();
    settings.frame.reset(new Frame(FrameContext(64, 1500, 64, 0, 16, BufAllocFlags::MAY_GROW)));
    RecordingParent other;
    TunClient::Ptr g = factory().new_tun_client_obj(io, other, nullptr);
    g->tun_start(options, transport, dc);
    deliver({packet(big)});
    EXPECT_EQ(other.packets, std::vector<Bytes>{big});
}

TEST_F(CoreTunClientTest, NothingReachesTheParentAfterStop)
{
    TunClient::Ptr c = started_client();
    parent.calls.clear();
    // The parent stops the client while it takes the first packet of a batch.
    parent.on_recv = [&] { c->tun_stop(); };
    deliver({packet(ipv4_packet()), packet(ipv4_packet())});
    EXPECT_EQ(parent.calls, Strings{"tun_recv"});
    // A batch posted before the stop but run after it is released untouched; so is one arriving later.
    parent.on_recv = nullptr;
    deliver({packet(ipv4_packet())});
    EXPECT_EQ(parent.calls, Strings{"tun_recv"});
    EXPECT_FALSE(system.has_handler());
    EXPECT_EQ(FakePacket::alive(), 0);
}

// A flood that the event loop does not keep up with stops the flow's reading once 64 batches wait: the
// rest waits in the device, nothing is dropped, and reading goes on as the loop takes the batches.
TEST_F(CoreTunClientTest, BatchesWaitingForABusyLoopHoldTheFlowInsteadOfDropping)
{
    TunClient::Ptr c = started_client();
    parent.calls.clear();
    std::vector<Bytes> sent;
    for (int i = 0; i < 100; ++i) {
        sent.push_back(ipv4_packet(static_cast<std::size_t>(i)));
        sent.push_back(ipv6_packet(static_cast<std::size_t>(i)));
        system.deliver({packet(sent[sent.size() - 2]), packet(sent.back())});
    }
    system.drain();
    EXPECT_TRUE(system.reading_held());
    EXPECT_EQ(system.waiting_batches(), 100u - 64);
    for (int round = 0; round < 100 && parent.packets.size() < sent.size(); ++round) {
        run_posted();
        system.drain();
    }
    EXPECT_EQ(parent.packets, sent);
    EXPECT_FALSE(system.reading_held());
    EXPECT_EQ(stats->get_error_count(Error::TUN_READ_ERROR), 0u);
    EXPECT_EQ(FakePacket::alive(), 0);
}

// While the parent takes no packet (its transport's queue at the limit) the client stops at that packet,
// and the system stops reading after the batch in hand; the rest waits in the device. A resume while the
// parent still takes none changes nothing; once it takes them, delivery goes on from the same packet, in
// order, and the system reads again. Nothing is dropped, and the stop says how often reading waited.
TEST_F(CoreTunClientTest, AtTheParentsLimitReadingWaitsAndGoesOnFromTheSamePacket)
{
    TunClient::Ptr c = started_client();
    std::vector<Bytes> sent;
    for (std::size_t i = 0; i < 8; ++i)
        sent.push_back(i % 2 ? ipv6_packet(i) : ipv4_packet(i));
    parent.on_recv = [&] { parent.ready = parent.packets.size() != 3; };
    deliver({packet(sent[0]), packet(sent[1]), packet(sent[2]), packet(sent[3]), packet(sent[4])});
    EXPECT_EQ(parent.packets.size(), 3u);
    system.deliver({packet(sent[5]), packet(sent[6])});
    system.deliver({packet(sent[7])});
    system.drain();
    run_posted();
    EXPECT_EQ(parent.packets.size(), 3u);
    EXPECT_TRUE(system.reading_held());
    EXPECT_EQ(system.waiting_batches(), 1u);

    c->tun_recv_resume();
    run_posted();
    EXPECT_EQ(parent.packets.size(), 3u);
    EXPECT_TRUE(system.calls_of("resumeReceivingPackets").empty());

    parent.ready = true;
    c->tun_recv_resume();
    EXPECT_EQ(system.calls_of("resumeReceivingPackets").size(), 1u);
    for (int round = 0; round < 100 && parent.packets.size() < sent.size(); ++round) {
        system.drain();
        run_posted();
    }
    EXPECT_EQ(parent.packets, sent);
    EXPECT_EQ(stats->get_stat(SessionStats::TUN_PACKETS_IN), sent.size());
    EXPECT_EQ(stats->get_error_count(Error::TUN_READ_ERROR), 0u);
    c->tun_stop();
    const auto lines = log.tunnel();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& e) {
        return e.text.find("8 packets read in 3 batches") != std::string::npos &&
               e.text.find("1 waits for the transport's queue") != std::string::npos;
    })) << lines.back().text;
}

// A client stopped while the system's reading waits for it lets the system read on (the read loop
// outlives the client), and releases the packets it held back.
TEST_F(CoreTunClientTest, AStopWhileReadingWaitsLetsTheSystemReadOn)
{
    TunClient::Ptr c = started_client();
    parent.ready = false;
    deliver({packet(ipv4_packet()), packet(ipv4_packet())});
    system.deliver({packet(ipv6_packet())});
    system.deliver({packet(ipv6_packet())});
    system.drain();
    ASSERT_TRUE(system.reading_held());
    system.clear_calls();
    c->tun_stop();
    EXPECT_EQ(system.calls(), (Strings{"resumeReceivingPackets", "stopReceivingPackets", "clearNetworkConfig 1"}));
    system.drain();
    run_posted();
    EXPECT_TRUE(parent.packets.empty());
    EXPECT_EQ(system.waiting_batches(), 0u);
    EXPECT_EQ(FakePacket::alive(), 0);
}

TEST_F(CoreTunClientTest, QueuedJobOfAStoppedClientIsReleased)
{
    TunClient::Ptr c = started_client();
    parent.calls.clear();
    // Posted while open, run after the stop and after the session let the client go.
    system.deliver({packet(ipv4_packet()), packet(ipv6_packet())});
    system.drain();
    c->tun_stop();
    c.reset();
    io.restart();
    io.poll();
    EXPECT_TRUE(parent.calls.empty());
    EXPECT_EQ(FakePacket::alive(), 0);
}

// Stops race batches from the flow thread while the event loop runs on a thread of its own; every
// parent is destroyed right after its client is stopped and released. Run under the sanitizers, a batch
// reaching a destroyed parent or client, or a packet never released, fails.
TEST_F(CoreTunClientTest, StopsRaceLateBatches)
{
    auto work = asio::make_work_guard(io);
    std::thread loop([&] { io.run(); });
    const auto on_loop = [&](auto fn) {
        std::packaged_task<void()> task(fn);
        auto done = task.get_future();
        asio::post(io, [&task] { task(); });
        ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        done.get();
    };
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        while (feeding) {
            system.deliver({packet(ipv4_packet(40)), packet(ipv6_packet(60)), packet(ipv4_packet(1400))});
            system.drain();
        }
    });
    std::uint64_t received = 0;
    for (int round = 0; round < 200; ++round) {
        auto* owner = new RecordingParent;
        TunClient::Ptr c;
        on_loop([&] {
            c = factory().new_tun_client_obj(io, *owner, &transport);
            c->tun_start(options, transport, dc);
        });
        std::this_thread::yield();
        on_loop([&] {
            c->tun_stop();
            c.reset();
            received += owner->packets.size();
            delete owner;
        });
    }
    feeding = false;
    feeder.join();
    system.drain();
    on_loop([] {});
    work.reset();
    loop.join();
    EXPECT_EQ(FakePacket::alive(), 0);
    EXPECT_EQ(stats->get_stat(SessionStats::TUN_PACKETS_IN), received);
}

}  // namespace
}  // namespace corvane
