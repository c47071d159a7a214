/*
 * Checks parsing, rendering, comparing and masking of IPv4 and IPv6 addresses through the
 * version-neutral IP::Addr and the two family classes. Most tests are tables that go from text to
 * an address and back to its normal form, or to the exact error message. Scope ids get special
 * attention, since they must survive rendering, masking and conversion to and from asio. Several
 * cases depend on a loopback interface named lo, whose index is looked up at run time. A
 * default-constructed address has no version, and the misuse tests show which operations refuse
 * it.
 */
#include "core/corvane/foundation/ip_addr.hpp"

#include "tests/support/expect_what.hpp"

#include <gtest/gtest.h>
#include <net/if.h>

#include <asio/ip/address.hpp>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

namespace corvane {
namespace {

// The wording comes from the C library at run time, so the expected messages match whatever text
// the platform uses for EINVAL.
const std::string einval = std::strerror(EINVAL);

// The kernel assigns interface indexes, so the tests ask for the number instead of assuming one.
// The check is an EXPECT because the fatal ASSERT form cannot be used in a function that returns a
// value.
unsigned int lo_index()
{
    const unsigned int i = if_nametoindex("lo");
    EXPECT_NE(i, 0u) << "the loopback interface lo is needed for scope-id tests";
    return i;
}

TEST(IPAddr, ParseAndRender)
{
    const std::string lo = std::to_string(lo_index());
    struct Case {
        std::string text;
        IP::Addr::Version version;
        std::string rendered;
    };
    // Some rows sit on a boundary. febf is the last prefix of the link-local block fe80::/10 and
    // fec0 the first after it; ff12 has link-local multicast scope 2, while ff05 has scope 5. In
    // 2001:db8:0:0:1:0:0:1 the zero runs are equally long and the left one is compressed; in
    // 2001:0:0:1:0:0:0:1 the right one is longer. 4000000000 exceeds a signed 32-bit number but
    // fits an unsigned one.
    const Case cases[] = {
        {"10.1.2.3", IP::Addr::V4, "10.1.2.3"},
        {"0.0.0.0", IP::Addr::V4, "0.0.0.0"},
        {"255.255.255.255", IP::Addr::V4, "255.255.255.255"},
        // IPv6 is tried first, so a mapped IPv4 address stays IPv6.
        {"::ffff:10.1.2.3", IP::Addr::V6, "::ffff:10.1.2.3"},
        {"::FFFF:0A01:0203", IP::Addr::V6, "::ffff:10.1.2.3"},
        // RFC 4291 forms in, RFC 5952 form out: lower case, no leading zeros, longest (leftmost) zero
        // run compressed, a single zero field never compressed.
        {"2001:0DB8:0000:0000:0000:0000:0000:0001", IP::Addr::V6, "2001:db8::1"},
        {"2001:db8:0:0:1:0:0:1", IP::Addr::V6, "2001:db8::1:0:0:1"},
        {"2001:0:0:1:0:0:0:1", IP::Addr::V6, "2001:0:0:1::1"},
        {"2001:db8:0:1:1:1:1:1", IP::Addr::V6, "2001:db8:0:1:1:1:1:1"},
        {"0:0:0:0:0:0:0:0", IP::Addr::V6, "::"},
        {"0::1", IP::Addr::V6, "::1"},
        {"2001:db8::", IP::Addr::V6, "2001:db8::"},
        // Scope ids: a number, or an interface name on link-local unicast and multicast addresses.
        {"2001:db8::1%5", IP::Addr::V6, "2001:db8::1%5"},
        {"fe80::1%lo", IP::Addr::V6, "fe80::1%lo"},
        {"fe80::1%" + lo, IP::Addr::V6, "fe80::1%lo"},
        {"febf::1%lo", IP::Addr::V6, "febf::1%lo"},
        {"ff02::1%lo", IP::Addr::V6, "ff02::1%lo"},
        {"ff12::1%lo", IP::Addr::V6, "ff12::1%lo"},
        // Not link-local: a name is read as a number, which it is not, so no scope.
        {"2001:db8::1%lo", IP::Addr::V6, "2001:db8::1"},
        {"ff05::1%lo", IP::Addr::V6, "ff05::1"},
        {"fec0::1%lo", IP::Addr::V6, "fec0::1"},
        // A link-local address with an index no interface has renders the number.
        {"fe80::1%4000000000", IP::Addr::V6, "fe80::1%4000000000"},
        {"fe80::1%nosuchif0", IP::Addr::V6, "fe80::1"},
        {"fe80::1%", IP::Addr::V6, "fe80::1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const IP::Addr a = IP::Addr::from_string(c.text);
        EXPECT_EQ(a.version(), c.version);
        EXPECT_EQ(a.to_string(), c.rendered);
        // The rendering parses back to the same address, scope included.
        EXPECT_EQ(IP::Addr::from_string(a.to_string()), a);
    }
}

TEST(IPAddr, ValuesAndScope)
{
    // The first octet becomes the most significant byte: 10, 1, 2, 3 gives 0x0A010203 whatever the
    // byte order of the machine.
    EXPECT_EQ(IP::Addr::from_string("10.1.2.3").to_ipv4().to_uint32(), 0x0A010203u);
    EXPECT_EQ(IP::Addr::from_string("fe80::1%lo").to_ipv6().scope_id(), lo_index());
    EXPECT_EQ(IP::Addr::from_string("2001:db8::1%5").to_ipv6().scope_id(), 5u);

    unsigned char bytes[16];
    // The bytes come out in network order, so the last two groups 0102 and 0304 end the array as
    // 1, 2, 3, 4.
    IP::Addr::from_string("2001:db8::102:304").to_ipv6().to_bytes(bytes);
    const unsigned char expected[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
    EXPECT_EQ(std::memcmp(bytes, expected, 16), 0);
}

TEST(IPAddr, ParseFailures)
{
    struct Case {
        // std::function is used instead of a function pointer because the last row captures the
        // long text.
        std::function<void()> parse;
        std::string what;
    };
    const std::string long_text(1000, '1');
    // A title, when given, stands between "parsing" and "IP address", and an empty title must not
    // leave a double space. A scope is refused on IPv4, and so is leading white space. The family
    // classes reject text of the other family under their own exception names. 4294967296 is 2^32,
    // the first scope number that does not fit.
    const Case cases[] = {
        {[] { IP::Addr::from_string("1.2.3"); }, "ip_exception: error parsing IP address '1.2.3' : " + einval},
        {[] { IP::Addr::from_string("x", "dns-ip-address"); },
         "ip_exception: error parsing dns-ip-address IP address 'x' : " + einval},
        {[] { IP::Addr::from_string("x", std::string("wins-server-ip")); },
         "ip_exception: error parsing wins-server-ip IP address 'x' : " + einval},
        {[] { IP::Addr::from_string("", ""); }, "ip_exception: error parsing IP address '' : " + einval},
        {[] { IP::Addr::from_string("1.2.3.4%5"); },
         "ip_exception: error parsing IP address '1.2.3.4%5' : " + einval},
        {[] { IP::Addr::from_string(" 1.2.3.4"); },
         "ip_exception: error parsing IP address ' 1.2.3.4' : " + einval},
        {[] { IP::Addr::from_string("2001:db8::1::2"); },
         "ip_exception: error parsing IP address '2001:db8::1::2' : " + einval},
        // A scope number too large for 32 bits is refused rather than wrapped to another interface.
        {[] { IP::Addr::from_string("fe80::1%4294967296"); },
         "ip_exception: error parsing IP address 'fe80::1%4294967296' : " + einval},
        // The platform parser would stop at the NUL and accept the prefix (what() ends at the NUL).
        {[] { IP::Addr::from_string(std::string("10.0.0.1\0junk", 13)); },
         "ip_exception: error parsing IP address '10.0.0.1"},
        {[] { IPv4::Addr::from_string("::1"); }, "ipv4_exception: error parsing IPv4 address '::1' : " + einval},
        {[] { IPv6::Addr::from_string("10.1.2.3"); },
         "ipv6_exception: error parsing IPv6 address '10.1.2.3' : " + einval},
        {[&] { IPv6::Addr::from_string(long_text + "%1"); },
         "ipv6_exception: error parsing IPv6 address '" + long_text + "%1' : " + einval},
    };
    // The rows throw different types, so their common base is named here and the class name at the
    // start of the text tells them apart.
    for (const auto& c : cases)
        test::expect_what<std::exception>(c.parse, c.what);
}

TEST(IPAddr, AddressTextLimitIs63Characters)
{
    // The longest valid address text is far below the limit, so text of 63 characters fails in the
    // platform parser while text of 64 is refused before it; both as the same error, without overrun.
    for (const std::size_t n : {63u, 64u}) {
        const std::string head = "::" + std::string(n - 9, '0') + "1.2.3.4";
        ASSERT_EQ(head.size(), n);
        IPv6::Addr a;
        // parse returns an error number where from_string throws. The scope suffix is added after
        // the length was checked, so the 63 and 64 characters count the address part alone.
        EXPECT_EQ(IPv6::Addr::parse(head + "%1", a), EINVAL);
    }
}

TEST(IPAddr, PrefixLengthsAndMasks)
{
    // Both loops include their end values. A length of 0 or of the full width is where a mask
    // built by shifting goes wrong, since shifting a 32-bit value by 32 is undefined in C++.
    for (unsigned int n = 0; n <= 32; ++n)
        EXPECT_EQ(IP::Addr::netmask_from_prefix_len(IP::Addr::V4, n).prefix_len(), n);
    for (unsigned int n = 0; n <= 128; ++n)
        EXPECT_EQ(IP::Addr::netmask_from_prefix_len(IP::Addr::V6, n).prefix_len(), n);

    struct Case {
        IP::Addr::Version version;
        unsigned int len;
        std::string mask;
    };
    // Round trips alone would miss a mistake made the same way in both directions, so these rows
    // compare with literal masks. Length 17 leaves one bit in the third octet, 128, and length 33
    // leaves one bit in the third group, 8000.
    const Case masks[] = {
        {IP::Addr::V4, 0, "0.0.0.0"},
        {IP::Addr::V4, 8, "255.0.0.0"},
        {IP::Addr::V4, 17, "255.255.128.0"},
        {IP::Addr::V4, 32, "255.255.255.255"},
        {IP::Addr::V6, 0, "::"},
        {IP::Addr::V6, 33, "ffff:ffff:8000::"},
        {IP::Addr::V6, 64, "ffff:ffff:ffff:ffff::"},
        {IP::Addr::V6, 127, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"},
        {IP::Addr::V6, 128, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    };
    for (const auto& c : masks) {
        SCOPED_TRACE(c.mask);
        EXPECT_EQ(IP::Addr::netmask_from_prefix_len(c.version, c.len).to_string(), c.mask);
        EXPECT_EQ(IP::Addr::from_string(c.mask).prefix_len(), c.len);
    }
    // The complement of zero has all bits set, which equals the longest netmask of the family.
    EXPECT_EQ(IP::Addr::from_zero_complement(IP::Addr::V4).to_string(), "255.255.255.255");
    EXPECT_EQ(IP::Addr::from_zero_complement(IP::Addr::V6).prefix_len(), 128u);

    // A netmask must be ones followed by zeros. These have a gap, start with zeros, or have a
    // stray bit at the end; 253 is 11111101 in binary.
    for (const char* bad : {"255.0.255.0", "0.255.255.255", "255.255.255.253", "128.0.0.1"}) {
        SCOPED_TRACE(bad);
        test::expect_what<IPv4::ipv4_exception>([&] { IP::Addr::from_string(bad).prefix_len(); },
                                                "ipv4_exception: malformed netmask");
    }
    // The break falls at different places: after a run of zero groups, in the first group, inside
    // a group (fffe followed by more ones), at the top bit of a group (7fff), and in the very last
    // bit.
    for (const char* bad : {"ffff::ffff", "0:ffff::", "ffff:fffe:ffff::", "ffff:ffff:7fff::", "::1"}) {
        SCOPED_TRACE(bad);
        test::expect_what<IPv6::ipv6_exception>([&] { IP::Addr::from_string(bad).prefix_len(); },
                                                "ipv6_exception: malformed netmask");
    }
    // 33 and 129 are one more than the width of the family.
    EXPECT_THROW(IP::Addr::netmask_from_prefix_len(IP::Addr::V4, 33), IPv4::ipv4_exception);
    EXPECT_THROW(IP::Addr::netmask_from_prefix_len(IP::Addr::V6, 129), IPv6::ipv6_exception);
}

TEST(IPAddr, VersionMisuseFailures)
{
    // Default construction gives the address without a version that the failing operations below
    // need.
    const IP::Addr unspec;
    const IP::Addr v4 = IP::Addr::from_string("10.0.0.1");
    const IP::Addr v6 = IP::Addr::from_string("2001:db8::1");
    struct Case {
        std::function<void()> op;
        std::string what;
    };
    // The order of checks shows in the last two rows: operands of different versions report an
    // inconsistency, while two unspecified ones agree in version and fail for being unspecified.
    // The casts to void discard results that the rows do not need.
    const Case cases[] = {
        {[&] { v6.to_ipv4(); }, "ip_exception: to_ipv4: address is not IPv4"},
        {[&] { v4.to_ipv6(); }, "ip_exception: to_ipv6: address is not IPv6"},
        {[&] { unspec.to_asio(); }, "ip_exception: to_asio: address unspecified"},
        {[&] { unspec.prefix_len(); }, "ip_exception: prefix_len: address unspecified"},
        {[] { IP::Addr::netmask_from_prefix_len(IP::Addr::UNSPEC, 8); },
         "ip_exception: netmask_from_prefix_len: address unspecified"},
        {[] { IP::Addr::from_zero_complement(IP::Addr::UNSPEC); },
         "ip_exception: from_zero_complement: IP version unspecified"},
        {[&] { (void)(v4 & v6); }, "ip_exception: binop: version inconsistency"},
        {[&] { (void)(unspec & unspec); }, "ip_exception: binop: address unspecified"},
    };
    for (const auto& c : cases)
        test::expect_what<IP::ip_exception>(c.op, c.what);
    // Rendering answers for an unspecified address instead of throwing, unlike the conversions
    // above.
    EXPECT_EQ(unspec.to_string(), "UNSPEC");
    EXPECT_STREQ(unspec.version_string(), "UNSPEC");
    EXPECT_STREQ(v4.version_string(), "v4");
    EXPECT_STREQ(v6.version_string(), "v6");
}

TEST(IPAddr, EqualityAndNetwork)
{
    EXPECT_EQ(IP::Addr(), IP::Addr());
    EXPECT_EQ(IP::Addr::from_string("10.0.0.1"), IP::Addr::from_string("10.0.0.1"));
    // Same 32 bits, different families.
    EXPECT_NE(IP::Addr::from_string("::ffff:10.0.0.1"), IP::Addr::from_string("10.0.0.1"));
    // The scope takes part in the comparison: the same link-local address on two interfaces is two
    // different addresses.
    EXPECT_NE(IP::Addr::from_string("fe80::1%1"), IP::Addr::from_string("fe80::1%2"));
    // An IPv4 address of all zeros still has a version, so it differs from an unspecified one.
    EXPECT_NE(IP::Addr::from_string("0.0.0.0"), IP::Addr());

    const IP::Addr a = IP::Addr::from_string("10.1.2.3");
    EXPECT_EQ((a & IP::Addr::netmask_from_prefix_len(IP::Addr::V4, 16)).to_string(), "10.1.0.0");
    // The mask clears the lower 64 bits, 0:1:2:3, but the result keeps the scope of the address;
    // without it the network would no longer be tied to an interface.
    const IP::Addr b = IP::Addr::from_string("fe80::1:2:3%4000000000");
    const IP::Addr net = b & IP::Addr::netmask_from_prefix_len(IP::Addr::V6, 64);
    EXPECT_EQ(net.to_string(), "fe80::%4000000000");
}

TEST(IPAddr, AsioConversionKeepsScope)
{
    const IP::Addr ll = IP::Addr::from_string("fe80::1%lo");
    const asio::ip::address a = ll.to_asio();
    // to_v6() throws on an IPv4 address, so a wrong family has to stop the test here.
    ASSERT_TRUE(a.is_v6());
    EXPECT_EQ(a.to_v6().scope_id(), lo_index());
    EXPECT_EQ(a.to_string(), "fe80::1%lo");
    // Converting back must restore the scope too, since it counts in the comparison.
    EXPECT_EQ(IP::Addr::from_asio(a), ll);

    const IP::Addr v4 = IP::Addr::from_string("10.1.2.3");
    EXPECT_EQ(v4.to_asio().to_string(), "10.1.2.3");
    EXPECT_EQ(IP::Addr::from_asio(asio::ip::make_address("10.1.2.3")), v4);
    // A numeric scope on an address that is not link-local has to survive the conversion as well.
    EXPECT_EQ(IP::Addr::from_asio(asio::ip::make_address("2001:db8::1%9")),
              IP::Addr::from_string("2001:db8::1%9"));
}

}  // namespace
}  // namespace corvane
