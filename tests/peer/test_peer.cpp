#include "tests/peer/test_peer.hpp"

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/udp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iostream>
#include <span>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/corvane/foundation/log.hpp"
#include "core/corvane/openssl/crypto/crypto_algs.hpp"
#include "core/corvane/openssl/crypto/openssl_crypto_api.hpp"
#include "core/corvane/transport/udp_batch.hpp"
#include "platform/ne/tun_offload.hpp"

namespace corvane::peer {

namespace {

// The peer thread's log receiver: every core and peer line on standard error, marked as the peer's.
class PeerLog : public ClientAPI::LogReceiver {
public:
    void on_log(const ClientAPI::LogLine& line) override { std::cerr << "[peer] " << line.text << std::flush; }
};

// UDP endpoints travel through PeerServer as their raw socket address bytes.
std::string endpoint_key(const asio::ip::udp::endpoint& ep)
{
    return std::string(reinterpret_cast<const char*>(ep.data()), ep.size());
}

asio::ip::udp::endpoint endpoint_of(const std::string& key)
{
    asio::ip::udp::endpoint ep;
    if (key.size() > ep.capacity())
        throw std::invalid_argument("bad endpoint");
    std::memcpy(ep.data(), key.data(), key.size());
    ep.resize(key.size());
    return ep;
}

// Runs `ip -batch -` with `commands`; throws when it fails.
void ip_batch(const std::string& commands)
{
    std::string script = commands;
    FILE* p = ::popen("ip -batch - >/dev/null", "w");
    if (!p)
        throw std::runtime_error("cannot run ip");
    std::fwrite(script.data(), 1, script.size(), p);
    if (::pclose(p) != 0)
        throw std::runtime_error("ip failed on: " + commands);
}

namespace offload = platform::ne::offload;

// A TUN device (non-blocking) with the server's tunnel addresses, up. With offload (the default) it
// speaks with the offload header in front of each packet, as the client's device does: it hands over
// TCP segments of up to 64 KiB, which the server cuts into packets, and takes the client's consecutive
// TCP packets joined into one, so that the server namespace's stack sees (and acknowledges) large
// segments, as it would behind a real network card; a fast transfer costs both ends far fewer packets
// the other way. Without, it passes one plain packet per read and write.
int open_server_tun(const PeerOptions& o)
{
    const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error(std::string("cannot open /dev/net/tun: ") + std::strerror(errno));
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (o.tun_offload ? IFF_VNET_HDR : 0);
    std::strncpy(ifr.ifr_name, "crvnpeer%d", IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
        ::close(fd);
        throw std::runtime_error(std::string("cannot make a TUN device: ") + std::strerror(errno));
    }
    // A kernel that refuses still puts the header in front of each packet, without large segments.
    if (o.tun_offload)
        (void)::ioctl(fd, TUNSETOFFLOAD, static_cast<unsigned long>(TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6));
    const std::string dev = ifr.ifr_name;
    const std::string mtu = o.tun_mtu > 0 ? " mtu " + std::to_string(o.tun_mtu) : "";
    try {
        ip_batch("addr add " + o.server_ip4 + "/" + o.netmask4 + " dev " + dev + "\naddr add " + o.server_ip6 + "/" +
                 std::to_string(o.prefix6) + " dev " + dev + " nodad\nlink set dev " + dev + mtu + " up\n");
    } catch (...) {
        ::close(fd);
        throw;
    }
    return fd;
}

// Socket buffers of the server's UDP socket: room for a burst of a few gigabit-milliseconds, so that
// the server is not where a fast client's datagrams are dropped.
constexpr int SOCKET_BUFFER = 8 << 20;
// Messages one receive call takes (each may be a run of datagrams the kernel kept together, up to
// 64 KiB); device packets one TUN wake-up takes before others get a turn.
constexpr std::size_t RECEIVE_BATCH = 16;
constexpr std::size_t RECEIVE_BUFFER = 65536;
constexpr int TUN_BATCH = 64;
// Packets waiting for the TUN writer beyond which more are dropped, as a full device queue drops them.
constexpr std::size_t TUN_BACKLOG = 8 << 20;

void size_buffers(int fd)
{
    // Root may go past the system's default ceiling; anyone else gets what the ceiling allows.
    for (const auto& [force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
        if (::setsockopt(fd, SOL_SOCKET, force, &SOCKET_BUFFER, sizeof SOCKET_BUFFER) != 0)
            ::setsockopt(fd, SOL_SOCKET, plain, &SOCKET_BUFFER, sizeof SOCKET_BUFFER);
    }
}

}  // namespace

// Named, not anonymous: the loop below keeps one, and the unity build warns of a member whose type has
// internal linkage.
namespace detail {

// Writes the client's packets to the server's TUN device on a thread of its own, so that the device's
// work (the server namespace's whole receive path runs in each write) is not the event loop's. The loop
// adds packets during a turn and hands them over at its end; order is kept.
class TunWriter {
public:
    // `offload`: the device takes the offload header.
    TunWriter(int fd, bool offload) : fd_(fd), offload_(offload), thread_([this] { run(); }) {}
    ~TunWriter()
    {
        {
            std::lock_guard<std::mutex> g(mutex_);
            quit_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    TunWriter(const TunWriter&) = delete;
    TunWriter& operator=(const TunWriter&) = delete;

    // On the loop's thread.
    void add(const unsigned char* p, std::size_t n)
    {
        filling_.bytes.insert(filling_.bytes.end(), p, p + n);
        filling_.ends.push_back(filling_.bytes.size());
    }
    void hand_over()
    {
        if (filling_.ends.empty())
            return;
        {
            std::lock_guard<std::mutex> g(mutex_);
            if (ready_.ends.empty()) {
                std::swap(ready_, filling_);
            } else if (ready_.bytes.size() < TUN_BACKLOG) {
                const std::size_t base = ready_.bytes.size();
                ready_.bytes.insert(ready_.bytes.end(), filling_.bytes.begin(), filling_.bytes.end());
                for (const std::size_t end : filling_.ends)
                    ready_.ends.push_back(base + end);
            }
        }
        filling_.bytes.clear();
        filling_.ends.clear();
        wake_.notify_one();
    }

private:
    struct Batch {
        std::vector<unsigned char> bytes;
        std::vector<std::size_t> ends;
    };

    void run()
    {
        Batch writing;
        std::unique_lock<std::mutex> g(mutex_);
        for (;;) {
            wake_.wait(g, [this] { return quit_ || !ready_.ends.empty(); });
            if (quit_)
                return;
            std::swap(writing, ready_);
            g.unlock();
            write_batch(writing);
            writing.bytes.clear();
            writing.ends.clear();
            g.lock();
        }
    }

    // With offload, consecutive packets of one TCP stream go as one large segment; the rest one write
    // each. A full device queue drops the packet, as a link would.
    void write_batch(const Batch& batch)
    {
        spans_.clear();
        std::size_t begin = 0;
        for (const std::size_t end : batch.ends) {
            spans_.emplace_back(batch.bytes.data() + begin, end - begin);
            begin = end;
        }
        if (!offload_) {
            for (const auto& p : spans_) {
                [[maybe_unused]] const ssize_t written = ::write(fd_, p.data(), p.size());
            }
            return;
        }
        offload::writeJoined(spans_, frame_, [this](const iovec* iov, std::size_t) {
            [[maybe_unused]] const ssize_t written = ::writev(fd_, iov, 2);
            return true;
        });
    }

    const int fd_;
    const bool offload_;
    std::vector<std::span<const std::uint8_t>> spans_;  // the writer thread's
    std::vector<std::uint8_t> frame_;                   // the writer thread's
    Batch filling_;  // the loop's
    std::mutex mutex_;
    std::condition_variable wake_;
    Batch ready_;    // guarded: handed over, not yet taken
    bool quit_ = false;
    std::thread thread_;  // last: starts once everything above exists
};

}  // namespace detail

// The sockets, the housekeeping timer and the PeerServer, all used on the peer's thread only.
class TestPeer::Loop {
public:
    Loop(TestPeer& owner)
        : owner_(owner),
          server_(owner.options_, owner.hooks_,
                  [this](const std::string& to, std::string_view p) { send(to, p); },
                  [this](const std::string& to) { ended(to); }, owner.record_, owner.mutex_),
          timer_(ctx_)
    {
        const asio::ip::address addr = asio::ip::make_address(owner.options_.listen);
        if (owner.options_.transport == Transport::UDP) {
            udp_.emplace(ctx_, asio::ip::udp::endpoint(addr, owner.options_.port));
            port_ = udp_->local_endpoint().port();
            size_buffers(udp_->native_handle());
            // Runs of datagrams the client sent together arrive as one message (the segment size in a
            // control message), not cut apart one by one on the way in.
            const int on = 1;
            gro_ = ::setsockopt(udp_->native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
            records_.resize(RECEIVE_BATCH);
            for (auto& r : records_)
                r.resize(RECEIVE_BUFFER);
            controls_.resize(RECEIVE_BATCH);
            senders_.resize(RECEIVE_BATCH);
            receive_iov_.resize(RECEIVE_BATCH);
            receive_hdrs_.resize(RECEIVE_BATCH);
        } else {
            acceptor_.emplace(ctx_, asio::ip::tcp::endpoint(addr, owner.options_.port));
            port_ = acceptor_->local_endpoint().port();
        }
        if (owner.options_.echo == Echo::TUN) {
            tun_.emplace(ctx_, open_server_tun(owner.options_));
            writer_.emplace(tun_->native_handle(), owner.options_.tun_offload);
            server_.set_deliver([this](const Buffer& packet) { writer_->add(packet.c_data(), packet.size()); });
        }
    }

    unsigned short port() const noexcept { return port_; }

    void run()
    {
        PeerLog log;
        Log::global_log = &log;
        if (udp_)
            wait_datagrams();
        else
            accept();
        if (tun_)
            wait_tun();
        // A handler that throws is logged and the loop goes on: nothing may end the peer's thread.
        for (;;) {
            try {
                ctx_.run();
                break;
            } catch (const std::exception& e) {
                CRVN_LOG("event loop: " << e.what());
            }
        }
        if (tun_)
            CRVN_LOG("TUN reads refused: " << tun_refused_);
        Log::global_log = nullptr;
    }

    void stop()
    {
        asio::post(ctx_, [this] { ctx_.stop(); });
    }

    void set_silent(bool silent)
    {
        asio::post(ctx_, [this, silent] {
            silent_ = silent;
            after();
        });
    }

    // Runs `f` on the loop; the peer's timer follows what it changed.
    template <typename F>
    void post(F f)
    {
        asio::post(ctx_, [this, f = std::move(f)]() mutable {
            f(server_);
            after();
        });
    }

private:
    // One stream connection: its socket, its reads and the framed packets waiting to be written.
    struct Connection {
        explicit Connection(asio::ip::tcp::socket s) : socket(std::move(s)) {}
        asio::ip::tcp::socket socket;
        BufferAllocated in;
        std::deque<std::string> out;    // framed packets; the first ones are being written
        std::size_t writing = 0;        // how many of them the write in flight carries
        std::vector<asio::const_buffer> pieces;
    };

    // After each turn of the server: what it sent leaves, waiters look at the record again (it changes
    // only under its mutex) and the timer follows the server's next housekeeping.
    void after()
    {
        flush_datagrams();
        if (writer_)
            writer_->hand_over();
        owner_.changed_.notify_all();
        arm_timer();
    }

    // Keeps the timer at the earliest housekeeping; a later one is taken when the timer fires.
    void arm_timer()
    {
        const Time next = server_.next_housekeeping();
        if (next.is_infinite()) {
            if (armed_)
                timer_.cancel();
            armed_ = false;
            return;
        }
        if (armed_ && next >= armed_at_)
            return;
        armed_ = true;
        armed_at_ = next;
        const Time now = Time::now();
        const std::uint64_t ticks = next > now ? (next - now).raw() : 0;
        timer_.expires_after(std::chrono::milliseconds(ticks * 1000 / 1024 + 1));
        timer_.async_wait([this](const std::error_code& ec) {
            if (ec)
                return;
            armed_ = false;
            // A silent server's timers stand still until it speaks again (set_silent re-arms).
            if (silent_)
                return;
            server_.housekeeping();
            after();
        });
    }

    // The TUN device: every packet it holds goes to the client, up to a batch per turn.
    void wait_tun()
    {
        tun_->async_wait(asio::posix::stream_descriptor::wait_read, [this](const std::error_code& ec) {
            if (ec != asio::error::operation_aborted)
                read_tun();
        });
    }

    void read_tun()
    {
        for (int i = 0; i < TUN_BATCH; ++i) {
            const ssize_t n = ::read(tun_->native_handle(), tun_in_, sizeof tun_in_);
            if (n <= 0) {
                // Empty (or failed): the next packet wakes the wait.
                after();
                wait_tun();
                return;
            }
            if (silent_)
                continue;
            if (!owner_.options_.tun_offload)
                server_.send_data(tun_in_, static_cast<std::size_t>(n));
            else if (!offload::splitRead(tun_in_, static_cast<std::size_t>(n),
                                         [this](const std::uint8_t* p, std::size_t size) { server_.send_data(p, size); }))
                refuse_tun_read(static_cast<std::size_t>(n));
        }
        after();
        // More may wait: taken after whatever else is ready (a wait now would miss them).
        asio::post(ctx_, [this] { read_tun(); });
    }

    // A read that is no packet the device announced (splitRead left it as it was) is dropped, counted,
    // and the first one logged with what it holds, as the client's flow does.
    void refuse_tun_read(std::size_t size)
    {
        if (tun_refused_++ == 0)
            CRVN_LOG("a read from the TUN device was refused, no packet the device announced ("
                     << offload::describeRead(tun_in_, size) << "); later ones are counted only");
        const std::lock_guard<std::mutex> lock(owner_.mutex_);
        owner_.record_.tun_refused_reads = tun_refused_;
    }

    void wait_datagrams()
    {
        udp_->async_wait(asio::ip::udp::socket::wait_read, [this](const std::error_code& ec) {
            if (ec != asio::error::operation_aborted)
                receive_datagrams();
        });
    }

    // Takes every datagram that waits, a batch per call, into the server; the socket's queue is what
    // bounds one turn.
    void receive_datagrams()
    {
        const int fd = udp_->native_handle();
        for (int round = 0; round < 8; ++round) {
            for (std::size_t i = 0; i < RECEIVE_BATCH; ++i) {
                receive_iov_[i] = {records_[i].data(), records_[i].size()};
                msghdr& h = receive_hdrs_[i].msg_hdr;
                h = msghdr{};
                h.msg_name = senders_[i].data();
                h.msg_namelen = static_cast<socklen_t>(senders_[i].capacity());
                h.msg_iov = &receive_iov_[i];
                h.msg_iovlen = 1;
                h.msg_control = controls_[i].bytes;
                h.msg_controllen = sizeof controls_[i].bytes;
            }
            const int got = ::recvmmsg(fd, receive_hdrs_.data(), RECEIVE_BATCH, MSG_DONTWAIT, nullptr);
            for (int i = 0; i < got; ++i) {
                const msghdr& h = receive_hdrs_[i].msg_hdr;
                const std::size_t total = receive_hdrs_[i].msg_len;
                if (silent_ || total == 0 || (h.msg_flags & MSG_TRUNC))
                    continue;
                senders_[i].resize(h.msg_namelen);
                const std::string& key = key_of(senders_[i]);
                const std::size_t segment = segment_of(h, total);
                for (std::size_t at = 0; at < total; at += segment) {
                    server_.read_context().prepare_buffer(datagram_);
                    const std::size_t n = std::min(segment, total - at);
                    if (n > datagram_.remaining())
                        break;
                    datagram_.write(records_[i].data() + at, n);
                    server_.datagram(key, datagram_);
                }
            }
            after();
            if (got < static_cast<int>(RECEIVE_BATCH)) {
                wait_datagrams();
                return;
            }
        }
        asio::post(ctx_, [this] { receive_datagrams(); });
    }

    // The size of each datagram of a message the kernel kept together, else the whole message's.
    std::size_t segment_of(const msghdr& h, std::size_t total) const
    {
        if (!gro_)
            return total;
        for (const cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), const_cast<cmsghdr*>(c))) {
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                int size = 0;
                std::memcpy(&size, CMSG_DATA(c), std::min<std::size_t>(sizeof size, c->cmsg_len - CMSG_LEN(0)));
                if (size > 0)
                    return static_cast<std::size_t>(size);
            }
        }
        return total;
    }

