// Builds a server list from arbitrary profile text, then drives it through a random sequence of
// advances, overrides, resolved addresses, pushed cache lifetimes and endpoint queries, the way the
// client options, the connection driver and the transports use it.
//
// Input: byte 0 holds the settings (warn flag, address caching, random source), bytes 1-8 seed the
// random source, the profile text runs up to the first NUL byte, and every byte after it is one
// operation (some take the next byte as their argument). Nothing may escape but the list's own failures:
// option errors, bad ports, an undefined endpoint, a port that is not a number. The
// position must stay sound: there is always a current server, and a delivered endpoint carries the
// server's port.
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/corvane/foundation/host_port.hpp"
#include "core/corvane/foundation/log.hpp"
#include "core/corvane/foundation/number_parse.hpp"
#include "core/corvane/foundation/option_list.hpp"
#include "core/corvane/openssl/crypto/mt_rand.hpp"
#include "core/corvane/transport/remote_list.hpp"
#include "fuzz/require.hpp"

using fuzz::require;

using namespace corvane;

namespace {

class DropLog : public ClientAPI::LogReceiver {
public:
    void on_log(const ClientAPI::LogLine& line) override
    {
        require(!line.text.empty() && line.text.back() == '\n');
    }
};

// Offers a server while it has offers left.
class Offers : public RemoteList::RemoteOverride {
public:
    RemoteList::Item::Ptr get() override
    {
        if (left == 0)
            return {};
        --left;
        RemoteList::Item::Ptr item(new RemoteList::Item());
        item->server_host = "override.example";
        item->server_port = "1194";
        item->transport_protocol = Protocol(Protocol::UDP);
        return item;
    }
    unsigned left = 0;
};

asio::ip::udp::resolver::results_type results(std::uint8_t arg)
{
    std::vector<asio::ip::udp::endpoint> endpoints;
    for (unsigned i = 0; i < arg % 5u; ++i) {
        if ((arg >> (3 + i % 5)) & 1)
            endpoints.emplace_back(asio::ip::make_address("2001:db8::" + std::to_string(i + 1)), 1194);
        else
            endpoints.emplace_back(asio::ip::make_address("192.0.2." + std::to_string(i + 1)), 1194);
    }
    return asio::ip::udp::resolver::results_type::create(endpoints.begin(), endpoints.end(), "h", "1194");
}

// One operation; returns how many argument bytes it used.
std::size_t step(RemoteList& list, Offers& offers, std::uint8_t op, std::uint8_t arg)
{
    switch (op % 12) {
    case 0:
        list.advance(static_cast<RemoteList::Advance>(arg % 3));
        return 1;
    case 1:
        list.reset_current_item();
        return 0;
    case 2:
        list.randomize();
        return 0;
    case 3:
        list.apply_server_override(arg & 1 ? "" : "srv" + std::to_string(arg) + ".example");
        return 1;
    case 4:
        // Port overrides are not validated: any digits, or none.
        list.apply_port_override(arg & 1 ? std::to_string(arg * 997u) : std::string(arg % 3, 'x'));
        return 1;
    case 5:
        list.apply_proto_version_override(arg % 4);
        return 1;
    case 6:
        list.set_endpoint_range(results(arg));
        return 1;
    case 7: {
        asio::ip::tcp::endpoint ep;
        list.get_endpoint(ep);
        require(ep.port() == std::stoul(list.get_item(list.current_index())->server_port));
        return 0;
    }
    case 8: {
        std::string host, port;
        Protocol proto;
        list.endpoint_available(&host, &port, &proto);
        require(host == list.current_server_host());
        return 0;
    }
    case 9: {
        OptionList push;
        push.add_item(Option("remote-cache-lifetime", std::to_string(static_cast<int>(arg) - 16)));
        list.set_cache_lifetime(push);
        return 1;
    }
    case 10:
        list.set_enable_cache(arg & 1);
        return 1;
    default:
        offers.left = arg % 3;
        list.set_remote_override(arg & 4 ? &offers : nullptr);
        return 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 9)
        return 0;
    const std::uint8_t settings = data[0];
    std::uint64_t seed = 0;
    for (int i = 1; i <= 8; ++i)
        seed = seed << 8 | data[i];
    const std::string_view rest(reinterpret_cast<const char*>(data + 9), size - 9);
    const std::size_t nul = rest.find('\0');
    const std::string_view text = rest.substr(0, nul);
    const std::string_view ops = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);

    DropLog log;
    ClientAPI::LogReceiver* const previous = Log::global_log;
    Log::global_log = &log;
    Offers offers;
    try {
        OptionList opt;
        OptionList::parse_from_config(opt, text, nullptr);
        opt.update_map();
        RandomAPI::Ptr rng;
        if (settings & 4)
            rng.reset(new MTRand(seed));
        RemoteList::Ptr list(new RemoteList(opt, "", settings & 1, rng));
        list->set_enable_cache(settings & 2);
        for (std::size_t i = 0; i < ops.size();) {
            const std::uint8_t op = static_cast<std::uint8_t>(ops[i++]);
            const std::uint8_t arg = i < ops.size() ? static_cast<std::uint8_t>(ops[i]) : 0;
            try {
                i += step(*list, offers, op, arg);
            } catch (const RemoteList::remote_list_error&) {
                // No address at the current position.
            } catch (const number_parse_exception&) {
                // A port override that is no port.
            }
            // A profile list is never empty, an override replaces it by one server, and every move
            // wraps: there is always a current server.
            require(list->item_index() < list->size());
        }
    } catch (const option_error&) {
    } catch (const HostPort::host_port_error&) {
    }
    Log::global_log = previous;
    return 0;
}
