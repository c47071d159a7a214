// The tun-properties engine on a large push: 10,000 routes (half of them IPv6), with addresses, DNS,
// proxies and redirection, configured into a capture and rendered, as the tun client does at every
// tunnel start and pushed update. The figure is the wall time of one run; the goal is under 50 ms.
#include <benchmark/benchmark.h>

#include <string>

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
}
BENCHMARK(BM_ConfigureBuilder10kRoutes)->Unit(benchmark::kMillisecond)->UseRealTime();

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
