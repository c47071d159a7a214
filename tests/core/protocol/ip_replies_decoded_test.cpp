// What the client writes into IP packets, checked by outside decoders: tshark reads the ICMP replies and
// the clamped SYNs from a pcap with checksum validation on; and where the test can make a network
// namespace with a TUN device, the kernel takes an ICMPv4 reply written to the device and remembers the
// path MTU it announces.

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/corvane/protocol/mssfix.hpp"
#include "core/corvane/protocol/ptb.hpp"
#include "tests/core/protocol/ip_packet_fixture.hpp"
#include "tests/support/peer_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane {
namespace {

using namespace test;

Packet processed(const Packet& p, bool (*generate)(BufferAllocated&, std::uint16_t), std::uint16_t mtu)
{
    BufferAllocated buf(p.size() + 256);
    buf.init_headroom(128);
    buf.write(p.data(), p.size());
    EXPECT_TRUE(generate(buf, mtu));
    return Packet(buf.c_data(), buf.c_data() + buf.size());
}

Packet clamped(const Packet& p, std::uint16_t mss)
{
    BufferAllocated buf(p.size() + 256);
    buf.init_headroom(128);
    buf.write(p.data(), p.size());
    MSSFix::mssfix(buf, mss);
    return Packet(buf.c_data(), buf.c_data() + buf.size());
}

TEST(IpRepliesDecoded, TsharkValidatesEveryChecksum)
{
    V4 v4;
    V6 v6;
    const Packet odd_options = {1, 3, 3, 7};  // the MSS value lands at an odd offset
    const std::vector<Packet> packets = {
        processed(with_tcp_checksum(ipv4(v4, tcp_segment(0x10, {}))), Ptb::generate_icmp4_ptb, 1380),
        processed(with_tcp_checksum(ipv6(v6, tcp_segment(0x10, Packet(1400, 1)))), Ptb::generate_icmp6_ptb, 1280),
        clamped(with_tcp_checksum(ipv4(v4, tcp_segment(0x02, mss_option(1460)))), 1400),
        clamped(with_tcp_checksum(ipv4(v4, tcp_segment(0x02, [&] {
                    Packet o = odd_options;
                    const Packet m = mss_option(1460);
                    o.insert(o.end(), m.begin(), m.end());
                    return o;
                }()))), 1357),
        clamped(with_tcp_checksum(ipv6(v6, tcp_segment(0x02, mss_option(1440)))), 1400),
    };
    TempDir dir;
    const auto pcap = dir.path() / "replies.pcap";
    write_pcap(pcap, packets);

    const std::string out = run_tool({"tshark", "-n", "-r", pcap.string(), "-o", "ip.check_checksum:TRUE", "-o",
                                      "tcp.check_checksum:TRUE", "-T", "fields", "-E", "occurrence=f", "-E",
                                      "separator=,", "-e", "ip.checksum.status", "-e", "icmp.checksum.status",
                                      "-e", "icmp.type", "-e", "icmp.code", "-e", "icmp.mtu", "-e",
                                      "icmpv6.checksum.status", "-e", "icmpv6.type", "-e", "icmpv6.code", "-e",
                                      "icmpv6.mtu", "-e", "tcp.checksum.status", "-e", "tcp.options.mss_val"});
    // Checksum status 1 is tshark's "Good".
    const std::vector<std::string> expected = {
        "1,1,3,4,1380,,,,,,",
        ",,,,,1,2,0,1280,,",
        "1,,,,,,,,,1,1400",
        "1,,,,,,,,,1,1357",
        ",,,,,,,,,1,1380",
    };
    std::istringstream lines(out);
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);)
        got.push_back(line);
    EXPECT_EQ(got, expected) << out;
}

// Opens a TUN device named `name` in the calling thread's network namespace; -1 when it cannot.
int open_tun(const char* name)
{
    const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(IpRepliesDecoded, KernelTakesTheIcmp4ReplyAndLowersThePathMtu)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a network namespace with a TUN device";
    // The namespace belongs to this thread alone (unshare changes only the calling thread), so the rest
    // of the test program keeps the machine's network; the tools it starts inherit the namespace.
    std::string skip;
    std::thread([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            skip = "cannot make a network namespace here";
            return;
        }
        const int tun = open_tun("crvn0");
        if (tun < 0) {
            skip = "cannot make a TUN device here";
            return;
        }
        run_tool({"ip", "link", "set", "crvn0", "up", "mtu", "1500"});
        run_tool({"ip", "addr", "add", "10.77.0.1/24", "dev", "crvn0"});
        EXPECT_EQ(run_tool({"ip", "route", "get", "10.77.0.2"}).find("mtu"), std::string::npos);

        // An echo reply this host sent that was too big for the path: the kernel keeps the path MTU
        // for such an error without needing a socket of its own.
        V4 v;
        v.protocol = 1;
        const unsigned char local[4] = {10, 77, 0, 1}, remote[4] = {10, 77, 0, 2};
        std::copy(local, local + 4, v.src);
        std::copy(remote, remote + 4, v.dst);
        Packet echo_reply(1380, 0x55);
        echo_reply[0] = 0;  // type 0, code 0
        echo_reply[1] = 0;
        put16(echo_reply, 2, 0);
        put16(echo_reply, 2, IPChecksum::checksum(echo_reply.data(), echo_reply.size()));
        const Packet reply = processed(ipv4(v, echo_reply), Ptb::generate_icmp4_ptb, 1300);
        ASSERT_EQ(write(tun, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));

        const std::string route = run_tool({"ip", "route", "get", "10.77.0.2"});
        EXPECT_NE(route.find("mtu 1300"), std::string::npos) << route;
        close(tun);
    }).join();
    if (!skip.empty())
        GTEST_SKIP() << skip;
}

}  // namespace
}  // namespace corvane
