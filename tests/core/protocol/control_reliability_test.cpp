// The reliable control channel: windows, acknowledgement lists, replay ids, and the reliable layer of a
// key context cutting TLS output into messages, resending them and acknowledging what it received.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/core/protocol/control_channel_fixture.hpp"
#include "tests/support/expect_what.hpp"

namespace corvane {
namespace {

using test::ControlEnd;
using test::ControlPair;
using test::Mode;

// The ids of an ACK part as they stand on the wire (count first).
std::vector<std::uint32_t> wire_ids(ConstBuffer buf)
{
    // The count byte sizes the vector and one 32-bit id is then read per element. The buffer is
    // taken by value, so the caller's own buffer does not move.
    std::vector<std::uint32_t> ids(buf.read_u8());
    for (auto& id : ids)
        id = buf.read_u32();
    return ids;
}

// A plain packet's fields: op, ACK ids, and the message id when one follows.
struct PlainPacket {
    // For an ACK_V1, which carries no message id, message_id stays 0 and payload stays empty. A
    // message_id of 0 therefore does not tell such a packet from message 0; op does.
    unsigned char op = 0;
    std::vector<std::uint32_t> acks;
    std::uint32_t message_id = 0;
    std::string payload;
};
// Reads the unwrapped layout of Mode::NONE: op, source session id, ACK count and ids, destination
// session id, message id, payload. With one ACK the message id starts at offset 1 + 8 + 1 + 4 + 8
// = 22. A wrapped packet has a replay id and a MAC in between and would be misread.
PlainPacket parse_plain(const std::string& wire)
{
    ConstBuffer b = const_buffer_from(wire);
    PlainPacket p;
    p.op = b.read_u8();
    // Skips the sender's 8-byte session id, which these tests compare elsewhere.
    b.advance(8);
    p.acks.resize(b.read_u8());
    for (auto& id : p.acks)
        id = b.read_u32();
    // The destination session id is there only when ids were acknowledged. Skipping it
    // unconditionally would swallow the message id of a packet without ACKs.
    if (!p.acks.empty())
        b.advance(8);
    // The op byte holds the key id beside the opcode, so the opcode has to be taken out before the
    // comparison.
    if (op_opcode(p.op) != ACK_V1) {
        p.message_id = b.read_u32();
        p.payload = b.to_string();
    }
    return p;
}

// The receive window covers eight ids from the head, here 5 to 12. The two result bits are
// independent: an id below the head is acknowledged without being stored, and one beyond the
// window gets neither.
TEST(ReliableRecv, StoresDropsAndHandsUpAroundTheWindow)
{
    using Recv = ReliableRecvTemplate<ProtoPacket>;
    Recv recv(5);  // head h = 5
    const auto pkt = [](const char* text) {
        return ProtoPacket(CONTROL_V1, BufferPtr(new BufferAllocatedRc(const_buffer_from(text))));
    };
    struct Case {
        std::uint32_t id;
        unsigned int result;
    };
    // The cases run in this order on one receiver. Id 13 must not be acknowledged, since the
    // sender would then forget a message that was not kept; id 4 must be, or the sender would go
    // on resending it.
    const Case cases[] = {
        {5 + 7, Recv::ACK_TO_SENDER | Recv::IN_WINDOW},  // the last id of the window
        {5 + 8, 0},                                      // just beyond: dropped, not acknowledged
        {4, Recv::ACK_TO_SENDER},                        // delivered already: acknowledged again
        {5 + 1, Recv::ACK_TO_SENDER | Recv::IN_WINDOW},
        {5 + 2, Recv::ACK_TO_SENDER | Recv::IN_WINDOW},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // The payload carries the id, so the order in which messages come out can be checked
        // below.
        EXPECT_EQ(recv.receive(pkt(("m" + std::to_string(c.id)).c_str()), c.id), c.result);
    }
    // h + 1 and h + 2 wait for h.
    EXPECT_FALSE(recv.ready());
    // The head arrives last and releases what waited behind it.
    EXPECT_EQ(recv.receive(pkt("m5"), 5), Recv::ACK_TO_SENDER | Recv::IN_WINDOW);
    std::vector<std::string> up;
    // advance() moves the head by one id. The loop ends at 8, which has not arrived, although 12
    // is already stored.
    while (recv.ready()) {
        up.push_back(recv.next_sequenced().packet.buffer().to_string());
        recv.advance();
    }
    EXPECT_EQ(up, (std::vector<std::string>{"m5", "m6", "m7"}));
    EXPECT_EQ(recv.head_id(), 8u);
}

// The send window holds six messages by default, so ids 0 to 5 fill it and a seventh send() would
// need id 6, outside the window. Callers have to ask ready() first, because send() throws instead
// of waiting.
TEST(MessageWindow, RefByIdOutsideTheWindowThrows)
{
    ReliableSendTemplate<ProtoPacket> send;
    for (int i = 0; i < 6; ++i)
        send.send(Time(), Time());
    EXPECT_FALSE(send.ready());
    EXPECT_EQ(test::what_of([&] { send.send(Time(), Time()); }), "message_window_ref_by_id");
}

// prepend() writes the pending ids and then fills the packet up with ids it has sent before: up to
// 4 ids in all for a CONTROL_V1, up to 8 for an ACK_V1. Each id goes in front of the one before,
// so the wire shows them in reverse: 1, 2, 3, 17 written becomes 17, 3, 2, 1.
TEST(AckList, WireOrderWithPendingAndReAcks)
{
    struct Case {
        const char* name;
        bool ack_v1;
        std::vector<std::uint32_t> wire;
    };
    // Re-ACK list 17, 16, ..., 10 (most recent first), then 1, 2, 3 pending.
    const Case cases[] = {
        {"CONTROL_V1: 3 pending, then the newest older re-ACK", false, {17, 3, 2, 1}},
        {"ACK_V1: 3 pending, then 5 older re-ACKs", true, {13, 14, 15, 16, 17, 3, 2, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AckList acks;
        BufferAllocated buf(256);
        // Eight ids fit one ACK_V1, so the first prepend() sends them all and turns them into the
        // re-ACK list.
        for (std::uint32_t id = 10; id <= 17; ++id)
            acks.push_back(id);
        // The ids are put in front of the buffer's content, so there must be headroom before each
        // prepend().
        buf.init_headroom(200);
        acks.prepend(buf, true);
        ASSERT_EQ(acks.reacks(), (std::vector<std::uint32_t>{17, 16, 15, 14, 13, 12, 11, 10}));
        for (std::uint32_t id = 1; id <= 3; ++id)
            acks.push_back(id);
        buf.init_headroom(200);
        acks.prepend(buf, c.ack_v1);
        EXPECT_EQ(wire_ids(buf), c.wire);
        // Pending ids come before the re-ACKs, so all three are out even where only four fit.
        EXPECT_TRUE(acks.pending_empty());
    }
}

TEST(AckList, ReAckMovesToTheFrontAndTheListKeepsEight)
{
    AckList acks;
    BufferAllocated buf(512);
    // Sends the given ids as one ACK_V1, which moves them from pending to the re-ACK list.
    const auto ack = [&](std::initializer_list<std::uint32_t> ids) {
        for (std::uint32_t id : ids)
            acks.push_back(id);
        buf.init_headroom(256);
        acks.prepend(buf, true);
    };
    ack({1, 2, 3});
    ack({2});  // acknowledged again: moves to the front, no second copy
    EXPECT_EQ(acks.reacks(), (std::vector<std::uint32_t>{2, 3, 1}));
    // The list was 2, 3, 1. Seven new ids go in front, which makes ten, and the two oldest, 3 and
    // 1, fall off the end.
    ack({4, 5, 6, 7, 8, 9, 10});
    EXPECT_EQ(acks.reacks(), (std::vector<std::uint32_t>{10, 9, 8, 7, 6, 5, 4, 2}));
    // With nothing pending a packet still repeats the re-ACKs it has room for.
    buf.init_headroom(256);
    acks.prepend(buf, false);
    EXPECT_EQ(wire_ids(buf), (std::vector<std::uint32_t>{7, 8, 9, 10}));
}

// Reading and acting are separate steps: read_ids() returns the complete list or throws, and ack()
// runs on its result. A list cut short therefore cannot acknowledge some of the messages before
// the error shows.
TEST(AckList, ReadChecksTheWholeListBeforeActing)
{
    ReliableSendTemplate<ProtoPacket> send;
    for (int i = 0; i < 3; ++i)
        send.send(Time(), Time()).packet = ProtoPacket(CONTROL_V1, BufferPtr(new BufferAllocatedRc(8)));
    // Count 3, but only two ids: nothing is read and the buffer does not move.
    const std::string cut = std::string("\x03\0\0\0\0\0\0\0\x01", 9);
    ConstBuffer buf = const_buffer_from(cut);
    EXPECT_THROW(AckList::read_ids(buf), BufferException);
    EXPECT_EQ(buf.size(), cut.size());

    const std::string two = std::string("\x02\0\0\0\0\0\0\0\x01", 9);
    buf = const_buffer_from(two);
    // Ids 0 and 1 leave the window and message 2 becomes its head.
    AckList::ack(send, AckList::read_ids(buf));
    EXPECT_TRUE(buf.empty());
    EXPECT_EQ(send.n_unacked(), 1u);
    EXPECT_EQ(send.head_id(), 2u);
}

// The steps share one receiver and depend on their order, since each committed id changes what the
// next step meets. A call with commit false gives the verdict without recording the id, which is
// why 4 succeeds twice.
TEST(PacketIDControl, ReceiveResults)
{
    using Error::Type;
    PacketIDControlReceiveType<8, 30> recv;
    SessionStats::Ptr stats(new ClientAPI::MySessionStats());
    recv.init("SSL-CC", 0, stats);
    const std::uint64_t t0 = 1'700'000'000;
    struct Step {
        const char* what;
        std::uint32_t id;
        std::uint64_t time;
        std::uint64_t now;
        bool commit;
        Type result;
    };
    // The time of a packet names the sender's run: an older one is refused whatever its id, a
    // newer one starts a fresh history. Within a run the highest id sets the reach: after 3000, id
    // 952 is 2048 below and too old. Id 2999 is only tested at t0, so its later refusal comes from
    // the 30 seconds and not from a replay.
    const Step steps[] = {
        {"first", 1, t0, t0, true, Error::SUCCESS},
        {"next", 2, t0, t0, true, Error::SUCCESS},
        {"tested only", 4, t0, t0, false, Error::SUCCESS},
        {"next", 3, t0, t0, true, Error::SUCCESS},
        {"replay", 2, t0, t0, true, Error::PKTID_REPLAY},
        {"not recorded by the test", 4, t0, t0, true, Error::SUCCESS},
        {"invalid", 0, t0, t0, true, Error::PKTID_INVALID},
        {"older run", 5, t0 - 1, t0, true, Error::PKTID_TIME_BACKTRACK},
        {"jump ahead", 3000, t0, t0, true, Error::SUCCESS},
        {"2048 below the highest", 3000 - 2048, t0, t0, true, Error::PKTID_BACKTRACK},
        {"inside the history", 2999, t0, t0, false, Error::SUCCESS},
        // 30 s without a packet: ids at or below the highest have expired (the expiry runs on every
        // call, also on one that only tests).
        {"after 30 s, below the highest", 2999, t0, t0 + 30, false, Error::PKTID_EXPIRE},
        {"above the highest", 3001, t0, t0 + 30, true, Error::SUCCESS},
        {"newer run, tested", 7, t0 + 40, t0 + 40, false, Error::SUCCESS},
        {"newer run starts afresh", 7, t0 + 40, t0 + 40, true, Error::SUCCESS},
        {"old run now behind", 3002, t0, t0 + 40, true, Error::PKTID_TIME_BACKTRACK},
        {"below in the new run", 6, t0 + 40, t0 + 40, true, Error::SUCCESS},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(recv.test_add(PacketIDControl{s.id, s.time}, s.now, s.commit), s.result);
    }
    EXPECT_EQ(recv.max_backtrack(), 2048u);
}

// init() has to come first: both reading an id and testing one throw before it.
TEST(PacketIDControl, UninitialisedReceiverThrows)
{
    PacketIDControlReceiveType<8, 30> recv;
    ConstBuffer buf = const_buffer_from("12345678");
    EXPECT_EQ(test::what_of([&] { recv.read_next(buf); }), "packet_id_not_initialized");
    EXPECT_EQ(test::what_of([&] { recv.test_add(PacketIDControl{1, 1}, 1, true); }), "packet_id_not_initialized");
}

// init() takes the last id used, so init(0) makes 1 the first id and init(0xFFFFFFFE) leaves one
// id in the run. The new run needs a later time, as the receiver would otherwise take its low ids
// for old ones.
TEST(PacketIDControl, SendRunsAndRollsOver)
{
    PacketIDControlSend send;
    send.init(0);
    PacketIDControl p = send.next(100);
    EXPECT_EQ(p.id, 1u);
    EXPECT_EQ(p.time, 100u);
    p = send.next(105);  // the run keeps its time
    EXPECT_EQ(p.id, 2u);
    EXPECT_EQ(p.time, 100u);
    send.init(0xFFFFFFFEu);
    EXPECT_EQ(send.next(200).id, 0xFFFFFFFFu);
    p = send.next(230);  // after 0xFFFFFFFF: a new run at id 1 with the current time
    EXPECT_EQ(p.id, 1u);
    EXPECT_EQ(p.time, 230u);
}

// The TLS bytes one message carries.
TEST(ReliableSend, PayloadLimitPerMode)
{
    // message_id and resend_wrapped_key go to payload_limit(); ctx8_payload is the payload size
    // set for the TLS-output frame context.
    struct Case {
        const char* name;
        Mode mode;
        const char* digest;
        std::uint32_t message_id;
        bool resend_wrapped_key;
        std::size_t ctx8_payload;
        std::size_t limit;
    };
    // The limit is the smaller of the frame payload and what the packet leaves over. SHA1's MAC
    // has 20 bytes instead of 32: 1280 - 38 - 20 - 8 = 1214. Plain packets have neither MAC nor
    // replay id: 1280 - 38 = 1242. The wrapped key costs 290 bytes in message 1 alone, leaving
    // 912.
    const Case cases[] = {
        {"tls-crypt: 1280 - 38 - 32 - 8", Mode::TLS_CRYPT, "SHA256", 1, false, 4096, 1202},
        {"tls-auth SHA1", Mode::TLS_AUTH, "SHA1", 1, false, 4096, 1214},
        {"plain", Mode::NONE, "SHA256", 1, false, 4096, 1242},
        {"smaller TLS-output payload", Mode::TLS_CRYPT, "SHA256", 1, false, 1000, 1000},
        {"wrapped key asked for again, message 1", Mode::TLS_CRYPT_V2, "SHA256", 1, true, 4096, 1202 - 290},
        {"wrapped key asked for again, message 2", Mode::TLS_CRYPT_V2, "SHA256", 2, true, 4096, 1202},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProtoConfig::Ptr config = test::control_config(c.mode, false, Protocol::UDPv4, c.digest);
        // A payload of 4096 is above every packet limit here and so has no effect; 1000 is below
        // and wins.
        config->frame->set_context(Frame::WRITE_SSL_CIPHERTEXT, FrameContext(128, c.ctx8_payload, 128, 0, 16, 0));
        ControlEnd end(config, false);
        EXPECT_EQ(end.prot.payload_limit(c.message_id, c.resend_wrapped_key), c.limit);
    }
}

// Follows 5400 bytes of TLS output through a window of six. flush() takes a buffer from the TLS
// session only while a slot is free, and a buffer cut halfway stays pending in the key context.
TEST(ReliableSend, CutsTlsOutputAndWaitsForRoomInTheWindow)
{
    ControlPair pair(Mode::TLS_CRYPT);
    ControlEnd& c = pair.client;
    c.key.start_tls();
    // One 3000-byte buffer: messages of 1202, 1202 and 596 bytes; the next buffer is never joined.
    c.ssl->queue_ciphertext(std::string(3000, 'a'));
    for (int i = 0; i < 4; ++i)
        c.ssl->queue_ciphertext(std::string(100, static_cast<char>('b' + i)));
    // Larger than one message, so it needs two slots.
    c.ssl->queue_ciphertext(std::string(2000, 'z'));
    c.key.flush();

    // Six in flight: the window is full and the rest waits in the TLS session.
    EXPECT_EQ(c.cb.sent.size(), 6u);
    EXPECT_EQ(c.key.send_window().n_unacked(), 6u);
    // Left are the last 100-byte buffer and the 2000-byte one.
    EXPECT_EQ(c.ssl->ciphertext_out.size(), 2u);
    std::vector<std::size_t> sizes;
    for (std::uint32_t id = 0; id < 6; ++id)
        sizes.push_back(c.key.send_window().find(id)->packet.buffer().size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1202, 1202, 596, 100, 100, 100}));
    EXPECT_EQ(c.key.next_retransmit(), c.now + Time::seconds(2));

    // One acknowledgement frees one slot: the next buffer goes; the 2000 bytes wait.
    c.key.send_window().ack(0);
    c.key.flush();
    EXPECT_EQ(c.cb.sent.size(), 7u);
    EXPECT_EQ(c.ssl->ciphertext_out.size(), 1u);
    // The next slot takes 1202 bytes of them and keeps the rest pending until room comes again.
    c.key.send_window().ack(1);
    c.key.flush();
    EXPECT_EQ(c.key.pending_ciphertext_size(), 2000u - 1202u);
    EXPECT_TRUE(c.ssl->ciphertext_out.empty());
    c.key.send_window().ack(2);
    c.key.flush();
    EXPECT_EQ(c.key.pending_ciphertext_size(), 0u);
    // Message 8 carries the remaining 798 bytes; message 7 took the first 1202.
    EXPECT_EQ(c.key.send_window().find(8)->packet.buffer().size(), 2000u - 1202u);
}

// Two separate conditions stop flush(): a nesting level above zero and an invalidated key context.
// The first is lifted before the second is tried, so each is seen on its own.
TEST(ReliableSend, FlushDoesNothingWhileNestedOrInvalid)
{
    ControlPair pair(Mode::NONE);
    ControlEnd& c = pair.client;
    c.key.queue_raw(HARD_RESET_CLIENT_V2);
    c.key.set_nesting(1);
    c.key.flush();
    EXPECT_TRUE(c.cb.sent.empty());
    c.key.set_nesting(0);
    c.key.invalidate(Error::KEV_NEGOTIATE_ERROR);
    c.key.flush();
    EXPECT_TRUE(c.cb.sent.empty());
    EXPECT_EQ(c.key.invalidation_reason(), Error::KEV_NEGOTIATE_ERROR);
    c.key.invalidate(Error::CC_ERROR);  // the first reason stays
    EXPECT_EQ(c.key.invalidation_reason(), Error::KEV_NEGOTIATE_ERROR);
    // The second call to invalidate() is not counted either.
    EXPECT_EQ(c.key.invalidations, 1);
    // An invalidated context asks for no further wake-up, although its reset was never sent.
    EXPECT_EQ(c.key.next_retransmit(), Time::infinite());
}

// A stream transport delivers by itself, so for TCP and TLS a due message is not sent again, yet
// its timer still advances. If it did not, next_retransmit() would stay in the past.
TEST(ReliableSend, RetransmitsOverDatagramsOnly)
{
    for (const Protocol::Type proto : {Protocol::UDPv4, Protocol::TCPv4, Protocol::TLSv6}) {
        SCOPED_TRACE(Protocol(proto).name());
        ControlPair pair(Mode::TLS_AUTH, proto);
        ControlEnd& c = pair.client;
        c.key.queue_raw(HARD_RESET_CLIENT_V2);
        c.key.flush();
        ASSERT_EQ(c.cb.sent.size(), 1u);
        EXPECT_EQ(c.key.next_retransmit(), c.now + Time::seconds(2));

        c.now += Time::seconds(1);  // not due yet
        c.key.retransmit();
        EXPECT_EQ(c.cb.sent.size(), 1u);

        c.now += Time::seconds(1);
        c.key.retransmit();
        const bool resent = proto == Protocol::UDPv4;
        ASSERT_EQ(c.cb.sent.size(), resent ? 2u : 1u);
        // Either way the message's time moves on, and so does the deadline.
        EXPECT_EQ(c.key.next_retransmit(), c.now + Time::seconds(2));
        if (resent) {
            // Wrapped anew: a fresh replay id, hence another MAC; the same message.
            EXPECT_NE(c.cb.sent[0], c.cb.sent[1]);
            const std::string first = c.cb.sent[0], second = c.cb.sent[1];
            // The first 9 bytes are op and session id. Behind them stand 32 bytes of MAC and 8 of
            // replay id, which differ; from byte 49 on the packets are equal again.
            EXPECT_EQ(first.substr(0, 9), second.substr(0, 9));
            EXPECT_EQ(first.substr(9 + 32 + 8), second.substr(9 + 32 + 8));
        }
    }
}

// An ACK_V1 holds eight ids, so eleven need two packets. The first takes 0 to 7; the second takes
// 8, 9, 10 and fills its five free places with the newest re-ACKs, 7 down to 3.
TEST(ReliableSend, ElevenPendingAcksMakeTwoAckPackets)
{
    ControlPair pair(Mode::NONE);
    // An ACK names the peer's session id, so the ends must know each other before one can be sent.
    pair.introduce();
    ControlEnd& s = pair.server;
    for (std::uint32_t id = 0; id < 11; ++id)
        s.key.acks().push_back(id);
    s.key.send_pending_acks();
    ASSERT_EQ(s.cb.sent.size(), 2u);
    const PlainPacket first = parse_plain(s.cb.sent[0]), second = parse_plain(s.cb.sent[1]);
    EXPECT_EQ(first.op, op_compose(ACK_V1, 0));
    EXPECT_EQ(first.acks, (std::vector<std::uint32_t>{7, 6, 5, 4, 3, 2, 1, 0}));
    EXPECT_EQ(second.acks, (std::vector<std::uint32_t>{3, 4, 5, 6, 7, 10, 9, 8}));
    EXPECT_TRUE(s.key.acks().pending_empty());
}

// Without introduce() the client has no session id to put beside the ACK. flush() counts both
// errors, invalidates the key context and still lets the exception out to its caller.
TEST(ReliableSend, AcknowledgingBeforeThePeerIsKnownFails)
{
    ControlPair pair(Mode::NONE);
    ControlEnd& c = pair.client;
    c.key.acks().push_back(0);
    c.key.queue_raw(HARD_RESET_CLIENT_V2);
    EXPECT_EQ(test::what_of([&] { c.key.flush(); }), "ERR_PROFILE_OPTION: option_error: peer_psid_undef");
    EXPECT_EQ(c.errors(Error::CC_ERROR), 1u);
    EXPECT_EQ(c.errors(Error::ENCAPSULATION_ERROR), 1u);
    EXPECT_EQ(c.key.invalidation_reason(), Error::ENCAPSULATION_ERROR);
}

TEST(ReliableRecv, DuplicateIsAcknowledgedAgainNotDeliveredTwice)
{
    ControlPair pair(Mode::TLS_CRYPT);
    pair.client.key.queue_raw(HARD_RESET_CLIENT_V2, "hello");
    pair.client.key.flush();
    // Copied now, because pass() empties the sender's list of sent packets.
    const std::string reset = pair.client.cb.sent.at(0);
    EXPECT_EQ(ControlPair::pass(pair.client, pair.server), 1);
    EXPECT_EQ(pair.server.key.deliver().size(), 1u);
    pair.server.key.send_pending_acks();
    ASSERT_EQ(pair.server.cb.take_sent().size(), 1u);

    // The client resends (its ACK was lost): a fresh replay id, the same message id 0.
    pair.client.now += Time::seconds(2);
    pair.client.key.retransmit();
    // pass() returns how many packets were accepted: 1 for the first sending, 0 for this one.
    EXPECT_FALSE(ControlPair::pass(pair.client, pair.server));
    EXPECT_TRUE(pair.server.key.deliver().empty());
    EXPECT_EQ(pair.server.key.acks().pending(), (std::vector<std::uint32_t>{0}));

    // The very same packet again is a replay: counted, and still acknowledged.
    EXPECT_FALSE(pair.server.receive(reset));
    EXPECT_EQ(pair.server.errors(Error::PKTID_REPLAY), 1u);
    EXPECT_EQ(pair.server.errors(Error::REPLAY_ERROR), 1u);
    // The pending list keeps duplicates, so message 0 stands in it twice.
    EXPECT_EQ(pair.server.key.acks().pending(), (std::vector<std::uint32_t>{0, 0}));
}

// A packet from another session is refused and counted on every transport listed. Only the TCP
// types also invalidate the key context; over UDP and TLSv4 it lives on.
TEST(ReliableRecv, ForeignSourceSessionIdAndTheStreamRule)
{
    struct Case {
        Protocol::Type proto;
        bool invalidated;
    };
    const Case cases[] = {
        {Protocol::UDPv4, false}, {Protocol::UDP, false}, {Protocol::TLSv4, false},
        {Protocol::TCPv4, true},  {Protocol::TCPv6, true}, {Protocol::TCP, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Protocol(c.proto).name());
        ControlPair pair(Mode::NONE, c.proto);
        pair.introduce();
        pair.client.key.queue_raw(CONTROL_V1, "x");
        pair.client.key.flush();
        std::string packet = pair.client.cb.sent.at(0);
        // Byte 0 is the op and the session id starts at byte 1. In plain mode no MAC covers it, so
        // the packet gets as far as the session check.
        packet[1] ^= 1;  // another source session id
        EXPECT_FALSE(pair.server.receive(packet));
        EXPECT_EQ(pair.server.errors(Error::CC_ERROR), 1u);
        EXPECT_EQ(pair.server.key.invalidated(), c.invalidated);
        if (c.invalidated) {
            EXPECT_EQ(pair.server.key.invalidation_reason(), Error::CC_ERROR);
        }
    }
}

// An ACK counts only if its destination session id is the receiver's own; otherwise another
// session's ACK could free a message that never arrived.
TEST(ReliableRecv, AcknowledgementsForAnotherSessionAreRefused)
{
    ControlPair pair(Mode::NONE);
    pair.introduce();
    pair.client.key.queue_raw(HARD_RESET_CLIENT_V2);
    pair.client.key.flush();
    ControlPair::pass(pair.client, pair.server);
    pair.server.key.send_pending_acks();
    std::string ack = pair.server.cb.sent.at(0);
    ack[ack.size() - 1] ^= 1;  // the destination session id, the last field of an ACK_V1
    EXPECT_FALSE(pair.client.receive(ack));
    EXPECT_EQ(pair.client.errors(Error::CC_ERROR), 1u);
    EXPECT_EQ(pair.client.key.send_window().n_unacked(), 1u);
    // Restores the byte. A plain packet has no replay id, so the same ACK can be received again
    // and now works.
    ack[ack.size() - 1] ^= 1;
    pair.client.receive(ack);
    EXPECT_EQ(pair.client.key.send_window().n_unacked(), 0u);
}

}  // namespace
}  // namespace corvane
