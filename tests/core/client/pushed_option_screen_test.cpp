// Which option of a push with an unsafe byte refuses it whole, and which pushes are read with the bad
// value left to the tunnel's settings.

#include "core/corvane/client/pushed_option_screen.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvane::ClientProto {
namespace {

using namespace std::string_literals;

TEST(PushedOptionScreen, OnlyValuesLeftOutAloneMayHoldAnUnsafeByte)
{
    struct Case {
        std::string push;
        std::string refused;  // empty: read
    };
    const Case cases[] = {
        // Domains, DNS servers' addresses and proxy hosts: C0 controls, DEL and invalid UTF-8 go alone.
        {"route 10.1.0.0 255.255.0.0,dhcp-option DOMAIN-SEARCH ev\x01il.test,dhcp-option DNS 10.8.0.1", ""},
        {"dhcp-option DOMAIN \"a.test b\x1b[2J.test\",dhcp-option ADAPTER_DOMAIN_SUFFIX x\x7f.test", ""},
        {"dhcp-option DNS 10.8.0.\x02,dhcp-option DNS6 fd00::\xc3\x28", ""},
        {"dns search-domains a.test b\x01.test,dns server 1 address 10.0.0.1 ::\x01,dns server 1 resolve-domains c\x1f.test", ""},
        {"dhcp-option PROXY_HTTP p\x01.test 3128,dhcp-option PROXY_HTTPS \xc0.test 8443", ""},
        // Anywhere else the push is refused, naming the option (counted from 0, empty terms not counted).
        {"route 10.1.0.0 255.255.0.0,,route 10.2.0.0 255.255.0.0 \x01", "option 1 (route)"},
        {"dhcp-option PROXY_HTTP p.test 31\x01" "28", "option 0 (dhcp-option)"},
        {"dhcp-option DOMAIN\x01 a.test", "option 0 (dhcp-option)"},
        {"dhcp-option WINS 10.0.0.\x01", "option 0 (dhcp-option)"},
        {"dns server 1 sni s\x01.test", "option 0 (dns)"},
        {"dns server \x01 address 10.0.0.1", "option 0 (dns)"},
        {"ro\x01ute 10.0.0.0 255.0.0.0", "option 0 (ro\\x01ute)"},
        {"ifconfig 10.8.0.2 255.255.255.0,r\xe2\x80\xae,x" + std::string(70, 'n') + "\x01", "option 2 (x" + std::string(63, 'n') + ")"},
        // Bytes that change how the text is read refuse it even in a domain: NUL, white-space controls
        // (the lexer splits at them), 0xFF (the lexer drops it).
        {"dhcp-option DOMAIN a\0b.test"s, "option 0 (dhcp-option)"},
        {"dhcp-option DOMAIN a\tb.test", "option 0 (dhcp-option)"},
        {"dhcp-option DOMAIN a\nb.test", "option 0 (dhcp-option)"},
        {"dhcp-option DOMAIN ev\xffil.test", "option 0 (dhcp-option)"},
        {"route-gateway 10.8.0.1,\t", "option 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.push));
        EXPECT_EQ(unsafe_pushed_option(c.push), c.refused);
    }
}

}  // namespace
}  // namespace corvane::ClientProto
