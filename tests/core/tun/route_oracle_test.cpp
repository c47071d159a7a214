// Routes against an outside oracle of RFC 4632 prefixes: for every (network, netmask) pair of
// tests/data/tun/route_oracle.txt (made by Python's ipaddress module, see make_route_oracle.py), a route
// is added exactly where ip_network(..., strict=True) accepts the pair, with its prefix length, and
// "route is not canonical" is logged exactly where only strict=False accepts it.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "core/corvane/foundation/ip_addr.hpp"
#include "core/corvane/tun/tun_prop.hpp"
#include "tests/core/tun/tun_prop_run.hpp"
#include "tests/support/data_files.hpp"

namespace corvane {
namespace {

TEST(TunProp, RoutesMatchTheOracle)
{
    std::istringstream in(test::read_data("tun/route_oracle.txt"));
    TunProp::Config config;
    config.layer = Layer(Layer::OSI_LAYER_3);
    const auto step = [&](test::RecordingTunBuilder& b, OptionList& o) {
        TunProp::configure_builder(b, nullptr, IP::Addr(), config, o);
    };
    int family = 0;
    std::string network, mask, verdict;
    int prefix_len = 0;
    std::size_t counts[3] = {};
    while (in >> family >> network >> mask >> verdict >> prefix_len) {
        const std::string route =
            family == 4 ? "route " + network + " " + mask : "route-ipv6 " + network + "/" + mask;
        SCOPED_TRACE(route + " (" + verdict + ")");
        const test::TunPropOutcome out =
            test::run_tun_prop("ifconfig 10.8.0.6 10.8.0.5,ifconfig-ipv6 fd00::2/64," + route, step);
        ASSERT_EQ(out.error, "");
        std::string added;
        for (const std::string& c : out.calls)
            if (c.rfind("tun_builder_add_route(", 0) == 0)
                added = c;
        const bool not_canonical =
            out.log.size() == 1 &&
            out.log[0].find(": tun_prop_error: route is not canonical") != std::string::npos;
        if (verdict == "strict") {
            ++counts[0];
            EXPECT_EQ(added, "tun_builder_add_route(" + network + ", " + std::to_string(prefix_len) +
                                 ", -1, " + (family == 6 ? "true" : "false") + ")");
            EXPECT_TRUE(out.log.empty());
        } else if (verdict == "loose") {
            ++counts[1];
            EXPECT_EQ(added, "");
            EXPECT_TRUE(not_canonical);
        } else {
            ++counts[2];
            EXPECT_EQ(added, "");
            EXPECT_EQ(out.log.size(), 1u);
            EXPECT_FALSE(not_canonical);
        }
    }
    // The fixture holds all three kinds.
    EXPECT_GT(counts[0], 100u);
    EXPECT_GT(counts[1], 100u);
    EXPECT_GT(counts[2], 100u);
}

}  // namespace
}  // namespace corvane
