/*
 * Wraps the proxy's host and port in a new TCP server list, replacing any earlier one.
 */
#include "core/corvane/transport/http_proxy_options.hpp"

namespace corvane::HTTPProxyTransport {

void Options::set_proxy_server(const std::string& host, const std::string& port)
{
    proxy_list.reset(new RemoteList(host, port, Protocol(Protocol::TCP), "http proxy port"));
}

}  // namespace corvane::HTTPProxyTransport
