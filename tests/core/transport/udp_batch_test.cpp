// The datagram send batch over scripted system calls: what each sendmmsg carries (segmented runs of one
// size, the rest alone), and that every datagram leaves once, in order, however the kernel answers:
// partial sends, a full socket, refused segmentation, a refused datagram.

#include <gtest/gtest.h>

#include <netinet/udp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "core/corvane/client/my_session_stats.hpp"
#include "core/corvane/transport/udp_batch.hpp"
#include "tests/support/log_capture.hpp"

namespace corvane::UDPTransport {
namespace {

// One answer of the scripted sendmmsg: take at most `take` messages, or fail with `error` when the
// first message is segmented (or always, with `any`).
struct Answer {
    int take = 64;
    int error = 0;
    bool any = false;
};

// Records every message the kernel would have sent: its datagrams, cut as the kernel cuts a segmented
// message. Answers from a script, then takes everything.
class ScriptedCalls : public DatagramCalls {
public:
    struct Message {
        std::vector<std::string> datagrams;
        bool segmented = false;
    };

    std::deque<Answer> script;
    std::vector<Message> sent;
    int calls = 0;
    int waits = 0;
    bool writable = true;

    int sendmmsg(int, mmsghdr* msgs, unsigned int count) override
    {
        ++calls;
        Answer a;
        if (!script.empty()) {
            a = script.front();
            script.pop_front();
        }
        if (a.error != 0 && (a.any || segment_of(msgs[0].msg_hdr) != 0)) {
            errno = a.error;
            return -1;
        }
        const unsigned int n = std::min<unsigned int>(count, static_cast<unsigned int>(a.take));
        for (unsigned int m = 0; m < n; ++m)
            msgs[m].msg_len = static_cast<unsigned int>(record(msgs[m].msg_hdr));
        return static_cast<int>(n);
    }
    bool wait_writable(int) override
    {
        ++waits;
        return writable;
    }

    // Every datagram sent, in order.
    std::vector<std::string> datagrams() const
    {
        std::vector<std::string> all;
        for (const Message& m : sent)
            all.insert(all.end(), m.datagrams.begin(), m.datagrams.end());
        return all;
    }

private:
    static std::uint16_t segment_of(const msghdr& h)
    {
        for (const cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), const_cast<cmsghdr*>(c))) {
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_SEGMENT) {
                std::uint16_t size;
                std::memcpy(&size, CMSG_DATA(c), sizeof size);
                return size;
            }
        }
        return 0;
    }
    std::size_t record(const msghdr& h)
    {
        std::string bytes;
        for (std::size_t i = 0; i < h.msg_iovlen; ++i)
            bytes.append(static_cast<const char*>(h.msg_iov[i].iov_base), h.msg_iov[i].iov_len);
        Message m;
        const std::uint16_t segment = segment_of(h);
        m.segmented = segment != 0;
        for (std::size_t at = 0; at < bytes.size() || (bytes.empty() && at == 0); at += segment ? segment : bytes.size() + 1) {
            m.datagrams.push_back(bytes.substr(at, segment ? segment : std::string::npos));
            if (!segment)
                break;
        }
        sent.push_back(std::move(m));
        return bytes.size();
    }
};

struct BatchFixture {
    ScriptedCalls calls;
    DatagramSendBatch batch{calls};
    ClientAPI::MySessionStats::Ptr stats{new ClientAPI::MySessionStats()};
    std::vector<std::string> queued;

    // Queues datagrams of these sizes, each with bytes of its own.
    void queue(const std::vector<std::size_t>& sizes)
    {
        for (std::size_t size : sizes) {
            std::string d(size, static_cast<char>('a' + queued.size() % 26));
            if (size > 0)
                d[0] = static_cast<char>(queued.size());
            queued.push_back(d);
            BufferAllocated buf(reinterpret_cast<const unsigned char*>(d.data()), d.size());
            batch.take(buf);
        }
    }
    std::size_t flush() { return batch.flush(3, *stats); }
    std::uint64_t stat(SessionStats::Stats s) const { return stats->get_stat(s); }
    std::uint64_t send_errors() const { return stats->get_error_count(Error::NETWORK_SEND_ERROR); }
};

TEST(UdpSendBatch, RunsOfOneSizeGoSegmentedAndEveryDatagramLeavesInOrder)
{
    BatchFixture f;
    f.queue({100, 100, 100, 40, 200, 200, 0, 300, 30, 30});
    EXPECT_EQ(f.flush(), 1u);
    EXPECT_EQ(f.calls.datagrams(), f.queued);
    // A shorter datagram may close a run; an empty one always goes alone.
    std::vector<std::pair<std::size_t, bool>> shape;
    for (const auto& m : f.calls.sent)
        shape.emplace_back(m.datagrams.size(), m.segmented);
    EXPECT_EQ(shape, (std::vector<std::pair<std::size_t, bool>>{{4, true}, {2, true}, {1, false}, {2, true}, {1, false}}));
    EXPECT_EQ(f.stat(SessionStats::PACKETS_OUT), 10u);
    EXPECT_EQ(f.stat(SessionStats::BYTES_OUT), 1100u);
    EXPECT_TRUE(f.batch.empty());
}

