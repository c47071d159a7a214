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
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <iostream>
#include <stdexcept>

#include "core/corvane/foundation/log.hpp"
#include "core/corvane/openssl/crypto/crypto_algs.hpp"
#include "core/corvane/openssl/crypto/openssl_crypto_api.hpp"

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

// A TUN device (IP packets without a header, non-blocking) with the server's tunnel addresses, up.
int open_server_tun(const PeerOptions& o)
{
    const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error(std::string("cannot open /dev/net/tun: ") + std::strerror(errno));
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, "crvnpeer%d", IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
        ::close(fd);
        throw std::runtime_error(std::string("cannot make a TUN device: ") + std::strerror(errno));
    }
    const std::string dev = ifr.ifr_name;
    try {
        ip_batch("addr add " + o.server_ip4 + "/" + o.netmask4 + " dev " + dev + "\naddr add " + o.server_ip6 + "/" +
                 std::to_string(o.prefix6) + " dev " + dev + " nodad\nlink set dev " + dev + " up\n");
    } catch (...) {
        ::close(fd);
        throw;
    }
    return fd;
}

}  // namespace

// The sockets, the housekeeping timer and the PeerServer, all used on the peer's thread only.
class TestPeer::Loop {
public:
    Loop(TestPeer& owner)
        : owner_(owner),
          server_(owner.options_, owner.hooks_, [this](const std::string& to, const std::string& p) { send(to, p); },
                  [this](const std::string& to) { ended(to); }, owner.record_, owner.mutex_),
          timer_(ctx_)
    {
        const asio::ip::address addr = asio::ip::make_address(owner.options_.listen);
        if (owner.options_.transport == Transport::UDP) {
            udp_.emplace(ctx_, asio::ip::udp::endpoint(addr, owner.options_.port));
            port_ = udp_->local_endpoint().port();
        } else {
            acceptor_.emplace(ctx_, asio::ip::tcp::endpoint(addr, owner.options_.port));
            port_ = acceptor_->local_endpoint().port();
        }
        if (owner.options_.echo == Echo::TUN) {
            tun_.emplace(ctx_, open_server_tun(owner.options_));
            server_.set_deliver([this](const Buffer& packet) {
                // A full device queue drops the packet, as a link would.
                [[maybe_unused]] const ssize_t n = ::write(tun_->native_handle(), packet.c_data(), packet.size());
            });
        }
    }

    unsigned short port() const noexcept { return port_; }

