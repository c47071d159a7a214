// Feeds arbitrary bytes to the device watch as one datagram of rtnetlink events about a tunnel of
// interface index 7 with tables 1000 and 2000, whose host expects a route, an address and a rule of
// each family, and a rule ahead that looks up the main table. No input may read outside the datagram.
#include <cstdint>
#include <cstdlib>

#include "platform/ne/tun_device_watch.hpp"

using namespace platform::ne;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const IpState expected = [] {
        IpState s;
        s.inet.addresses = {{"10.8.0.2", 24}};
        s.inet.routes = {{"0.0.0.0/0", ""}, {"203.0.113.5/32", "throw"}};
        s.inet.guard = {{"0.0.0.0/0", "unreachable"}};
        s.inet.rule = s.inet.guardRule = true;
        s.inet6.addresses = {{"fd00::2", 64}};
        s.inet6.routes = {{"::/0", ""}};
        s.inet6.rule = true;
        return s;
    }();
    static ExpectedRouting* const watched = [] {
        auto* w = new ExpectedRouting(7, {"crvn0", 1000, 9000, 2000, 9001});
        w->expect(&expected, {254});
        return w;
    }();
    (void)watched->holdsChange(data, size);
    return 0;
}