    // A UDP client's address as the server knows it: its socket address bytes. Datagrams come in runs
    // from one client, so the last key is kept rather than made again.
    const std::string& key_of(const asio::ip::udp::endpoint& ep)
    {
        if (!(ep == last_sender_) || last_key_.empty()) {
            last_sender_ = ep;
            last_key_ = endpoint_key(ep);
        }
        return last_key_;
    }

    void flush_datagrams()
    {
        if (udp_ && !sends_.empty())
            sends_.flush(udp_->native_handle(), *send_stats_);
    }

    void accept()
    {
        acceptor_->async_accept([this](const std::error_code& ec, asio::ip::tcp::socket socket) {
            if (ec == asio::error::operation_aborted)
                return;
            if (!ec) {
                const std::string key = "tcp#" + std::to_string(++connections_);
                {
                    const std::lock_guard<std::mutex> lock(owner_.mutex_);
                    owner_.record_.connections = connections_;
                }
                streams_.emplace(key, std::make_unique<Connection>(std::move(socket)));
                server_.stream_open(key);  // may let an older client go
                after();
                if (streams_.count(key))
                    read_stream(key);
            }
            accept();
        });
    }

    void read_stream(const std::string& key)
    {
        Connection& c = *streams_.at(key);
        server_.read_context().prepare_buffer(c.in);
        c.socket.async_read_some(asio::buffer(c.in.data(), c.in.remaining()),
                                 [this, key](const std::error_code& ec, std::size_t n) {
                                     const auto it = streams_.find(key);
                                     if (it == streams_.end())
                                         return;
                                     if (ec) {
                                         close_stream(key);
                                         return;
                                     }
                                     it->second->in.set_size(n);
                                     const bool keep = server_.stream_bytes(key, it->second->in);
                                     after();
                                     if (!keep) {
                                         close_stream(key);
                                         return;
                                     }
                                     if (streams_.count(key))
                                         read_stream(key);
                                 });
    }

