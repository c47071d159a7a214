#pragma once
// Running the transports on a real event loop in the tests: a server list with one server, the
// statistics the client keeps, and the loop helpers of tests/support/transport_loop.hpp.

#include <string>
#include <utility>

#include <asio/io_context.hpp>

#include "core/corvane/client/my_session_stats.hpp"
#include "core/corvane/transport/remote_list.hpp"
#include "tests/core/transport/remote_list_fixture.hpp"
#include "tests/support/transport_fakes.hpp"
#include "tests/support/transport_loop.hpp"

namespace corvane::test {

using Stats = ClientAPI::MySessionStats;

// One server, `host` and `port`; with `address`, already resolved to it.
inline RemoteList::Ptr one_server(const std::string& host, int port, Protocol proto, const char* address = nullptr)
{
    RemoteList::Ptr list(new RemoteList(host, std::to_string(port), proto, "test"));
    if (address)
        give_addresses(*list->get_item(0), {address});
    return list;
}

// A transport client of `Config`'s kind on its own loop, with the parent recording its calls; the
// client is stopped and the loop drained when the fixture ends.
template <typename Config>
struct TransportClientFixture {
    asio::io_context io;
    Stats::Ptr stats{new Stats()};
    typename Config::Ptr config = Config::new_obj();
    RecordingTransportParent parent;
    TransportClient::Ptr client;

    explicit TransportClientFixture(RemoteList::Ptr list = {})
    {
        config->server_list = std::move(list);
        config->frame.reset(new Frame());
        config->stats = stats;
    }
    ~TransportClientFixture()
    {
        if (client)
            client->stop();
        client.reset();
        drain(io);
    }
    TransportClientFixture(const TransportClientFixture&) = delete;
    TransportClientFixture& operator=(const TransportClientFixture&) = delete;

    void start()
    {
        client = config->create_client(io, &parent);
        client->start();
    }
    // Runs until the client connected (true) or failed.
    bool connected()
    {
        return run_until(io, [&] { return !parent.calls.empty() && parent.calls.back() != "transport_waiting" &&
                                          parent.calls.back() != "transport_resolving"; }) &&
               parent.calls.back() == "transport_connecting";
    }
};

}  // namespace corvane::test
