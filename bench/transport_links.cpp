// The transports' packet paths with 1400-byte packets on loopback, each against raw sockets doing the
// same socket work in the same run: UDP send and receive against send()/recv() on a connected pair, and
// a burst of 32 (what one event-loop job sends, what one wake-up finds) against the batched calls the
// link makes itself (sendmmsg of one UDP_SEGMENT message, recvmmsg of 8 until the socket is empty); TCP
// framing (send_move one at a time and 32 in one job; extraction at one and at three packets a read)
// against write()/writev()/read() of the same framed bytes. In memory: PacketStream against copying the
// bytes in and out, and the TLS link against a bare TLS session writing the same framed packets. The
// parents leave the packets' storage, so a steady state allocates nothing. Each socket path also says
// how many packets one of its system calls carried (the link's own count, or the raw loop's).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/packet_bench.hpp"
#include "core/corvane/init_process.hpp"
#include "core/corvane/openssl/ssl/ssl_config.hpp"
#include "core/corvane/transport/packet_stream.hpp"
#include "core/corvane/transport/tcp_transport.hpp"
#include "core/corvane/transport/tls_link.hpp"
#include "core/corvane/transport/udp_transport.hpp"
#include "tests/support/transport_fakes.hpp"

namespace {

using namespace corvane;

constexpr const char* PROGRAM = "bench_transport_links";
constexpr std::size_t PACKET = 1400;
// The two extra bytes are the length prefix that the stream framing puts before a packet, so a
// framed packet takes 1402 bytes.
constexpr std::size_t FRAMED = PACKET + 2;
// Packets one job sends, or one wake-up finds, in the burst cases.
constexpr std::size_t BURST = 32;
// Datagrams one receive call of the link asks for (the creator's parallel_reads).
constexpr unsigned int RECEIVE_BATCH = 8;

[[noreturn]] void die(const char* what)
{
    bench::die(PROGRAM, what);
}

// BURST framed packets laid end to end, 32 * 1402 = 44864 bytes, built before main and not written
// afterwards. The stream cases send them with their prefixes. The UDP cases send n bytes from the
// start of a frame, so there the prefix bytes are plain content.
struct Payload {
    unsigned char bytes[BURST * FRAMED];
    Payload()
    {
        for (std::size_t i = 0; i < sizeof bytes; ++i)
            bytes[i] = static_cast<unsigned char>(i * 7 + 3);
        // The prefixes go in after the pattern, which would otherwise overwrite them. The high
        // byte comes first: 1400 is 0x0578, so a frame starts with 0x05 0x78. The prefix is fixed
        // to PACKET, so a stream case run with another size would send frames whose prefix does
        // not match.
        for (std::size_t p = 0; p < BURST; ++p) {
            bytes[p * FRAMED] = static_cast<unsigned char>(PACKET >> 8);
            bytes[p * FRAMED + 1] = static_cast<unsigned char>(PACKET & 0xff);
        }
    }
} payload;

// Counts the packets and leaves their storage.
class BenchParent : public TransportClientParent {
public:
    // Running totals that are not reset between calls, so a waiter compares against the value it
    // saw at its start, as receive_packets does.
    std::size_t packets = 0;
    std::size_t bytes = 0;
    bool connected = false;
    // Stays set once an error has been reported. receive_packets then gives up after the next
    // handler instead of waiting for packets that may not come.
    bool failed = false;