    void send(const std::string& to, std::string_view packet)
    {
        if (silent_)
            return;
        if (udp_) {
            if (sends_.full())
                flush_datagrams();
            asio::ip::udp::endpoint ep;
            try {
                ep = endpoint_of(to);
            } catch (const std::exception&) {
                return;
            }
            sends_.copy(ConstBuffer(reinterpret_cast<const unsigned char*>(packet.data()), packet.size(), true), &ep);
            return;
        }
        const auto it = streams_.find(to);
        if (it == streams_.end() || packet.size() > 0xffff)
            return;
        Connection& c = *it->second;
        std::string framed;
        framed.reserve(packet.size() + 2);
        framed.push_back(static_cast<char>(packet.size() >> 8));
        framed.push_back(static_cast<char>(packet.size() & 0xff));
        framed += packet;
        c.out.push_back(std::move(framed));
        if (c.writing == 0)
            write_stream(to);
    }

    // One write in flight per connection, gathering what waits.
    void write_stream(const std::string& key)
    {
        Connection& c = *streams_.at(key);
        c.pieces.clear();
        for (const std::string& f : c.out)
            c.pieces.emplace_back(f.data(), f.size());
        c.writing = c.out.size();
        asio::async_write(c.socket, c.pieces, [this, key](const std::error_code& ec, std::size_t) {
            const auto it = streams_.find(key);
            if (it == streams_.end())
                return;
            Connection& conn = *it->second;
            if (ec) {
                close_stream(key);
                return;
            }
            conn.out.erase(conn.out.begin(), conn.out.begin() + static_cast<std::ptrdiff_t>(conn.writing));
            conn.writing = 0;
            if (!conn.out.empty())
                write_stream(key);
        });
    }