    void run()
    {
        PeerLog log;
        Log::global_log = &log;
        if (udp_)
            receive_datagram();
        else
            accept();
        if (tun_)
            read_tun();
        // A handler that throws is logged and the loop goes on: nothing may end the peer's thread.
        for (;;) {
            try {
                ctx_.run();
                break;
            } catch (const std::exception& e) {
                CRVN_LOG("event loop: " << e.what());
            }
        }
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
    // After each entry into the server: waiters look at the record again (it changes only under its
    // mutex) and the timer follows the server's next housekeeping.
    void after()
    {
        owner_.changed_.notify_all();
        arm_timer();
    }

    void arm_timer()
    {
        const Time next = server_.next_housekeeping();
        if (next.is_infinite()) {
            timer_.cancel();
            return;
        }
        const Time now = Time::now();
        const std::uint64_t ticks = next > now ? (next - now).raw() : 0;
        timer_.expires_after(std::chrono::milliseconds(ticks * 1000 / 1024 + 1));
        timer_.async_wait([this](const std::error_code& ec) {
            if (ec || silent_)
                return;
            server_.housekeeping();
            after();
        });
    }

    void read_tun()
    {
        tun_->async_wait(asio::posix::stream_descriptor::wait_read, [this](const std::error_code& ec) {
            if (ec == asio::error::operation_aborted)
                return;
            for (int i = 0; i < 64; ++i) {
                const ssize_t n = ::read(tun_->native_handle(), tun_in_, sizeof tun_in_);
                if (n <= 0)
                    break;
                if (!silent_)
                    server_.send_data(tun_in_, static_cast<std::size_t>(n));
            }
            after();
            read_tun();
        });
    }

    void receive_datagram()
    {
        server_.read_context().prepare_buffer(in_);
        udp_->async_receive_from(asio::buffer(in_.data(), in_.remaining()), from_,
                                 [this](const std::error_code& ec, std::size_t n) {
                                     if (ec == asio::error::operation_aborted)
                                         return;
                                     if (!ec && !silent_) {
                                         in_.set_size(n);
                                         server_.datagram(endpoint_key(from_), in_);
                                         after();
                                     }
                                     receive_datagram();
                                 });
    }

    void accept()
    {
        acceptor_->async_accept([this](const std::error_code& ec, asio::ip::tcp::socket socket) {
            if (ec == asio::error::operation_aborted)
                return;
            if (!ec) {
                close_stream();
                stream_.emplace(std::move(socket));
                stream_key_ = "tcp#" + std::to_string(++connections_);
                {
                    const std::lock_guard<std::mutex> lock(owner_.mutex_);
                    owner_.record_.connections = connections_;
                }
                owner_.changed_.notify_all();
                server_.stream_open(stream_key_);
                after();
                read_stream(stream_key_);
            }
            accept();
        });
    }

    void read_stream(const std::string& key)
    {
        server_.read_context().prepare_buffer(in_);
        stream_->async_read_some(asio::buffer(in_.data(), in_.remaining()),
                                 [this, key](const std::error_code& ec, std::size_t n) {
                                     if (ec || key != stream_key_) {
                                         if (key == stream_key_)
                                             close_stream();
                                         return;
                                     }
                                     in_.set_size(n);
                                     const bool keep = server_.stream_bytes(in_);
                                     after();
                                     if (!keep) {
                                         close_stream();
                                         return;
                                     }
                                     if (key == stream_key_ && stream_)
                                         read_stream(key);
                                 });
    }

    void send(const std::string& to, const std::string& packet)
    {
        if (silent_)
            return;
        if (udp_) {
            std::error_code ec;
            udp_->send_to(asio::buffer(packet), endpoint_of(to), 0, ec);
            return;
        }
        if (!stream_ || to != stream_key_ || packet.size() > 0xffff)
            return;
        std::string framed;
        framed.push_back(static_cast<char>(packet.size() >> 8));
        framed.push_back(static_cast<char>(packet.size() & 0xff));
        framed += packet;
        out_.push_back(std::move(framed));
        if (out_.size() == 1)
            write_stream();
    }

    // One write in flight; the rest waits in out_.
    void write_stream()
    {
        asio::async_write(*stream_, asio::buffer(out_.front()), [this, key = stream_key_](const std::error_code& ec, std::size_t) {
            if (key != stream_key_)
                return;
            if (ec) {
                close_stream();
                return;
            }
            out_.pop_front();
            if (!out_.empty())
                write_stream();
        });
    }

    void ended(const std::string& to)
    {
        // A stream session that ends closes its connection, once what was queued has left.
        if (stream_ && to == stream_key_)
            asio::post(ctx_, [this, to] {
                if (to == stream_key_)
                    close_stream();
            });
    }

    void close_stream()
    {
        if (stream_) {
            std::error_code ec;
            stream_->shutdown(asio::ip::tcp::socket::shutdown_both, ec);
            stream_->close(ec);
            stream_.reset();
        }
        stream_key_.clear();
        out_.clear();
    }

    TestPeer& owner_;
    asio::io_context ctx_{1};
    PeerServer server_;
    asio::steady_timer timer_;
    std::optional<asio::ip::udp::socket> udp_;
    std::optional<asio::ip::tcp::acceptor> acceptor_;
    std::optional<asio::ip::tcp::socket> stream_;
    std::optional<asio::posix::stream_descriptor> tun_;
    unsigned char tun_in_[65536];
    std::string stream_key_;
    unsigned long connections_ = 0;
    std::deque<std::string> out_;
    asio::ip::udp::endpoint from_;
    BufferAllocated in_;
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
