#pragma once
// Running the transports on a real event loop in the tests: a server list with one server, the
// statistics the client keeps, and the loop helpers of tests/support/transport_loop.hpp.

#include <string>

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

}  // namespace corvane::test
