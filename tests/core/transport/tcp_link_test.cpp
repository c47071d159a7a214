// The stream link on a socket the test completes by hand: framing and reassembly, the send queue with
// partial writes and spare buffers, and every failure the link reports to its handler.

#include <gtest/gtest.h>

#include <asio/error.hpp>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/corvane/client/my_session_stats.hpp"
#include "core/corvane/foundation/numeric_cast.hpp"
#include "core/corvane/transport/packet_stream.hpp"
#include "core/corvane/transport/tcp_link.hpp"
#include "tests/core/transport/transport_test_util.hpp"
#include "tests/support/expect_what.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/transport_fakes.hpp"

namespace corvane {
namespace {

using test::FakeStreamSocket;
using test::RecordingLinkHandler;
using test::framed;
using Link = TCPTransport::TCPLink<FakeStreamSocket, RecordingLinkHandler, false>;
using test::Stats;

// Receive layout: headroom 16, payload 2048, tailroom 16, aligned to 16.
FrameContext receive_context(std::uint32_t flags = 0)
{
    // Without flags the payload size is a hard limit for incoming packets; BadLengthsEndTheLink
    // passes MAY_GROW to lift it.
    return FrameContext(16, 2048, 16, 0, 16, flags);
}

// Owns a started link together with the socket, handler and counters it works on. Members are
// destroyed in reverse order, so the link pointer, declared last, goes before the objects the link
// refers to.
struct LinkFixture {
    FakeStreamSocket socket;
    RecordingLinkHandler handler;
    Stats::Ptr stats{new Stats()};
    Link::Ptr link;

    explicit LinkFixture(const FrameContext& fc = receive_context())
    {
        link.reset(new Link(&handler, socket, 8, fc, stats));
        // Queues the first receive, so a test can look at the receive buffer or deliver bytes
        // right after construction.
        link->start();
    }
    // Stops first, so that nothing more is queued, then drops the outstanding completions.
    // Otherwise their references would keep the link alive beyond its handler.
    ~LinkFixture()
    {
        link->stop();
        socket.abandon();  // the completions hold the link
    }

