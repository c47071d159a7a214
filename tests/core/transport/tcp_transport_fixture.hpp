#pragma once
// A stream transport client against a server written in the test: the peer accepts one connection on
// loopback, records what arrives, can echo it and writes what the test gives it.

#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include <array>
#include <memory>
#include <string>

#include "core/corvane/transport/tcp_transport.hpp"
#include "tests/core/transport/transport_test_util.hpp"

namespace corvane::test {

struct TcpPeer {
    asio::ip::tcp::acceptor acceptor;
    asio::ip::tcp::socket conn;
    std::array<char, 65536> buf{};
    bool accepted = false;
    bool closed = false;  // the client closed its side
    bool echo = false;
    std::string received;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);

    explicit TcpPeer(asio::io_context& io, const char* address = "127.0.0.1")
        : acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address(address), 0)), conn(io)
    {
        acceptor.async_accept(conn, [this, alive = alive](const std::error_code& error) {
            if (error || !*alive)
                return;
            accepted = true;
            read();
        });
    }
    // A peer ends before the fixture that owns the I/O context drains it: the handlers that closing
    // its sockets cancels run after it is gone, and must not touch it.
    ~TcpPeer() { *alive = false; }
    TcpPeer(const TcpPeer&) = delete;
    TcpPeer& operator=(const TcpPeer&) = delete;

    void read()
    {
        conn.async_read_some(asio::buffer(buf), [this, alive = alive](const std::error_code& error, std::size_t n) {
            if (!*alive)
                return;
            if (error) {
                closed = true;
                return;
            }
            received.append(buf.data(), n);
            if (echo)
                asio::write(conn, asio::buffer(buf.data(), n));
            read();
        });
    }
    void write(const std::string& bytes) { asio::write(conn, asio::buffer(bytes)); }
    int port() const { return acceptor.local_endpoint().port(); }
};

struct TcpFixture : TransportClientFixture<TCPTransport::ClientConfig> {
    using TransportClientFixture::TransportClientFixture;
    TCPTransport::Client& tcp() { return static_cast<TCPTransport::Client&>(*client); }
    bool send(const std::string& bytes) { return send_packet(*client, bytes); }
};

}  // namespace corvane::test
