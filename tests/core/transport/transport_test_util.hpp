#pragma once
// Running the transports on a real event loop in the tests: a factory configured against a server
// list with one server, a recording parent, and a loop run until a condition holds (or a deadline
// passes, so that a hang fails fast).

#include <asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <string>

#include "core/corvane/client/my_session_stats.hpp"
#include "core/corvane/transport/remote_list.hpp"
#include "core/corvane/transport/socket_protect.hpp"
#include "tests/core/transport/remote_list_fixture.hpp"
#include "tests/support/transport_fakes.hpp"

namespace corvane::test {

using Stats = ClientAPI::MySessionStats;

// A packet behind its 2-byte big-endian length.
inline std::string framed(const std::string& packet)
{
    std::string out;
    out.push_back(static_cast<char>(packet.size() >> 8));
    out.push_back(static_cast<char>(packet.size() & 0xff));
    return out + packet;
}

// Runs handlers one at a time until `done` answers true; false after the deadline.
inline bool run_until(asio::io_context& io, const std::function<bool()>& done,
                      std::chrono::milliseconds deadline = std::chrono::seconds(20))
{
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        if (io.stopped())
            io.restart();
        io.run_one_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Runs whatever is ready, without waiting.
inline void drain(asio::io_context& io)
{
    io.restart();
    io.poll();
}

// One server, `host` and `port`; with `address`, already resolved to it.
inline RemoteList::Ptr one_server(const std::string& host, int port, Protocol proto, const char* address = nullptr)
{
    RemoteList::Ptr list(new RemoteList(host, std::to_string(port), proto, "test"));
    if (address)
        give_addresses(*list->get_item(0), {address});
    return list;
}

// Answers with a fixed verdict and remembers what it was asked.
class TestSocketProtect : public BaseSocketProtect {
public:
    explicit TestSocketProtect(bool allow) : allow_(allow) {}
    bool socket_protect(int socket, const IP::Addr& endpoint) override
    {
        asked_socket = socket;
        asked_endpoint = endpoint.to_string();
        return allow_;
    }
    int asked_socket = -1;
    std::string asked_endpoint;

private:
    bool allow_;
};

}  // namespace corvane::test