    std::uint64_t stat(SessionStats::Stats s) const { return stats->get_stat(s); }
    std::uint64_t errors(Error::Type t) const { return stats->get_error_count(t); }
    // Sends a copy of the text. The default headroom of 8 leaves room for the two-byte length in
    // front of the packet. The result is false once the link is halted.
    bool send(const std::string& packet, std::size_t headroom = 8)
    {
        BufferAllocated b(headroom + packet.size() + 8);
        b.init_headroom(headroom);
        b.write(reinterpret_cast<const unsigned char*>(packet.data()), packet.size());
        return link->send(b);
    }
};

TEST(TcpLink, ReassemblesPacketsHoweverTheStreamIsCut)
{
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        std::vector<std::string> packets;
    };
    // A frame is a two-byte length, high byte first, followed by the packet: "ABC" takes 5 bytes,
    // and 300 bytes of 'q' take 302 with the prefix 0x012c. The long packet is cut into 2, 100, 1
    // and 199 bytes, so its first read holds the prefix and no payload.
    const std::string abc = framed("ABC"), z = framed("Z"), big = framed(std::string(300, 'q'));
    const std::vector<Case> cases = {
        {"one whole packet", {abc}, {"ABC"}},
        {"three in one read", {abc + z + abc}, {"ABC", "Z", "ABC"}},
        {"prefix split 1 + rest", {abc.substr(0, 1), abc.substr(1)}, {"ABC"}},
        {"prefix split, then two packets", {abc.substr(0, 1), abc.substr(1) + z.substr(0, 1), z.substr(1)},
         {"ABC", "Z"}},
        {"packet over several reads", {big.substr(0, 2), big.substr(2, 100), big.substr(102, 1), big.substr(103)},
         {std::string(300, 'q')}},
        {"packet tail and next whole packet", {abc.substr(0, 3), abc.substr(3) + abc}, {"ABC", "ABC"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinkFixture f;
        for (const std::string& r : c.reads)
            f.socket.receive(r);
        EXPECT_EQ(f.handler.packets, c.packets);
        EXPECT_TRUE(f.handler.calls.empty());
        // After each read the link has to queue another receive, including when a packet is still
        // incomplete.
        EXPECT_TRUE(f.socket.receive_pending());
        // Counted once per read, not per packet.
        EXPECT_EQ(f.stat(SessionStats::PACKETS_IN), c.reads.size());
    }
}

TEST(TcpLink, RandomCutsOfARandomStreamGiveThePacketsBack)
{
    // The fixed seed gives the same packets and cuts on every run, so a failure can be repeated.
    std::mt19937 rng(23);
    std::vector<std::string> sent;
    std::string stream;
    for (int i = 0; i < 200; ++i) {
        // Lengths run from 1 to 2048: zero would end the link, and 2048 is the largest payload the
        // context admits.
        std::string p(1 + rng() % 2048, '\0');
        for (char& ch : p)
            ch = static_cast<char>(rng());
        sent.push_back(p);
        stream += framed(p);
    }
    LinkFixture f;
    for (std::size_t at = 0; at < stream.size();) {
        // A read can bring no more than the buffer the link offered, nor more than is left of the
        // stream. Cuts may fall anywhere, even inside a length prefix.
        const std::size_t n = std::min({std::size_t{1 + rng() % 3000}, stream.size() - at,
                                        f.socket.receive_buffer().size()});
        f.socket.receive(std::string_view(stream).substr(at, n));
        at += n;
    }
    EXPECT_EQ(f.handler.packets, sent);
    // The byte count includes the length prefixes, since it is compared with the whole stream.
    EXPECT_EQ(f.stat(SessionStats::BYTES_IN), stream.size());
}

TEST(TcpLink, OneWholePacketIsHandedOverInTheReadsOwnStorage)
{
    LinkFixture f;
    // Taken before the read is delivered, because by the time receive() returns the link has
    // queued the next one, possibly with other storage.
    const auto* into = static_cast<const unsigned char*>(f.socket.receive_buffer().data());
    f.socket.receive(framed("hello"));
    ASSERT_EQ(f.handler.data.size(), 1u);
    EXPECT_EQ(f.handler.data[0], into + 2);  // no copy: the packet is where the read put it

    // Three in one read are copied out, and the read's storage stays the read's.
    const auto* next = static_cast<const unsigned char*>(f.socket.receive_buffer().data());
    f.socket.receive(framed("a") + framed("b") + framed("c"));
    ASSERT_EQ(f.handler.data.size(), 4u);
    // The first of the three packets would start here if it were handed over in place.
    EXPECT_NE(f.handler.data[1], next + 2);
}

TEST(TcpLink, BadLengthsEndTheLink)
{
    struct Case {
        const char* name;
        std::uint32_t flags;
        std::string read;
        bool fails;
    };
    // The reads stop at 1000 bytes, so the length prefix alone must decide, before the packet is
    // complete. 2048 is accepted and 2049 refused, unless the context may grow. Zero is refused as
    // well.
    const std::vector<Case> cases = {
        {"zero length", 0, std::string("\0\0", 2), true},
        {"payload + 1", 0, framed(std::string(2049, 'x')).substr(0, 1000), true},
        {"payload + 1 in a context that may grow", BufAllocFlags::MAY_GROW,
         framed(std::string(2049, 'x')).substr(0, 1000), false},
        {"exactly the payload", 0, framed(std::string(2048, 'x')).substr(0, 1000), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        LinkFixture f(receive_context(c.flags));
        f.socket.receive(c.read);
        if (c.fails) {
            EXPECT_EQ(log.text(), "TLS-TCP packet extract error: embedded_packet_size_error\n");
            EXPECT_EQ(f.errors(Error::TCP_SIZE_ERROR), 1u);
            EXPECT_EQ(f.handler.calls, std::vector<std::string>{"link_error(TCP_SIZE_ERROR)"});
            EXPECT_TRUE(f.link->halted());
            // A failed link queues no further receive.
            EXPECT_FALSE(f.socket.receive_pending());
        } else {
            // The accepted lengths leave an incomplete packet, so nothing is reported and the link
            // waits for more.
            EXPECT_TRUE(f.handler.calls.empty());
            EXPECT_TRUE(f.socket.receive_pending());
        }
    }
}

TEST(TcpLink, EndOfStreamAndReceiveErrorsReachTheHandlerOnce)
{
    {
        test::LogCapture log;
        LinkFixture f;
        f.socket.fail_receive(asio::error::eof);
        EXPECT_EQ(log.text(), "TCP recv EOF\n");
        // An orderly end has a callback of its own and is not passed on as a link error.
        EXPECT_EQ(f.handler.calls, std::vector<std::string>{"link_eof"});
        EXPECT_FALSE(f.socket.receive_pending());
    }
    {
        test::LogCapture log;
        LinkFixture f;
        f.socket.fail_receive(asio::error::connection_reset);
        EXPECT_EQ(log.text(), "TCP recv error: " + asio::error_code(asio::error::connection_reset).message() + "\n");
        EXPECT_EQ(f.errors(Error::NETWORK_RECV_ERROR), 1u);
        // The single entry shows that the failure is counted, logged and reported once. The send
        // that follows is refused without a second report.
        EXPECT_EQ(f.handler.calls, std::vector<std::string>{"link_error(NETWORK_RECV_ERROR)"});
        EXPECT_FALSE(f.send("x"));
        EXPECT_TRUE(f.link->halted());
    }
}

TEST(TcpLink, HandlerDecidesAboutTheNextReceiveAfterTheWholeRead)
{
    LinkFixture f;
    // The answer given for the first packet does not hold back the second and third, which have
    // already been read. It only keeps the next receive from being queued.
    f.handler.requeue = false;
    f.socket.receive(framed("1") + framed("2") + framed("3"));
    EXPECT_EQ(f.handler.packets, (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_FALSE(f.socket.receive_pending());
    EXPECT_FALSE(f.link->halted());  // the link stays open
}

TEST(TcpLink, AHandlerThatStopsTheLinkGetsNoFurtherPacket)
{
    LinkFixture f;
    // Stops the link from inside the callback, while two more packets of the same read are
    // waiting. They are dropped, and as the stop was asked for, neither an error nor an end of
    // stream is reported.
    f.handler.on_packet = [&](BufferAllocated&) { f.link->stop(); };
    f.socket.receive(framed("1") + framed("2") + framed("3"));
    EXPECT_EQ(f.handler.packets, std::vector<std::string>{"1"});
    EXPECT_FALSE(f.socket.receive_pending());
    EXPECT_TRUE(f.handler.calls.empty());
}

// What queues behind a write in flight goes out in the next write, gathered, from wherever a partial
// write stopped; each packet counts once for every write that carried a part of it.
TEST(TcpLink, SendFramesQueuesAndGathersAfterPartialWrites)
{
    LinkFixture f;
    ASSERT_TRUE(f.send("ABC"));
    ASSERT_TRUE(f.send("DEFGH"));
    ASSERT_TRUE(f.send("IJ"));
    EXPECT_EQ(f.link->send_queue_size(), 3u);
    // With no write in flight the first packet goes out at once, and alone; the other two wait
    // behind it.
    ASSERT_EQ(f.socket.writes, std::vector<std::string>{std::string("\x00\x03" "ABC", 5)});

    f.socket.complete_send(2);  // the first packet's rest and the two behind it go next, together
    ASSERT_EQ(f.socket.writes.back(), std::string("ABC" "\x00\x05" "DEFGH" "\x00\x02" "IJ", 14));
    EXPECT_EQ(f.socket.pieces.back(), 3u);
    // Of the 14 bytes offered 7 are taken: the first packet's remaining 3, then the second's
    // prefix and "DE". The first packet leaves the queue, and the next write starts in the middle
    // of the second.
    f.socket.complete_send(3 + 4);  // the first packet and "\x00\x05DE"
    EXPECT_TRUE(f.handler.calls.empty());
    EXPECT_EQ(f.link->send_queue_size(), 2u);
    ASSERT_EQ(f.socket.writes.back(), std::string("FGH" "\x00\x02" "IJ", 7));
    EXPECT_EQ(f.socket.pieces.back(), 2u);
    f.socket.complete_send();
    EXPECT_EQ(f.socket.writes.size(), 3u);
    // The writes took 2, 7 and 7 bytes, 16 in all. The first carried part of one packet, the
    // second parts of packets one and two, the third parts of two and three.
    EXPECT_EQ(f.stat(SessionStats::PACKETS_OUT), 1u + 2u + 2u);
    EXPECT_EQ(f.stat(SessionStats::BYTES_OUT), 16u);
    // Reported once, when the queue becomes empty, and not after the partial writes.
    EXPECT_EQ(f.handler.calls, std::vector<std::string>{"link_send_queue_drained"});
    EXPECT_TRUE(f.link->send_queue_empty());
    // The storage of all three sent packets is kept for reuse.
    EXPECT_EQ(f.link->spare_buffer_count(), 3u);
}

TEST(TcpLink, SendHandsTheCallerASpareStorage)
{
    LinkFixture f;
    ASSERT_TRUE(f.send("first"));
    // Only a finished packet's storage becomes a spare, so the first send has to complete before
    // the second starts.
    f.socket.complete_send();
    BufferAllocated b(64);
    b.init_headroom(8);
    b.write(reinterpret_cast<const unsigned char*>("second"), 6);
    const unsigned char* own = b.c_data_raw();
    ASSERT_TRUE(f.link->send(b));
    // send() takes the caller's storage and leaves an empty buffer with the spare one in its
    // place, so the caller can fill it again without allocating.
    EXPECT_NE(b.c_data_raw(), own);  // the spare's storage, the first packet's
    EXPECT_NE(b.capacity(), 0u);
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(f.socket.writes.back(), std::string("\x00\x06" "second", 8));
}

TEST(TcpLink, PacketSizeLimitsAndPrefixRoom)
{
    LinkFixture f;
    // 65535 is the largest length a two-byte prefix can hold. The receive payload of 2048 does not
    // limit what is sent.
    EXPECT_TRUE(f.send(std::string(65535, 'x')));
    EXPECT_EQ(f.socket.writes.back().substr(0, 2), "\xff\xff");

    BufferAllocated too_big(70000);
    too_big.init_headroom(8);
    // Only the size matters, as the length is rejected before anything is queued; the contents are
    // never written.
    too_big.set_size(65536);
    EXPECT_THROW(f.link->send(too_big), numeric_out_of_range);
    EXPECT_EQ(too_big.size(), 65536u);  // the caller keeps its packet
    EXPECT_EQ(f.link->send_queue_size(), 1u);

    // No headroom: moved when the capacity allows size + 2, else buffer_headroom.
    BufferAllocated tight(4);
    tight.write(reinterpret_cast<const unsigned char*>("ABC"), 3);
    EXPECT_THROW(f.link->send(tight), BufferException);
    BufferAllocated room(5);
    room.write(reinterpret_cast<const unsigned char*>("ABC"), 3);
    EXPECT_TRUE(f.link->send(room));
    // Finishes the 65535-byte packet still in flight, which lets the queued "ABC" go out.
    f.socket.complete_send();
    EXPECT_EQ(f.socket.writes.back(), std::string("\x00\x03" "ABC", 5));
}

TEST(TcpLink, SendFailuresEndTheLink)
{
    {
        test::LogCapture log;
        LinkFixture f;
        ASSERT_TRUE(f.send("ABC"));
        ASSERT_TRUE(f.send("DEF"));
        f.socket.fail_send(asio::error::broken_pipe);
        EXPECT_EQ(log.text(), "TLS-TCP send error: " + asio::error_code(asio::error::broken_pipe).message() + "\n");
        EXPECT_EQ(f.errors(Error::NETWORK_SEND_ERROR), 1u);
        EXPECT_EQ(f.handler.calls, std::vector<std::string>{"link_error(NETWORK_SEND_ERROR)"});
        EXPECT_FALSE(f.socket.send_pending());  // the second packet is not written
        // The link is halted by the failure, so a new packet is refused rather than queued.
        EXPECT_FALSE(f.send("GHI"));
    }
    {
        LinkFixture f;
        ASSERT_TRUE(f.send("ABC"));
        // The frame had 5 bytes. A completion claiming 6 is counted as TCP_OVERFLOW, while the
        // handler is told TCP_INTERNAL_ERROR.
        f.socket.complete_send(6);  // more than was queued
        EXPECT_EQ(f.errors(Error::TCP_OVERFLOW), 1u);
        EXPECT_EQ(f.handler.calls, std::vector<std::string>{"link_error(TCP_INTERNAL_ERROR)"});
        EXPECT_TRUE(f.link->halted());
    }
}

TEST(TcpLink, CompletionsAfterStopTouchNothing)
{
    LinkFixture f;
    ASSERT_TRUE(f.send("ABC"));
    f.link->stop();
    EXPECT_FALSE(f.send("DEF"));
    // Both operations were started before the stop and complete after it. The link must neither
    // count the bytes, pass on the packet nor queue another receive.
    f.socket.complete_send();
    f.socket.receive(framed("late"));
    EXPECT_TRUE(f.handler.packets.empty());
    EXPECT_TRUE(f.handler.calls.empty());
    EXPECT_EQ(f.stat(SessionStats::BYTES_OUT), 0u);
    EXPECT_FALSE(f.socket.receive_pending());
}

TEST(TcpLink, UnframedModePassesBytesAsTheyAre)
{
    LinkFixture f;
    // Set while the first receive is already pending; the mode still applies to that read.
    f.link->set_unframed(true);
    ASSERT_TRUE(f.send("CONNECT"));
    EXPECT_EQ(f.socket.writes.back(), "CONNECT");
    f.socket.receive("HTTP/1.1 200");
    // Without framing whatever one read brings is handed over as one packet, and these reads are
    // left out of the incoming counters.
    EXPECT_EQ(f.handler.packets, std::vector<std::string>{"HTTP/1.1 200"});
    EXPECT_EQ(f.stat(SessionStats::BYTES_IN), 0u);
    EXPECT_EQ(f.stat(SessionStats::PACKETS_IN), 0u);
}

TEST(TcpLink, AlignAdjustCountsTheLengthPrefix)
{
    LinkFixture f;
    f.link->set_align_adjust(5);
    // 5 plus the two-byte prefix. Without framing there is no prefix to add, so the same
    // adjustment gives 5 below.
    EXPECT_EQ(f.link->frame_context().align_offset(), 7u);
    f.link->set_unframed(true);
    f.link->set_align_adjust(5);
    EXPECT_EQ(f.link->frame_context().align_offset(), 5u);

    // The next receive is laid out for it: the packet after the prefix starts aligned past the adjustment.
    LinkFixture g;
    g.link->set_align_adjust(5);
    // The receive queued by start() was laid out before the adjustment was set, so it has to be
    // used up first.
    g.socket.receive("x");  // a first byte; the next receive is prepared afresh
    const auto at = reinterpret_cast<std::uintptr_t>(g.socket.receive_buffer().data());
    // The buffer therefore starts 9 bytes past a multiple of 16: 2 for the prefix and 5 for the
    // adjustment reach the next boundary.
    EXPECT_EQ((at + 7) % 16, 0u);
}

TEST(PacketStream, TakeBeforeCompleteThrows)
{
    PacketStream<std::uint16_t> s;
    BufferAllocated pkt;
    // An empty stream has no packet to give, so taking one throws instead of returning an empty
    // buffer.
    test::expect_what<PacketStream<std::uint16_t>::packet_not_fully_formed>([&] { s.take(pkt); },
                                                                             "packet_not_fully_formed");
    BufferAllocated half(64);
    half.init_headroom(16);
    // The prefix announces 4 bytes and only 2 follow: the length is known, but the packet is still
    // not complete.
    half.write(reinterpret_cast<const unsigned char*>("\x00\x04" "ab"), 4);
    s.append(half, receive_context());
    EXPECT_FALSE(s.complete());
    EXPECT_THROW(s.take(pkt), PacketStream<std::uint16_t>::packet_not_fully_formed);
}

}  // namespace
}  // namespace corvane
