// The tun-properties engine on a large push: 10,000 routes (half of them IPv6), with addresses, DNS,
// proxies and redirection, configured into a capture and rendered, as the tun client does at every
// tunnel start and pushed update. The figure is the wall time of one run; the goal is under 50 ms. Its
// ceiling is what any implementation does at least with the same parsed push: read each route's address
// and mask with the C library and render them back as text (the routes are nearly all of the push).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/corvane/foundation/ip_addr.hpp"
#include "core/corvane/foundation/option_list.hpp"
#include "core/corvane/tun/tun_builder_capture.hpp"
#include "core/corvane/tun/tun_prop.hpp"

using namespace corvane;

namespace {

constexpr int ROUTES = 10000;

const std::string& push_text()
{
    static const std::string text = [] {
        std::string t =
            "topology subnet,ifconfig 10.8.0.2 255.255.0.0,route-gateway 10.8.0.1,ifconfig-ipv6 fd00::2/64 "
            "fd00::1,"
            "redirect-gateway def1 ipv6,dhcp-option DNS 10.8.0.1,dhcp-option DOMAIN corp.example,"
            "dhcp-option PROXY_HTTP proxy.corp.example 8080,route-metric 50,tun-mtu 1500";
        for (int i = 0; i < ROUTES / 2; ++i) {
            t += ",route 10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0 255.255.255.0";
            t +=
                ",route-ipv6 fd00:" + std::to_string(i / 1000 + 1) + ":" + std::to_string(i % 1000) + "::/48";
        }
        return t;
    }();
    return text;
}

TunProp::Config config()
{
    TunProp::Config c;
    c.layer = Layer(Layer::OSI_LAYER_3);
    c.mtu_max = 1500;
    return c;
}

// configure_builder and the capture's text, on an option list parsed once.
void BM_ConfigureBuilder10kRoutes(benchmark::State& state)
{
    OptionList options = OptionList::parse_pushed_text(push_text(), nullptr);
    const IP::Addr server = IP::Addr::from_string("198.51.100.7");
    const TunProp::Config settings = config();
    for (auto _ : state) {
        TunBuilderCapture capture;
        TunProp::configure_builder(capture, nullptr, server, settings, options);
        std::string text = capture.to_string();
        benchmark::DoNotOptimize(text);
        if (capture.add_routes.size() != ROUTES)
            state.SkipWithError("routes missing");
    }
    state.SetLabel("ceiling=BM_RawRoutes10k/real_time");
}
BENCHMARK(BM_ConfigureBuilder10kRoutes)->Unit(benchmark::kMillisecond)->UseRealTime();

// The ceiling: the same parsed push's routes read with inet_pton into a table and rendered with
// inet_ntop, nothing checked beyond what the C library checks.
void BM_RawRoutes10k(benchmark::State& state)
{
    struct Route {
        int family;
        unsigned char address[16];
        int prefix;
    };
    const OptionList options = OptionList::parse_pushed_text(push_text(), nullptr);
    for (auto _ : state) {
        std::vector<Route> routes;
        for (const Option& o : options) {
            Route r{};
            if (o.size() >= 3 && o.ref(0) == "route") {
                in_addr mask{};
                if (::inet_pton(AF_INET, o.ref(1).c_str(), r.address) != 1 ||
                    ::inet_pton(AF_INET, o.ref(2).c_str(), &mask) != 1)
                    state.SkipWithError("a route does not parse");
                r.family = AF_INET;
                r.prefix = __builtin_popcount(mask.s_addr);
            } else if (o.size() >= 2 && o.ref(0) == "route-ipv6") {
                const std::string& text = o.ref(1);
                const std::size_t slash = text.find('/');
                if (slash == std::string::npos || ::inet_pton(AF_INET6, text.substr(0, slash).c_str(), r.address) != 1)
                    state.SkipWithError("a route does not parse");
                r.family = AF_INET6;
                r.prefix = std::atoi(text.c_str() + slash + 1);
            } else {
                continue;
            }
            routes.push_back(r);
        }
        std::string text;
        char address[INET6_ADDRSTRLEN];
        for (const Route& r : routes) {
            ::inet_ntop(r.family, r.address, address, sizeof address);
            text += address;
            text += '/';
            text += std::to_string(r.prefix);
            text += '\n';
        }
        benchmark::DoNotOptimize(text);
        if (routes.size() != ROUTES)
            state.SkipWithError("routes missing");
    }
}
BENCHMARK(BM_RawRoutes10k)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with the push text parsed in each run. No budget: 10,000 routes are more than the session's
// budget for pushed options admits, so they can only come from several pushes merged.
void BM_ParseAndConfigure10kRoutes(benchmark::State& state)
{
    const IP::Addr server = IP::Addr::from_string("198.51.100.7");
    const TunProp::Config settings = config();
    for (auto _ : state) {
        OptionList options = OptionList::parse_pushed_text(push_text(), nullptr);
        TunBuilderCapture capture;
        TunProp::configure_builder(capture, nullptr, server, settings, options);
        std::string text = capture.to_string();
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_ParseAndConfigure10kRoutes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
