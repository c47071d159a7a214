// The HTTP proxy client's whole exchange, on a real event loop against a proxy on loopback whose answers
// the input writes: the CONNECT, a 407 with its challenges, the answer with credentials on a new
// connection (Basic, Digest, or NTLM's two rounds on one connection), then a 200 and the first tunnel
// bytes, or a refusal; each answer arrives in pieces, the client reading each piece before the next is
// sent. Every exchange must end in exactly one of the parent's outcomes (connected, a proxy error or a
// transport error), never a crash, a hang or a leak.
//
// Input: byte 0 sets the client: bits 0-2 the authentication method (mod 5: none, Basic, Digest, NTLM,
// any), bit 3 allows Basic, bit 4 the parent carries the tunnel protocol, bit 5 HTTP/1.1, bit 6 no user
// name. Then the proxy's answers, taken in turn by each request that arrives on any connection: a flags
// byte (bits 0-5: piece size, 0 the whole answer; bit 6: close the connection after it), a length byte
// and that many bytes. A request with no answer left, and a connection the client waits on while the
// loop has nothing else to do, is closed.
// The standard headers come first: asio decides at its first inclusion whether the library has aligned
// allocation, and a unit that includes it earlier frees handler memory unlike the core's units.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include "core/corvane/init_process.hpp"
#include "core/corvane/openssl/crypto/openssl_crypto_api.hpp"
#include "core/corvane/openssl/ssl/ssl_config.hpp"
#include "core/corvane/transport/http_proxy_transport.hpp"
#include "tests/core/transport/transport_test_util.hpp"

using namespace corvane;

namespace {

// Digest client nonces and NTLM client challenges: the same for every run, so that findings reproduce.
class FixedRandom : public RandomAPI {
public:
    std::string name() const override { return "fixed"; }
    void rand_bytes(unsigned char* buf, std::size_t size) override { std::fill(buf, buf + size, 0x5A); }
    bool rand_bytes_noexcept(unsigned char* buf, std::size_t size) override
    {
        rand_bytes(buf, size);
        return true;
    }
};

struct Answer {
    std::size_t piece = 0;  // 0: whole
    bool close = false;
    std::string bytes;
};

struct Conn {
    explicit Conn(asio::io_context& io) : socket(io) {}
    asio::ip::tcp::socket socket;
    std::array<char, 2048> buf{};
    std::string received;
    std::string to_send;  // the rest of the answer, a piece per turn of the loop
    std::size_t piece = 0;
    bool close_after = false;
    bool open = true;
};

struct World {
    InitProcess::Init init;  // the Base64 codecs of Basic and NTLM
    OpenSSLContext::Config::LibContext libctx{OpenSSLContext::Config::LIBCTX_LEGACY};
    DigestFactory::Ptr digests{new CryptoDigestFactory<OpenSSLCryptoAPI>(libctx.ctx())};
    RandomAPI::Ptr rng{new FixedRandom()};
    Frame::Ptr frame{new Frame()};
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor{io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
};

World& world()
{
    static World* const instance = new World;  // kept for the run, as its loop and socket are
    return *instance;
}

class Proxy {
public:
    Proxy(World& w, std::vector<Answer> answers) : w_(w), answers_(std::move(answers)) { accept(); }
    ~Proxy()
    {
        w_.acceptor.cancel();
        for (auto& c : conns_)
            shut(*c);
        test::drain(w_.io);  // the aborted accept and reads run here, while this is still alive
    }

    // Sends the next piece of an answer in progress; false when none was waiting.
    bool send_piece()
    {
        for (auto& c : conns_) {
            if (!c->open || c->to_send.empty())
                continue;
            const std::size_t n = c->piece ? std::min(c->piece, c->to_send.size()) : c->to_send.size();
            std::error_code error;
            asio::write(c->socket, asio::buffer(c->to_send.data(), n), error);
            c->to_send.erase(0, n);
            if (error || (c->to_send.empty() && c->close_after))
                shut(*c);
            return true;
        }
        return false;
    }

    // Closes the oldest connection still open; false when none is.
    bool close_one()
    {
        for (auto& c : conns_)
            if (c->open) {
                shut(*c);
                return true;
            }
        return false;
    }

private:
    void accept()
    {
        conns_.push_back(std::make_unique<Conn>(w_.io));
        Conn& c = *conns_.back();
        w_.acceptor.async_accept(c.socket, [this, &c](const std::error_code& error) {
            if (error)
                return;
            read(c);
            accept();
        });
    }