    void ended(const std::string& to)
    {
        // A stream session that ends closes its connection, once what was queued has left.
        if (streams_.count(to))
            asio::post(ctx_, [this, to] { close_stream(to); });
    }

    void close_stream(const std::string& key)
    {
        const auto it = streams_.find(key);
        if (it == streams_.end())
            return;
        std::error_code ec;
        it->second->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        it->second->socket.close(ec);
        streams_.erase(it);
        server_.stream_closed(key);
        after();
    }

    TestPeer& owner_;
    asio::io_context ctx_{1};
    PeerServer server_;
    asio::steady_timer timer_;
    bool armed_ = false;
    Time armed_at_;
    std::optional<asio::ip::udp::socket> udp_;
    std::optional<asio::ip::tcp::acceptor> acceptor_;
    std::optional<asio::posix::stream_descriptor> tun_;
    std::optional<detail::TunWriter> writer_;  // after tun_: it writes to tun_'s descriptor until it is gone
    unsigned char tun_in_[offload::kVnetHeaderSize + offload::kMaxPacket];
    std::uint64_t tun_refused_ = 0;
    std::unordered_map<std::string, std::unique_ptr<Connection>> streams_;
    unsigned long connections_ = 0;
    // Datagrams: the receive records, their senders, control messages and headers, the datagram being
    // handed in; the send batch and its counters.
    struct alignas(cmsghdr) Control {
        unsigned char bytes[CMSG_SPACE(sizeof(int))];
    };
    std::vector<std::vector<unsigned char>> records_;
    std::vector<Control> controls_;
    BufferAllocated datagram_;
    bool gro_ = false;
    std::vector<asio::ip::udp::endpoint> senders_;
    std::vector<iovec> receive_iov_;
    std::vector<mmsghdr> receive_hdrs_;
    asio::ip::udp::endpoint last_sender_;
    std::string last_key_;
    UDPTransport::DatagramSendBatch sends_;
    SessionStats::Ptr send_stats_{new SessionStats()};
    unsigned short port_ = 0;
    bool silent_ = false;
};

TestPeer::TestPeer(Options options, PeerHooks hooks) : options_(std::move(options)), hooks_(std::move(hooks)) {}

TestPeer::~TestPeer()
{
    stop();
}

unsigned short TestPeer::start()
{
    if (loop_)
        throw std::logic_error("test peer already started");
    // The data-channel ciphers a client configuration admits by default (AEAD and CBC, not legacy).
    CryptoAlgs::allow_default_dc_algs<OpenSSLCryptoAPI>(nullptr, false, false);
    loop_ = std::make_unique<Loop>(*this);
    port_ = loop_->port();
    thread_ = std::thread([this] { loop_->run(); });
    return port_;
}

void TestPeer::stop()
{
    if (!loop_)
        return;
    loop_->stop();
    if (thread_.joinable())
        thread_.join();
    loop_.reset();
}

PeerRecord TestPeer::record() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return record_;
}

bool TestPeer::wait_until(const std::function<bool(const PeerRecord&)>& done, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(record_); });
}

void TestPeer::send_control(const std::string& text)
{
    if (loop_)
        loop_->post([text](PeerServer& s) { s.send_control(text); });
}

void TestPeer::renegotiate()
{
    if (loop_)
        loop_->post([](PeerServer& s) { s.renegotiate(); });
}

void TestPeer::drop()
{
    if (loop_)
        loop_->post([](PeerServer& s) { s.drop(); });
}

void TestPeer::inject(const std::string& packet)
{
    if (loop_)
        loop_->post([packet](PeerServer& s) { s.inject(packet); });
}

void TestPeer::set_silent(bool silent)
{
    if (loop_)
        loop_->set_silent(silent);
}

void TestPeer::release_push()
{
    if (loop_)
        loop_->post([](PeerServer& s) { s.release_push(); });
}

}  // namespace corvane::peer
