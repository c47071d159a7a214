#pragma once
// How the transports print a server endpoint in log lines and error texts: address, ":" and port, an
// IPv6 address in square brackets ("192.0.2.7:1194", "[2001:db8::1]:443").

#include <string>

namespace corvane {

template <typename Endpoint>
std::string endpoint_text(const Endpoint& endpoint)
{
    const auto address = endpoint.address();
    const std::string port = std::to_string(endpoint.port());
    if (address.is_v6())
        return "[" + address.to_string() + "]:" + port;
    return address.to_string() + ":" + port;
}

}  // namespace corvane
