#pragma once
// The HTTP proxy transport on a real event loop in the tests: a factory whose proxy is on loopback, a
// recording parent, and a proxy written in the test that accepts any number of connections and records
// what each one receives.

#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "core/corvane/openssl/crypto/openssl_crypto_api.hpp"
#include "core/corvane/openssl/crypto/openssl_random.hpp"
#include "core/corvane/openssl/ssl/ssl_config.hpp"
#include "core/corvane/transport/http_proxy_transport.hpp"
#include "tests/core/transport/transport_test_util.hpp"

namespace corvane::test {

// A proxy written in the test: every connection it accepts records what arrives and is written to by
// the test.
struct ScriptedProxy {
    struct Conn {
        explicit Conn(asio::io_context& io) : socket(io) {}
        asio::ip::tcp::socket socket;
        std::array<char, 4096> buf{};
        std::string received;
        bool closed = false;  // the client closed its side

        void write(const std::string& bytes) { asio::write(socket, asio::buffer(bytes)); }
        void close()
        {
            std::error_code ignored;
            socket.close(ignored);
        }
    };

    asio::io_context& io;
    asio::ip::tcp::acceptor acceptor;
    std::vector<std::unique_ptr<Conn>> conns;

    explicit ScriptedProxy(asio::io_context& io)
        : io(io), acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
    {
        accept_next();
    }
    // The aborted accept and reads complete on the loop after this is gone: they must not touch it.
    ~ScriptedProxy() { *alive = false; }
    ScriptedProxy(const ScriptedProxy&) = delete;
    ScriptedProxy& operator=(const ScriptedProxy&) = delete;
    int port() const { return acceptor.local_endpoint().port(); }

    // Runs the loop until connection `i` (from 0) holds a whole request (up to its empty line); it is
    // then returned with the request, which is removed from what it received.
    Conn& request(std::size_t i, std::string& request)
    {
        const bool got = run_until(io, [&] {
            return conns.size() > i && conns[i]->received.find("\r\n\r\n") != std::string::npos;
        });
        if (!got)
            throw std::runtime_error("no request on proxy connection " + std::to_string(i));
        Conn& c = *conns[i];
        const std::size_t end = c.received.find("\r\n\r\n") + 4;
        request = c.received.substr(0, end);
        c.received.erase(0, end);
        return c;
    }

private:
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);

    void accept_next()
    {
        conns.push_back(std::make_unique<Conn>(io));
        acceptor.async_accept(conns.back()->socket, [this, alive = alive](const std::error_code& error) {
            if (!*alive || error)
                return;
            read(*conns.back());
            accept_next();
        });
    }
    void read(Conn& c)
    {
        c.socket.async_read_some(asio::buffer(c.buf), [this, &c, alive = alive](const std::error_code& error,
                                                                               std::size_t n) {
            if (!*alive)
                return;
            if (error) {
                c.closed = true;
                return;
            }
            c.received.append(c.buf.data(), n);
            read(c);
        });
    }
};

struct HttpProxyFixture {
    asio::io_context io;
    Stats::Ptr stats{new Stats()};
    OpenSSLContext::Config::LibContext libctx{OpenSSLContext::Config::LIBCTX_LEGACY};
    HTTPProxyTransport::Options::Ptr options{new HTTPProxyTransport::Options()};
    HTTPProxyTransport::ClientConfig::Ptr config = HTTPProxyTransport::ClientConfig::new_obj();
    RecordingTransportParent parent;
    TransportClient::Ptr client;

    // The server as given; the proxy is set by proxy_at.
    explicit HttpProxyFixture(const std::string& server_host = "vpn.example.net", int server_port = 1194)
    {
        config->server_list = one_server(server_host, server_port, Protocol(Protocol::TCP));
        config->frame.reset(new Frame());
        config->stats = stats;
        config->http_proxy_options = options;
        config->rng.reset(new OpenSSLRandom());
        config->digest_factory.reset(new CryptoDigestFactory<OpenSSLCryptoAPI>(libctx.ctx()));
    }
    ~HttpProxyFixture()
    {
        if (client)
            client->stop();
        client.reset();
        drain(io);
    }

    // The proxy at 127.0.0.1:port, already resolved.
    void proxy_at(int port)
    {
        options->set_proxy_server("127.0.0.1", std::to_string(port));
        give_addresses(*options->proxy_list->get_item(0), {"127.0.0.1"});
    }
    void start()
    {
        client = config->create_client(io, &parent);
        client->start();
    }
    void credentials(const std::string& user, const std::string& pass, HTTPProxyTransport::AuthMethod method,
                     bool cleartext)
    {
        options->username = user;
        options->password.assign(pass);
        options->auth_method = method;
        options->cleartext_allowed = cleartext;
    }
    // Runs until the parent heard `call` (true), or an error (false).
    bool until_call(const std::string& call)
    {
        run_until(io, [&] {
            for (const std::string& c : parent.calls)
                if (c == call || c.rfind("proxy_error", 0) == 0 || c.rfind("transport_error", 0) == 0)
                    return true;
            return false;
        });
        for (const std::string& c : parent.calls)
            if (c == call)
                return true;
        return false;
    }
    // Runs until the parent heard a final error and returns it ("" after the deadline).
    std::string final_error()
    {
        std::string found;
        run_until(io, [&] {
            for (const std::string& c : parent.calls)
                if (c.rfind("proxy_error", 0) == 0 || c.rfind("transport_error", 0) == 0) {
                    found = c;
                    return true;
                }
            return false;
        });
        return found;
    }
    bool send(const std::string& bytes) { return send_packet(*client, bytes); }
};

}  // namespace corvane::test