    // Reads the size but does not swap or move the buffer out, so its storage stays with the
    // transport for the next receive.
    void transport_recv(BufferAllocated& buf) override
    {
        ++packets;
        bytes += buf.size();
    }
    void send_queue_drained() override {}
    void transport_error(Error::Type, const std::string&) override { failed = true; }
    void proxy_error(Error::Type, const std::string&) override { failed = true; }
    void transport_resolving() override {}
    void transport_waiting_for_proxy() override {}
    void transport_waiting() override {}
    void transport_connecting() override { connected = true; }
    bool keepalive_enabled() const override { return false; }
    void disable_keepalive(std::uint32_t&, std::uint32_t&) override {}
};

// Takes the port in host byte order. A port read back with local_address is in network order and
// needs ntohs first.
sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Binds to port 0, so the kernel picks a free port and several fixtures can exist side by side.
// Callers learn the port through local_address.
int bound_socket(int type)
{
    const int fd = socket(AF_INET, type, 0);
    sockaddr_in a = loopback(0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        die("socket/bind");
    return fd;
}

sockaddr_in local_address(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        die("getsockname");
    return a;
}

void connect_to(int fd, const sockaddr_in& a)
{
    if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
        die("connect");
}

// With Nagle's algorithm on, a small write may wait until earlier data is acknowledged, and the
// benchmark would measure that delay instead of the cost of the path.
void nodelay(int fd)
{
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Loops because a stream read may return fewer bytes than asked for. End of stream counts as a
// failure, just like an error.
bool read_exact(int fd, unsigned char* out, std::size_t n)
{
    while (n) {
        const ssize_t r = read(fd, out, n);
        if (r <= 0)
            return false;
        out += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// Makes a single write call and treats a short write as a failure, which keeps the raw side at one
// system call per send.
bool write_all(int fd, const unsigned char* p, std::size_t n)
{
    return write(fd, p, n) == static_cast<ssize_t>(n);
}

// A connected TCP pair on loopback, Nagle off on both ends.
void tcp_pair(int& a, int& b)
{
    const int listener = bound_socket(SOCK_STREAM);
    if (listen(listener, 1) != 0)
        die("listen");
    // One thread can play both ends: the kernel completes the connection into the listener's
    // backlog, so connect returns before accept is called. Closing the listener later leaves the
    // accepted socket open.
    a = socket(AF_INET, SOCK_STREAM, 0);
    connect_to(a, local_address(listener));
    b = accept(listener, nullptr, nullptr);
    if (b < 0)
        die("accept");
    close(listener);
    nodelay(a);
    nodelay(b);
}

RemoteList::Ptr server_at(std::uint16_t port, Protocol proto)
{
    RemoteList::Ptr list(new RemoteList("127.0.0.1", std::to_string(port), proto, "bench"));
    list->get_item(0)->set_ip_addr(IP::Addr::from_string("127.0.0.1"));
    return list;
}

// Drives the event loop for at most 1000 steps of up to 10 ms, about ten seconds, and ends the
// program if the parent has not been told of a connection by then. A reported error ends the wait
// early.
void run_until_connected(asio::io_context& io, BenchParent& parent)
{
    for (int i = 0; i < 1000 && !parent.connected && !parent.failed; ++i)
        io.run_one_for(std::chrono::milliseconds(10));
    if (!parent.connected)
        die("transport did not connect");
}

// Receives on `io` until the parent has `n` more packets.
bool receive_packets(asio::io_context& io, BenchParent& parent, std::size_t n)
{
    // The target is relative to the packets already counted. One handler may deliver several
    // packets, so the loop tests for reaching the target after each handler, not for one packet
    // per handler. run_one blocks until a handler has run and returns 0 when the context is
    // stopped or has no work left.
    const std::size_t until = parent.packets + n;
    while (parent.packets < until) {
        if (io.run_one() == 0 || parent.failed)
            return false;
    }
    return true;
}

// Packets per call of a counter pair, 0 before any call.
double per_call(std::uint64_t packets, std::uint64_t calls)
{
    return calls ? double(packets) / double(calls) : 0.0;
}

// One UDP_SEGMENT message of `count` datagrams of `size` bytes from the payload.
struct SegmentedSend {
    // The message header points into this object's own iov and control arrays, so a copy would
    // still refer to the original. The count must not exceed BURST, the size of iov.
    iovec iov[BURST];
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(std::uint16_t))];
    mmsghdr msg{};

    SegmentedSend(std::size_t count, std::size_t size)
    {
        // Gathers the datagrams from the starts of the frames. With a size of 1400 the last two
        // bytes of each 1402-byte frame are skipped, and the kernel sees one run of 32 * 1400 =
        // 44800 bytes, which fits the 64 KiB limit of a UDP message.
        for (std::size_t i = 0; i < count; ++i)
            iov[i] = {payload.bytes + i * FRAMED, size};
        msg.msg_hdr.msg_iov = iov;
        msg.msg_hdr.msg_iovlen = count;
        msg.msg_hdr.msg_control = control;
        msg.msg_hdr.msg_controllen = sizeof control;
        // The ancillary value gives the segment size at which the kernel cuts the run into
        // datagrams. The buffer length includes alignment padding while cmsg_len does not: on a
        // 64-bit system 24 bytes against 18 for the two-byte value.
        cmsghdr* c = CMSG_FIRSTHDR(&msg.msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto segment = static_cast<std::uint16_t>(size);
        std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    }
    // sendmmsg returns the number of messages, not datagrams, so 1 means that the whole segmented
    // burst was taken.
    bool send(int fd) { return ::sendmmsg(fd, &msg, 1, 0) == 1; }
};

// Receives `count` datagrams of `size` bytes with recvmmsg of `batch` at a time, blocking for the first;
// counts the calls.
struct BatchReceiver {
    // Larger than the packets sent here, so an oversized datagram shows up as a wrong length
    // instead of being cut to the expected one. There are BURST buffers, which is the upper limit
    // for batch.
    unsigned char bufs[BURST][2048];
    iovec iov[BURST];
    mmsghdr msgs[BURST];
    std::uint64_t calls = 0;
    std::uint64_t datagrams = 0;

    bool receive(int fd, std::size_t count, std::size_t size, unsigned int batch)
    {
        std::size_t got = 0;
        while (got < count) {
            // The headers are set up again before each call because recvmmsg writes lengths and
            // flags back into them.
            for (unsigned int i = 0; i < batch; ++i) {
                iov[i] = {bufs[i], sizeof bufs[i]};
                msgs[i].msg_hdr = msghdr{};
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            ++calls;
            // The first call blocks until one datagram is there and then takes what else is
            // queued. Later calls do not block, so the rest of the burst must already have
            // arrived, otherwise the call fails and so does the receive. With 32 queued datagrams
            // and a batch of 8 the loop makes four calls.
            const int n = ::recvmmsg(fd, msgs, batch, got == 0 ? MSG_WAITFORONE : MSG_DONTWAIT, nullptr);
            if (n <= 0)
                return false;
            for (int i = 0; i < n; ++i)
                if (msgs[i].msg_len != size)
                    return false;
            got += static_cast<std::size_t>(n);
        }
        // Datagrams are added once the whole burst has arrived intact, whereas calls are counted
        // as they are made.
        datagrams += got;
        return true;
    }
};

// One client link with a plain peer socket, plus an independent raw pair. The context and the
// parent are declared before the client because it is created with references to them, and members
// are destroyed in reverse order.
struct Udp {
    asio::io_context io;
    BenchParent parent;
    TransportClient::Ptr client;
    int peer = -1;             // the server side of our client
    int raw_a = -1, raw_b = -1;  // the raw pair
    BufferAllocated pkt;
    unsigned char in[2048];
    BatchReceiver peer_in;   // the far end of a send burst
    BatchReceiver batch_in;  // the raw loop's receive burst
    std::uint64_t raw_calls = 0, raw_datagrams = 0;

    Udp()
    {
        // The order matters: the peer's port must exist before the client can be pointed at it,
        // and the client's own address is known only once it has connected. Connecting the peer
        // back to that address lets it use send without naming a destination.
        peer = bound_socket(SOCK_DGRAM);
        UDPTransport::ClientConfig::Ptr config = UDPTransport::ClientConfig::new_obj();
        config->server_list = server_at(ntohs(local_address(peer).sin_port), Protocol(Protocol::UDPv4));
        config->frame.reset(new Frame());
        config->stats.reset(new SessionStats());
        client = config->create_client(io, &parent);
        client->start();
        run_until_connected(io, parent);
        connect_to(peer, local_address(client->native_handle()));
        raw_a = bound_socket(SOCK_DGRAM);
        raw_b = bound_socket(SOCK_DGRAM);
        connect_to(raw_a, local_address(raw_b));
        connect_to(raw_b, local_address(raw_a));
    }
    UDPTransport::UDPLink& link() { return *static_cast<UDPTransport::Client&>(*client).link(); }
    // The link takes the packet's storage and hands a spent one back: lay it out again.
    void refill(std::size_t n)
    {
        if (pkt.capacity() < 2048)
            pkt.reset(2048, 0);
        // The headroom and a packet fit the storage, 64 + 1400 = 1464 of 2048 bytes. The content
        // is left as it is, since the receiving side checks lengths only.
        pkt.init_headroom(64);
        pkt.set_size(n);
    }
    // Sends `count` packets in one job (the job's end sends them), which the peer receives.
    bool send_ours(std::size_t n, std::size_t count)
    {
        for (std::size_t i = 0; i < count; ++i) {
            refill(n);
            if (!client->send_move(pkt))
                return false;
        }
        // Runs the work that send_move queued, without blocking. If the context runs out of work,
        // poll leaves it stopped and later run calls would return at once, so restart clears that
        // state.
        io.poll();
        io.restart();
        if (count == 1)
            return recv(peer, in, sizeof in, 0) == static_cast<ssize_t>(n);
        // The far end asks for a full burst at a time, just as in send_raw_burst, so the cost of
        // receiving is alike in both variants and the difference lies in the sending.
        return peer_in.receive(peer, count, n, BURST);
    }
    bool send_raw(std::size_t n)
    {
        ++raw_calls;
        ++raw_datagrams;
        return send(raw_a, payload.bytes, n, 0) == static_cast<ssize_t>(n) &&
               recv(raw_b, in, sizeof in, 0) == static_cast<ssize_t>(n);
    }
    bool send_raw_burst(std::size_t n)
    {
        SegmentedSend burst(BURST, n);
        // One call stands for the whole burst, so this path reports 32 packets per call.
        ++raw_calls;
        raw_datagrams += BURST;
        return burst.send(raw_a) && peer_in.receive(raw_b, BURST, n, BURST);
    }
    bool recv_ours(std::size_t n, std::size_t count)
    {
        // The burst goes out as one segmented message before the event loop runs, so the link
        // finds the datagrams waiting when it wakes up.
        if (count == 1) {
            if (send(peer, payload.bytes, n, 0) != static_cast<ssize_t>(n))
                return false;
        } else if (!SegmentedSend(count, n).send(peer)) {
            return false;
        }
        return receive_packets(io, parent, count);
    }
    bool recv_raw(std::size_t n)
    {
        ++raw_calls;
        ++raw_datagrams;
        return send(raw_b, payload.bytes, n, 0) == static_cast<ssize_t>(n) &&
               recv(raw_a, in, sizeof in, 0) == static_cast<ssize_t>(n);
    }
    bool recv_raw_burst(std::size_t n)
    {
        // As the link does: batches until one comes back short (the socket is empty).
        if (!SegmentedSend(BURST, n).send(raw_b) || !batch_in.receive(raw_a, BURST, n, RECEIVE_BATCH))
            return false;
        // 32 is a multiple of 8, so the last batch comes back full and does not show that the
        // socket is empty. One more non-blocking call finds that out. It makes five calls for 32
        // datagrams, or 6.4 per call in the table.
        if (BURST % RECEIVE_BATCH == 0) {
            ++batch_in.calls;  // the call that finds the socket empty
            (void)::recvmmsg(raw_a, batch_in.msgs, RECEIVE_BATCH, MSG_DONTWAIT, nullptr);
        }
        return true;
    }
    double ours_sent_per_call() { return per_call(link().datagrams_sent(), link().send_calls()); }
    double ours_received_per_call() { return per_call(link().datagrams_received(), link().receive_calls()); }
    double raw_per_call() { return per_call(raw_datagrams, raw_calls); }
    double raw_received_per_call() { return per_call(batch_in.datagrams, batch_in.calls); }
};

struct Tcp {
    asio::io_context io;
    BenchParent parent;
    TransportClient::Ptr client;
    int peer = -1;
    int raw_a = -1, raw_b = -1;
    BufferAllocated pkt;
    unsigned char in[BURST * FRAMED];
    std::uint64_t raw_calls = 0, raw_packets = 0;

    Tcp()
    {
        // The client connects through the listener's backlog while the event loop runs, so accept
        // can wait until the transport has reported its connection.
        const int listener = bound_socket(SOCK_STREAM);
        if (listen(listener, 1) != 0)
            die("listen");
        TCPTransport::ClientConfig::Ptr config = TCPTransport::ClientConfig::new_obj();
        config->server_list = server_at(ntohs(local_address(listener).sin_port), Protocol(Protocol::TCPv4));
        // Stream reads large enough for three packets at once.
        config->frame.reset(new Frame());
        config->frame->set_context(Frame::READ_LINK_TCP, FrameContext(128, 8192, 128, 0, 16, 0));
        config->stats.reset(new SessionStats());
        client = config->create_client(io, &parent);
        client->start();
        run_until_connected(io, parent);
        peer = accept(listener, nullptr, nullptr);
        if (peer < 0)
            die("accept");
        close(listener);
        nodelay(peer);
        tcp_pair(raw_a, raw_b);
    }
    const TCPTransport::LinkBase& link() { return *static_cast<TCPTransport::Client&>(*client).link(); }
    // Sends `count` packets in one job; the peer reads their framed bytes.
    bool send_ours(std::size_t n, std::size_t count)
    {
        for (std::size_t i = 0; i < count; ++i) {
            // send_move takes the packet's storage and hands back a spent buffer's.
            if (pkt.capacity() < 2048)
                pkt.reset(2048, 0);
            pkt.init_headroom(64);
            pkt.set_size(n);
            if (!client->send_move(pkt))
                return false;
        }
        // Reading starts after the sends, on the same thread, so the burst of 44864 bytes has to
        // fit in the socket buffers.
        io.poll();  // the writes' completions recycle their buffers
        io.restart();
        // Checks the total length and the first prefix, which for 1400 bytes is 5 followed by 120.
        return read_exact(peer, in, count * (n + 2)) && in[0] == (n >> 8) && in[1] == (n & 0xff);
    }
    bool send_raw(std::size_t n)
    {
        ++raw_calls;
        ++raw_packets;
        return write_all(raw_a, payload.bytes, n + 2) && read_exact(raw_b, in, n + 2);
    }
    bool send_raw_burst(std::size_t n)
    {
        iovec iov[BURST];
        for (std::size_t i = 0; i < BURST; ++i)
            iov[i] = {payload.bytes + i * FRAMED, n + 2};
        ++raw_calls;
        raw_packets += BURST;
        // writev must take the burst in one go: a short count fails the round trip. The socket
        // blocks and nobody reads meanwhile, so here too the buffers must hold the whole burst.
        return writev(raw_a, iov, BURST) == static_cast<ssize_t>(BURST * (n + 2)) &&
               read_exact(raw_b, in, BURST * (n + 2));
    }
    bool extract_ours(std::size_t packets)
    {
        // Takes a number of packets, not a size. Three packets go out in one write of 4206 bytes,
        // so that the link can find them together in one read.
        return write_all(peer, payload.bytes, packets * FRAMED) && receive_packets(io, parent, packets);
    }
    bool extract_raw(std::size_t packets)
    {
        // Uses the raw pair and leaves raw_calls alone, so the extraction cases do not change the
        // packets per call of the send cases.
        return write_all(raw_b, payload.bytes, packets * FRAMED) && read_exact(raw_a, in, packets * FRAMED);
    }
    double ours_per_call() { return per_call(link().packets_written(), link().socket_writes()); }
    double raw_per_call() { return per_call(raw_packets, raw_calls); }
};

// Three framed packets cut out of one read in memory.
struct Stream {
    PacketStream<std::uint16_t> stream;
    // The same values as the TCP fixture's read context, so packets are cut from a buffer prepared
    // the same way.
    FrameContext fc{128, 8192, 128, 0, 16, 0};
    BufferAllocated input, packet;
    unsigned char out[3 * FRAMED];

    bool ours(std::size_t)
    {
        fc.prepare_buffer(input);
        input.write(payload.bytes, 3 * FRAMED);
        std::size_t got = 0;
        // append consumes input and may leave a packet unfinished, so a packet is taken only once
        // the stream says it is complete. The round passes when exactly three packets of 1400
        // bytes came out.
        while (!input.empty()) {
            stream.append(input, fc);
            if (stream.complete()) {
                stream.take(packet);
                got += packet.size() == PACKET ? 1 : 0;
            }
        }
        // If the input has ended up without storage, it takes over the packet's, so one buffer
        // keeps going round instead of a new one being needed for the next call.
        if (input.capacity() == 0)
            input.swap(packet);
        return got == 3;
    }
    bool copy(std::size_t)
    {
        fc.prepare_buffer(input);
        input.write(payload.bytes, 3 * FRAMED);
        std::memcpy(out, input.c_data(), 3 * FRAMED);
        // Keeps the compiler from dropping the copy, whose result nothing else reads.
        benchmark::DoNotOptimize(out);
        return true;
    }
};

// A file of the test PKI, from the source tree.
std::string read_pki_file(const char* name)
{
    // The source directory macro has to be a string literal, since it is joined to the path at
    // compile time.
    const std::string path = std::string(CRVN_SOURCE_DIR "/tests/data/pki/") + name;
    std::ifstream f(path);
    if (!f)
        die(("reading " + path).c_str());
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

SSLFactoryAPI::Ptr tls_factory(bool server)
{
    OpenSSLContext::Config::Ptr c(new OpenSSLContext::Config());
    c->set_frame(Frame::Ptr(new Frame()));
    // Peer verification is off on both sides, so no CA is loaded: the server needs just its own
    // certificate and key, and the client has none.
    c->set_flags(SSLConst::NO_VERIFY_PEER);
    if (server) {
        c->set_mode(SSLConfigAPI::SERVER);
        c->load_cert(read_pki_file("server.crt"));
        c->load_private_key(read_pki_file("server.key"));
    } else {
        c->set_local_cert_enabled(false);
    }
    return c->new_factory();
}

// The TLS link on a socket completed by hand, its records going to a server session.
struct Tls {
    using Link = TCPTransport::TLSLink<test::FakeStreamSocket, test::RecordingLinkHandler, false>;
    SSLFactoryAPI::Ptr client_factory = tls_factory(false), server_factory = tls_factory(true);
    // Socket and handler come before the link, which holds on to them, so they are destroyed after
    // it.
    test::FakeStreamSocket socket;
    test::RecordingLinkHandler handler;
    Link::Ptr link;
    SSLAPI::Ptr server;
    SSLAPI::Ptr bare_client, bare_server;
    BufferAllocated pkt{2048};
    unsigned char clear[4096];

    Tls()
    {
        link.reset(new Link(&handler, socket, 8, Frame::Ptr(new Frame()), SessionStats::Ptr(new SessionStats()),
                            client_factory));
        link->start();
        server = server_factory->ssl();
        server->start_handshake();
        refill();
        // The first packet is handed over before the handshake has run. Its arrival at the server,
        // 1402 bytes with the prefix, is the sign that the handshake is complete.
        link->send(pkt);
        // Handshake: records both ways until the first packet arrived.
        for (int round = 0; round < 100 && !server_read(FRAMED); ++round) {
            move_link_records();
            // Server records are delivered only while the link has a read outstanding on the fake
            // socket.
            while (server->read_ciphertext_ready() && socket.receive_pending()) {
                const BufferPtr r = server->read_ciphertext();
                socket.receive(std::string_view(reinterpret_cast<const char*>(r->c_data()), r->size()));
            }
        }
        bare_client = client_factory->ssl();
        bare_server = server_factory->ssl();
        bare_client->start_handshake();
        bare_server->start_handshake();
        for (int round = 0; round < 100; ++round) {
            while (bare_client->read_ciphertext_ready())
                bare_server->write_ciphertext(bare_client->read_ciphertext());
            while (bare_server->read_ciphertext_ready())
                bare_client->write_ciphertext(bare_server->read_ciphertext());
            // The reads are there to drive the handshake on both sides, not for their data. The
            // loop ends when the client accepts a whole framed packet as cleartext.
            bare_client->read_cleartext(clear, sizeof clear);
            bare_server->read_cleartext(clear, sizeof clear);
            if (bare_client->write_cleartext(payload.bytes, FRAMED) == static_cast<long>(FRAMED))
                break;
        }
        // Carries that packet across and reads it, which proves the session works and leaves
        // nothing behind for the first measured call to read by mistake.
        while (bare_client->read_ciphertext_ready())
            bare_server->write_ciphertext(bare_client->read_ciphertext());
        if (bare_server->read_cleartext(clear, sizeof clear) != static_cast<long>(FRAMED))
            die("bare TLS handshake");
    }
    void refill()
    {
        if (pkt.capacity() < 2048)
            pkt.reset(2048, 0);
        pkt.init_headroom(64);
        // Skips the prefix in the payload because the link adds its own, which is why the server
        // is expected to read n + 2 bytes.
        pkt.write(payload.bytes + 2, PACKET);
    }
    void move_link_records()
    {
        while (socket.send_pending()) {
            // The bytes are moved out and the list is cleared before the send is completed,
            // because completing it may start the next write. The loop picks that one up in turn.
            const std::string w = std::move(socket.writes.back());
            socket.writes.clear();
            server->write_ciphertext_unbuffered(reinterpret_cast<const unsigned char*>(w.data()), w.size());
            socket.complete_send(w.size());
        }
    }
    bool server_read(std::size_t n)
    {
        long got = 0;
        long r;
        // Adds up reads, as a packet may arrive in more than one piece, and stops when the session
        // has nothing more to give. More bytes than expected also count as a failure.
        while (static_cast<std::size_t>(got) < n && (r = server->read_cleartext(clear, sizeof clear)) > 0)
            got += r;
        return static_cast<std::size_t>(got) == n;
    }
    bool ours(std::size_t n)
    {
        refill();
        if (!link->send(pkt))
            return false;
        move_link_records();
        return server_read(n + 2);
    }
    bool bare(std::size_t n)
    {
        // Writes the packet with its prefix already in place, so both variants encrypt the same
        // number of bytes and differ by the link's own work.
        if (bare_client->write_cleartext(payload.bytes, n + 2) != static_cast<long>(n + 2))
            return false;
        while (bare_client->read_ciphertext_ready())
            bare_server->write_ciphertext(bare_client->read_ciphertext());
        return bare_server->read_cleartext(clear, sizeof clear) == static_cast<long>(n + 2);
    }
};

}  // namespace

int main(int argc, char** argv)
{
    // Process initialisation comes first because the fixtures below use the libraries in their
    // constructors. Local statics are destroyed in reverse order, so it also outlives them. Being
    // static lets the lambdas use the fixtures without capturing them.
    static InitProcess::Init init;
    // Single and burst cases have separate fixtures because their counters run for the whole
    // program. Shared ones would blend the figures: one call with 1 packet and one with 32 would
    // show as 16.5.
    static Udp udp, udp_burst, udp_raw, udp_raw_burst;
    static Tcp tcp, tcp_burst, tcp_raw, tcp_raw_burst;
    static Stream stream;
    static Tls tls;

    // The 0 in a variant is a placeholder for the allocation count that run_cases fills in. A
    // trailing BURST makes the table divide by 32 packets. The cases with three packets a read
    // keep the default of one and have a size of 4200 bytes, so their rows give the time of the
    // three together.
    std::vector<bench::Case> cases = {
        {"UDP send", PACKET,
         {{"UDPLink", [](std::size_t n) { return udp.send_ours(n, 1); }, 0, [] { return udp.ours_sent_per_call(); }},
          {"raw send/recv", [](std::size_t n) { return udp_raw.send_raw(n); }, 0, [] { return udp_raw.raw_per_call(); }}}},
        {"UDP send, 32 a job", PACKET,
         {{"UDPLink", [](std::size_t n) { return udp_burst.send_ours(n, BURST); }, 0,
           [] { return udp_burst.ours_sent_per_call(); }},
          {"raw sendmmsg", [](std::size_t n) { return udp_raw_burst.send_raw_burst(n); }, 0,
           [] { return udp_raw_burst.raw_per_call(); }}},
         BURST},
        {"UDP receive", PACKET,
         {{"UDPLink", [](std::size_t n) { return udp.recv_ours(n, 1); }, 0, [] { return udp.ours_received_per_call(); }},
          {"raw send/recv", [](std::size_t n) { return udp_raw.recv_raw(n); }, 0, [] { return udp_raw.raw_per_call(); }}}},
        {"UDP receive, 32 a wake-up", PACKET,
         {{"UDPLink", [](std::size_t n) { return udp_burst.recv_ours(n, BURST); }, 0,
           [] { return udp_burst.ours_received_per_call(); }},
          {"raw recvmmsg", [](std::size_t n) { return udp_raw_burst.recv_raw_burst(n); }, 0,
           [] { return udp_raw_burst.raw_received_per_call(); }}},
         BURST},
        {"TCP send_move", PACKET,
         {{"TCPLink", [](std::size_t n) { return tcp.send_ours(n, 1); }, 0, [] { return tcp.ours_per_call(); }},
          {"raw write/read", [](std::size_t n) { return tcp_raw.send_raw(n); }, 0, [] { return tcp_raw.raw_per_call(); }}}},
        {"TCP send_move, 32 a job", PACKET,
         {{"TCPLink", [](std::size_t n) { return tcp_burst.send_ours(n, BURST); }, 0,
           [] { return tcp_burst.ours_per_call(); }},
          {"raw writev/read", [](std::size_t n) { return tcp_raw_burst.send_raw_burst(n); }, 0,
           [] { return tcp_raw_burst.raw_per_call(); }}},
         BURST},
        {"TCP extract, 1 packet a read", PACKET,
         {{"TCPLink", [](std::size_t) { return tcp.extract_ours(1); }},
          {"raw write/read", [](std::size_t) { return tcp.extract_raw(1); }}}},
        {"TCP extract, 3 packets a read", 3 * PACKET,
         {{"TCPLink", [](std::size_t) { return tcp.extract_ours(3); }},
          {"raw write/read", [](std::size_t) { return tcp.extract_raw(3); }}}},
        {"PacketStream, 3 packets a read", 3 * PACKET,
         {{"PacketStream", [](std::size_t n) { return stream.ours(n); }},
          {"memcpy", [](std::size_t n) { return stream.copy(n); }}}},
        {"TLS link send", PACKET,
         {{"TLSLink", [](std::size_t n) { return tls.ours(n); }},
          {"bare session", [](std::size_t n) { return tls.bare(n); }}}},
    };
    return bench::run_cases(PROGRAM, cases, argc, argv);
}