TEST(UdpSendBatch, PartialSendsAndAFullSocketLoseNothing)
{
    struct Case {
        const char* name;
        std::deque<Answer> script;
        int calls;
        int waits;
    };
    const Case cases[] = {
        {"one message per call", {{1}, {1}, {1}}, 3, 0},
        {"EAGAIN mid-batch", {{1}, {0, EAGAIN, true}, {64}}, 3, 1},
        {"interrupted", {{0, EINTR, true}}, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BatchFixture f;
        f.calls.script = c.script;
        f.queue({10, 20, 30});  // three sizes: three messages
        EXPECT_EQ(f.flush(), static_cast<std::size_t>(c.calls));
        EXPECT_EQ(f.calls.datagrams(), f.queued);
        EXPECT_EQ(f.calls.waits, c.waits);
        EXPECT_EQ(f.stat(SessionStats::PACKETS_OUT), 3u);
        EXPECT_EQ(f.send_errors(), 0u);
    }
}

TEST(UdpSendBatch, ASocketThatStaysFullCostsTheRestOfTheBatch)
{
    test::LogCapture log;
    BatchFixture f;
    f.calls.script = {{1}, {0, EAGAIN, true}};
    f.calls.writable = false;
    f.queue({10, 20, 30});
    f.flush();
    EXPECT_EQ(f.calls.datagrams(), std::vector<std::string>{f.queued[0]});
    EXPECT_EQ(f.stat(SessionStats::PACKETS_OUT), 1u);
    EXPECT_EQ(f.send_errors(), 2u);
    EXPECT_EQ(log.text(), "UDP send exception: send: " + std::error_code(EAGAIN, std::system_category()).message() + "\n");
    // The next batch starts afresh.
    f.calls.writable = true;
    f.queued.clear();
    f.queue({5});
    f.flush();
    EXPECT_EQ(f.calls.datagrams().back(), f.queued[0]);
}

TEST(UdpSendBatch, RefusedSegmentationFallsBackAndARefusedDatagramIsCounted)
{
    {
        SCOPED_TRACE("no segmentation on this path");
        BatchFixture f;
        f.calls.script = {{0, EIO}};
        f.queue({100, 100, 100});
        f.flush();
        EXPECT_FALSE(f.batch.segmenting());
        EXPECT_EQ(f.calls.datagrams(), f.queued);
        EXPECT_EQ(f.calls.sent.size(), 3u);
        EXPECT_EQ(f.send_errors(), 0u);
    }
    {
        SCOPED_TRACE("datagrams above the path's MTU");
        BatchFixture f;
        f.calls.script = {{0, EINVAL}};
        f.queue({1600, 1600, 500, 500});
        f.flush();
        EXPECT_EQ(f.calls.datagrams(), f.queued);
        ASSERT_EQ(f.calls.sent.size(), 3u);
        EXPECT_FALSE(f.calls.sent[0].segmented);
        EXPECT_TRUE(f.calls.sent[2].segmented);  // smaller ones still go together
        EXPECT_TRUE(f.batch.segmenting());
        EXPECT_EQ(f.send_errors(), 0u);
    }
    {
        SCOPED_TRACE("one datagram refused");
        test::LogCapture log;
        BatchFixture f;
        f.calls.script = {{0, EMSGSIZE, true}};
        f.queue({10, 20, 30});
        f.flush();
        EXPECT_EQ(f.calls.datagrams(), (std::vector<std::string>{f.queued[1], f.queued[2]}));
        EXPECT_EQ(f.send_errors(), 1u);
        EXPECT_EQ(f.stat(SessionStats::PACKETS_OUT), 2u);
        EXPECT_EQ(log.text(), "UDP send exception: send: " + std::error_code(EMSGSIZE, std::system_category()).message() + "\n");
    }
}

TEST(UdpSendBatch, TakingSwapsStorageAndCopyingKeepsTheCaller)
{
    ScriptedCalls calls;
    DatagramSendBatch batch(calls);
    ClientAPI::MySessionStats stats;
    BufferAllocated first(reinterpret_cast<const unsigned char*>("one"), 3);
    const unsigned char* storage = first.c_data_raw();
    batch.take(first);
    EXPECT_EQ(first.size(), 0u);
    EXPECT_NE(first.c_data_raw(), storage);
    const std::string control = "control";
    batch.copy(ConstBuffer(reinterpret_cast<const unsigned char*>(control.data()), control.size(), true));
    batch.flush(3, stats);
    EXPECT_EQ(calls.datagrams(), (std::vector<std::string>{"one", "control"}));
    // The next packet handed over gets the spent storage of the first.
    BufferAllocated second(reinterpret_cast<const unsigned char*>("two"), 3);
    batch.take(second);
    EXPECT_EQ(second.c_data_raw(), storage);
}

}  // namespace
}  // namespace corvane::UDPTransport
