// The packet path's own losses under bulk TCP through a real tunnel. Over the TCP transport an upload
// from the client namespace is carried without the tunnel dropping packets of its own (none counted as
// TCP_OVERFLOW: reading the device waits while the transport's queue is full), so the sender
// retransmits hardly anything; at the default MSS and at 300 bytes, where one read of the device is a
// large segment of some 200 packets. Over the UDP transport a download at an MSS of 300 bytes (the
// server's segmented sends are long runs of small datagrams) loses no datagram at the client's
// carrier socket, which takes such runs whole (its link's line at the stop shows several datagrams to
// a message): no receive-buffer error in the client namespace, where tunnelext's carrier socket is the
// only UDP socket that receives.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/e2e/e2e_fixture.hpp"
#include "tests/e2e/stream_transfer.hpp"

namespace corvane::e2e {
namespace {

struct Transfer {
    const char* name;
    const char* proto;
    bool upload;        // from the client namespace; else to it
    std::size_t bytes;
    int mss;            // 0: the path's own
};

void PrintTo(const Transfer& t, std::ostream* os)
{
    *os << t.name;
}

// The statistic `name` of tunnelext's last stop dump ("Raw stats on disconnect:"), 0 when the dump does
// not name it (it lists only those that are not 0); nullopt without a dump.
std::optional<std::uint64_t> lastStat(const std::string& log, const std::string& name)
{
    const auto dump = log.rfind("Raw stats on disconnect:");
    if (dump == std::string::npos)
        return std::nullopt;
    std::istringstream lines(log.substr(dump));
    std::string line;
    std::getline(lines, line);
    const std::string key = " " + name + " : ";
    while (std::getline(lines, line)) {
        const auto at = line.find(key);
        if (at != std::string::npos)
            return std::stoull(line.substr(at + key.size()));
        if (line.find(" : ") == std::string::npos)
            break;  // past the dump
    }
    return 0;
}

// The UDP receive-buffer errors of the test's own network namespace so far (/proc/net/snmp).
std::uint64_t udpReceiveBufferErrors()
{
    std::ifstream snmp("/proc/net/snmp");
    std::string names, values;
    while (std::getline(snmp, names)) {
        if (names.rfind("Udp: ", 0) != 0 || !std::getline(snmp, values))
            continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value)
            if (name == "RcvbufErrors")
                return std::stoull(value);
    }
    return 0;
}

class PacketPath : public E2E, public ::testing::WithParamInterface<Transfer> {};

TEST_P(PacketPath, BulkTcpLosesNothingToTheTunnelItself)
{
    const Transfer& t = GetParam();
    ASSERT_NO_FATAL_FAILURE(connect({"--proto", t.proto, "--protection", "tls-crypt", "--echo", "tun"}));
    const StreamOptions options{t.mss, false};
    std::string error;
    unsigned short port = 0;
    const int listener = listenIn(lab->serverNamespace(), kTunnelServer4, options, port, error);
    ASSERT_GE(listener, 0) << error;
    const int client = connectTo(kTunnelServer4, port, options, error);
    ASSERT_GE(client, 0) << error << lab->logs();
    const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(server, 0) << std::strerror(errno);
    const int sender = t.upload ? client : server;
    const int receiver = t.upload ? server : client;

    const std::uint64_t rcvbufErrors = udpReceiveBufferErrors();
    Outcome sent, received;
    {
        std::jthread a([&] { sent = sendAll(sender, t.bytes); });
        std::jthread b([&] { received = receiveAll(receiver); });
    }
    const std::uint64_t lostAtTheCarrier = udpReceiveBufferErrors() - rcvbufErrors;
    EXPECT_EQ(sent.error, "");
    EXPECT_EQ(received.error, "");
    EXPECT_EQ(received.bytes, t.bytes);
    EXPECT_TRUE(sent.digest == received.digest) << "SHA-256 of what was sent and of what arrived differ";
    const auto retransmits = retransmitsOf(sender);
    ::close(client);
    ::close(server);
    ::close(listener);
    stopAndExpectNothingLeft();

    ASSERT_TRUE(lab->tunnelext().waitFor("Raw stats on disconnect:", 10s)) << lab->logs();
    const std::string log = lab->tunnelext().log();
    const auto overflow = lastStat(log, "TCP_OVERFLOW");
    const auto read = lastStat(log, "TUN_PACKETS_IN");
    ASSERT_TRUE(overflow && read) << log;
    ASSERT_TRUE(retransmits && retransmits->segmentSize > 0);
    const std::uint64_t segments = t.bytes / retransmits->segmentSize;
    std::cout << "[ figures  ] " << t.name << ": " << *read << " packets read from the device, TCP_OVERFLOW " << *overflow
              << ", sender retransmitted " << retransmits->retransmitted << " of ~" << segments << " segments ("
              << 100.0 * static_cast<double>(retransmits->retransmitted) / static_cast<double>(segments)
              << " %), client UDP receive-buffer errors " << lostAtTheCarrier << std::endl;
    EXPECT_EQ(*overflow, 0u);
    EXPECT_EQ(lostAtTheCarrier, 0u);
    if (std::string(t.proto) == "udp") {
        // The server's runs of datagrams reached the carrier socket whole, several to a message.
        const auto at = log.rfind("UDP link: ");
        ASSERT_NE(at, std::string::npos) << log;
        const std::string line = log.substr(at, log.find('\n', at) - at);
        std::istringstream words(line);
        std::string skip;
        std::uint64_t datagrams = 0, messages = 0;
        words >> skip >> skip >> datagrams >> skip >> skip >> skip >> messages;
        std::cout << "[ figures  ] " << t.name << ": " << line << std::endl;
        EXPECT_LT(messages * 2, datagrams) << line;
    }
    // Before the tunnel held its packets back: some 20 % at the default MSS and 60 % at 300 bytes.
    EXPECT_LT(retransmits->retransmitted * 100, segments) << "over 1 % of the segments sent again";
}

INSTANTIATE_TEST_SUITE_P(
    E2E, PacketPath,
    ::testing::Values(Transfer{"tcp_upload", "tcp", true, 64u << 20, 0},
                      Transfer{"tcp_upload_mss_300", "tcp", true, 16u << 20, 300},
                      Transfer{"udp_download_mss_300", "udp", false, 32u << 20, 300}),
    [](const ::testing::TestParamInfo<Transfer>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::e2e