    void read(Conn& c)
    {
        c.socket.async_read_some(asio::buffer(c.buf), [this, &c](const std::error_code& error, std::size_t n) {
            if (error) {
                shut(c);
                return;
            }
            c.received.append(c.buf.data(), n);
            answer_requests(c);
            if (c.open)
                read(c);
        });
    }

    // Each whole request takes the next answer; none left closes the connection.
    void answer_requests(Conn& c)
    {
        for (std::size_t end; c.open && (end = c.received.find("\r\n\r\n")) != std::string::npos;) {
            c.received.erase(0, end + 4);
            if (next_ == answers_.size()) {
                shut(c);
                return;
            }
            const Answer& a = answers_[next_++];
            c.to_send += a.bytes;
            c.piece = a.piece;
            c.close_after = a.close;
            if (c.to_send.empty() && c.close_after)
                shut(c);
        }
    }

    void shut(Conn& c)
    {
        if (!c.open)
            return;
        c.open = false;
        std::error_code ignored;
        c.socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        c.socket.close(ignored);
    }

    World& w_;
    std::vector<Answer> answers_;
    std::size_t next_ = 0;
    std::vector<std::unique_ptr<Conn>> conns_;
};

bool finished(const test::RecordingTransportParent& parent)
{
    for (const std::string& call : parent.calls)
        if (call == "transport_connecting" || call.rfind("proxy_error", 0) == 0 || call.rfind("transport_error", 0) == 0)
            return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    World& w = world();
    const std::uint8_t setup = data[0];

    std::vector<Answer> answers;
    for (std::size_t at = 1; at < size;) {
        Answer a;
        const std::uint8_t flags = data[at++];
        a.piece = flags & 0x3f;
        a.close = flags & 0x40;
        const std::size_t wanted = at < size ? data[at++] : 0;
        const std::size_t n = std::min<std::size_t>(wanted, size - at);
        a.bytes.assign(reinterpret_cast<const char*>(data + at), n);
        at += n;
        answers.push_back(std::move(a));
    }

    HTTPProxyTransport::Options::Ptr options(new HTTPProxyTransport::Options());
    options->set_proxy_server("127.0.0.1", std::to_string(w.acceptor.local_endpoint().port()));
    test::give_addresses(*options->proxy_list->get_item(0), {"127.0.0.1"});
    options->auth_method = static_cast<HTTPProxyTransport::AuthMethod>((setup & 7) % 5);
    options->cleartext_allowed = setup & 0x08;
    options->http_version = (setup & 0x20) ? "1.1" : "";
    if (!(setup & 0x40)) {
        options->username = "DOM\\user";
        options->password.assign("secret");
    }

    HTTPProxyTransport::ClientConfig::Ptr config = HTTPProxyTransport::ClientConfig::new_obj();
    config->server_list = test::one_server("vpn.example.net", 1194, Protocol(Protocol::TCP));
    config->frame = w.frame;
    config->stats.reset(new test::Stats());
    config->http_proxy_options = options;
    config->rng = w.rng;
    config->digest_factory = w.digests;

    test::RecordingTransportParent parent;
    parent.carries_tunnel = setup & 0x10;
    {
        Proxy proxy(w, std::move(answers));
        TransportClient::Ptr client = config->create_client(w.io, &parent);
        client->start();
        // Runs whatever is ready; when nothing is, the proxy sends its next piece, else gives up on a
        // connection. Loopback delivers a write before the loop looks again, so nothing is ever waited
        // for: the loop only stops short when the proxy has nothing left and every connection is closed.
        for (int turns = 0; !finished(parent); ++turns) {
            if (turns > 100000)
                std::abort();  // the client neither finishes nor lets go
            w.io.restart();
            if (w.io.poll() > 0)
                continue;
            if (!proxy.send_piece() && !proxy.close_one())
                break;
        }
        client->stop();
        client.reset();
    }
    test::drain(w.io);
    // Every exchange has an outcome: a closed connection is an error at the latest.
    if (!finished(parent))
        std::abort();
    return 0;
}
