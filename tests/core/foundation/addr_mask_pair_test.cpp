/*
 * Exercises how an address and a netmask are parsed from one text or from two, and then a shared
 * list of addresses. The accepted forms are checked by the rendered address, the rendered netmask
 * and its prefix length. The refused forms are checked by exception type and complete message, so
 * a change in wording, title or error nesting shows up here. Parsing goes through a small holder
 * of at most two terms, which has its own test because its limit is what rejects a text such as
 * "1/2/3".
 */
#include "core/corvane/foundation/addr_mask_pair.hpp"
#include "core/corvane/foundation/addr_list.hpp"

#include "tests/support/expect_what.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

namespace corvane {
namespace {

using IP::AddrMaskPair;

// The system's wording for EINVAL differs between platforms, so the expected messages take it from
// strerror at run time instead of spelling it out.
const std::string einval = std::strerror(EINVAL);

TEST(AddrMaskPair, Parses)
{
    struct Case {
        std::string text;
        std::string addr;
        std::string netmask;
        unsigned int prefix;
    };
    // A second term is either a prefix length or a netmask in address form, and "008" is read as
    // decimal 8. A missing or empty second term means a full-length mask: 32 bits for IPv4, 128
    // for IPv6. An explicit 0 is different and gives an all-zero mask.
    const Case cases[] = {
        {"10.0.0.0/8", "10.0.0.0", "255.0.0.0", 8},
        {"10.0.0.0/255.255.0.0", "10.0.0.0", "255.255.0.0", 16},
        {"10.0.0.0", "10.0.0.0", "255.255.255.255", 32},
        {"10.0.0.0/", "10.0.0.0", "255.255.255.255", 32},
        {"0.0.0.0/0", "0.0.0.0", "0.0.0.0", 0},
        {"10.0.0.0/008", "10.0.0.0", "255.0.0.0", 8},
        {"2001:db8::/64", "2001:db8::", "ffff:ffff:ffff:ffff::", 64},
        {"2001:db8::/ffff:ffff::", "2001:db8::", "ffff:ffff::", 32},
        {"2001:db8::1", "2001:db8::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 128},
        {"::/0", "::", "::", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const AddrMaskPair p = AddrMaskPair::from_string(c.text, "route");
        EXPECT_EQ(p.addr.to_string(), c.addr);
        EXPECT_EQ(p.netmask.to_string(), c.netmask);
        EXPECT_EQ(p.netmask.prefix_len(), c.prefix);
    }

    const AddrMaskPair two = AddrMaskPair::from_string("10.1.0.0", "255.255.255.0", "route");
    EXPECT_EQ(two.netmask.prefix_len(), 24u);
    // An empty netmask text lets the address text carry the mask.
    const AddrMaskPair one = AddrMaskPair::from_string("10.1.0.0/12", "", std::string("route"));
    EXPECT_EQ(one.netmask.prefix_len(), 12u);
}

TEST(AddrMaskPair, FailureTexts)
{
    // Each failure that comes from a text starts with this, followed by the quoted title, the
    // input as given and the inner error.
    const std::string pre = "addr_pair_mask_parse_error: AddrMaskPair parse error ";
    struct Case {
        std::function<void()> parse;
        std::string what;
    };
    // The cases separate the stages of failure. 33 is a valid number but too long for IPv4, while
    // 4294967296 is 2^32 and already fails as a number; wrapped to 32 bits it would become 0 and
    // pass as a valid prefix. A term that is not a number, such as "x", is tried as an address,
    // hence the address error for a bad netmask. The last case passes an empty pair straight to
    // parse, so its message has neither title nor input.
    const Case cases[] = {
        {[] { AddrMaskPair::from_string("10.0.0.0/255.0.255.0", "route"); },
         pre + "'route': 10.0.0.0/255.0.255.0 : ipv4_exception: malformed netmask"},
        {[] { AddrMaskPair::from_string("2001:db8::/ffff::1", "route-ipv6"); },
         pre + "'route-ipv6': 2001:db8::/ffff::1 : ipv6_exception: malformed netmask"},
        {[] { AddrMaskPair::from_string("10.0.0.0/ffff::", "route"); },
         pre + "'route': 10.0.0.0/ffff:: : ip_exception: verify_version_consistency: version inconsistency"},
        {[] { AddrMaskPair::from_string("1/2/3", "route"); }, pre + "'route': 1/2/3 : addr_pair_string_error"},
        {[] { AddrMaskPair::from_string("10.0.0.0/33", "route"); },
         pre + "'route': 10.0.0.0/33 : ipv4_exception: bad prefix len"},
        {[] { AddrMaskPair::from_string("2001:db8::/129", "route-ipv6"); },
         pre + "'route-ipv6': 2001:db8::/129 : ipv6_exception: bad prefix len"},
        {[] { AddrMaskPair::from_string("10.0.0.0/4294967296", "route"); },
         pre + "'route': 10.0.0.0/4294967296 : number_parse_exception: prefix length"},
        {[] { AddrMaskPair::from_string("x/8", "ifconfig"); },
         pre + "'ifconfig': x/8 : ip_exception: error parsing IP address 'x' : " + einval},
        {[] { AddrMaskPair::from_string("10.0.0.0/x", "ifconfig"); },
         pre + "'ifconfig': 10.0.0.0/x : ip_exception: error parsing IP address 'x' : " + einval},
        {[] { AddrMaskPair::from_string("/8", "route"); },
         pre + "'route': /8 : ip_exception: error parsing IP address '' : " + einval},
        // No trimming: a blank belongs to the term.
        {[] { AddrMaskPair::from_string("10.0.0.0/ 8", "route"); },
         pre + "'route': 10.0.0.0/ 8 : ip_exception: error parsing IP address ' 8' : " + einval},
        // Without a title the quotes stay, empty.
        {[] { AddrMaskPair::from_string(""); }, pre + "'':  : ip_exception: error parsing IP address '' : " + einval},
        // The two-string form reports address and netmask joined by "/".
        {[] { AddrMaskPair::from_string("10.0.0.0", "255.0.255.0", "route"); },
         pre + "'route': 10.0.0.0/255.0.255.0 : ipv4_exception: malformed netmask"},
        {[] { AddrMaskPair::from_string("x", "", "route"); },
         pre + "'route': x/ : ip_exception: error parsing IP address 'x' : " + einval},
        {[] { AddrMaskPair::from_string("1/2/3", "", "route"); }, pre + "'route': 1/2/3/ : addr_pair_string_error"},
        {[] { AddrMaskPair::parse(AddrMaskPair::StringPair()); },
         "addr_pair_mask_parse_error: only one or two address terms allowed"},
    };
    for (const auto& c : cases)
        test::expect_what<AddrMaskPair::addr_pair_mask_parse_error>(c.parse, c.what);
}

TEST(AddrMaskPair, StringPairHoldsAtMostTwoTerms)
{
    AddrMaskPair::StringPair p;
    EXPECT_EQ(p.render(), "");
    p.push_back("10.0.0.0");
    EXPECT_EQ(p.render(), "10.0.0.0");
    p.push_back("8");
    EXPECT_EQ(p.render(), "10.0.0.0/8");
    // A third term must throw and leave the two stored ones in place, which the size check below
    // confirms.
    test::expect_what<AddrMaskPair::StringPair::addr_pair_string_error>([&] { p.push_back("x"); },
                                                                       "addr_pair_string_error");
    EXPECT_EQ(p.size(), 2u);
}

TEST(AddrList, SharedOrderedList)
{
    IP::AddrList::Ptr list(new IP::AddrList);
    // The larger address goes in first, so finding it at index 0 shows that the list keeps
    // insertion order and does not sort.
    list->push_back(IP::Addr::from_string("10.0.0.2"));
    list->push_back(IP::Addr::from_string("10.0.0.1"));
    const IP::AddrList::Ptr other = list;
    EXPECT_EQ(other.use_count(), 2);
    EXPECT_EQ((*other)[0].to_string(), "10.0.0.2");
}

}  // namespace
}  // namespace corvane
