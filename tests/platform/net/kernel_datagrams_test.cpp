// The netlink read loop on a real rtnetlink socket, the kernel answering link lookups: each way a run
// of reads can go (an answer, none waiting, an answer cut by a small buffer, answers the socket had no
// room for, a bound on the reads) handed on as what it is.
#include "platform/net/kernel_datagrams.hpp"
#include "platform/net/netlink_request.hpp"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

namespace platform::net {
namespace {

// Asks the kernel `count` times for the loopback device (index 1 in every network namespace); each
// answer is queued before the send returns.
void askForLoopback(int fd, int count)
{
    ifinfomsg loopback{};
    loopback.ifi_index = 1;
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(sendToKernel(fd, netlinkRequest(RTM_GETLINK, 0, loopback, {}, static_cast<std::uint32_t>(i + 1))), 0);
}

TEST(KernelDatagrams, EachReadIsHandedOnAsWhatItIs)
{
    const struct {
        const char* name;
        int asked;               // link lookups answered before the run
        int receiveBuffer;       // SO_RCVBUF, -1 for the default (0 takes the kernel's least)
        std::size_t buffer;      // the reader's
        bool whole;              // readWholeKernelDatagrams
        std::size_t most;
        const char* seen;        // what the visitor was handed, one letter each: data, truncated, overrun
        ReadsEnd end;
    } cases[] = {
        {"none waits", 0, -1, 8192, false, SIZE_MAX, "", ReadsEnd::drained},
        {"an answer", 1, -1, 8192, false, SIZE_MAX, "d", ReadsEnd::drained},
        {"an answer cut by the buffer, and gone", 1, -1, 16, false, SIZE_MAX, "t", ReadsEnd::drained},
        {"an answer read whole, the buffer grown", 1, -1, 16, true, SIZE_MAX, "d", ReadsEnd::drained},
        {"answers the socket had no room for, then those it kept", 64, 0, 8192, false, SIZE_MAX, "od+", ReadsEnd::drained},
        {"no more than the bound, the rest left queued", 3, -1, 8192, false, 2, "dd", ReadsEnd::most},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        ASSERT_GE(fd, 0);
        if (c.receiveBuffer >= 0)
            ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &c.receiveBuffer, sizeof c.receiveBuffer), 0);
        ASSERT_NO_FATAL_FAILURE(askForLoopback(fd, c.asked));

        std::vector<std::uint8_t> buffer(c.buffer);
        std::string seen;
        const auto visit = [&](const Datagram& datagram) {
            nlmsghdr header{};
            switch (datagram.outcome) {
            case DatagramOutcome::data:
                seen += 'd';
                // The kernel's answer, whole.
                EXPECT_EQ(datagram.bytes.size(), datagram.size);
                EXPECT_GE(datagram.size, sizeof header);
                std::memcpy(&header, datagram.bytes.data(), std::min(sizeof header, datagram.bytes.size()));
                EXPECT_EQ(header.nlmsg_type, RTM_NEWLINK);
                EXPECT_EQ(header.nlmsg_len, datagram.size);
                break;
            case DatagramOutcome::truncated:
                seen += 't';
                EXPECT_EQ(datagram.bytes.size(), c.buffer);
                EXPECT_GT(datagram.size, c.buffer);
                break;
            case DatagramOutcome::overrun:
                seen += 'o';
                break;
            case DatagramOutcome::foreign:
            case DatagramOutcome::wouldBlock:
            case DatagramOutcome::failed:
                ADD_FAILURE() << "handed on: " << static_cast<int>(datagram.outcome);
                break;
            }
            return true;
        };
        const ReadsOutcome outcome = c.whole ? readWholeKernelDatagrams(fd, buffer, {.most = c.most}, visit)
                                             : readKernelDatagrams(fd, buffer, {.most = c.most}, visit);
        EXPECT_TRUE(std::regex_match(seen, std::regex(c.seen))) << seen;
        EXPECT_EQ(outcome.end, c.end);
        if (c.whole)
            EXPECT_GT(buffer.size(), c.buffer);
        // What the run left queued is read by the next.
        int after = 0;
        readKernelDatagrams(fd, buffer, {}, [&](const Datagram&) {
            ++after;
            return true;
        });
        EXPECT_EQ(after, c.end == ReadsEnd::most ? 1 : 0);
        ::close(fd);
    }
}

}  // namespace
}  // namespace platform::net
