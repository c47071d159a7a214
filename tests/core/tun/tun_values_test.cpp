// The value types handed to tun builders: the layer, the redirect-gateway flags word, and the DNS
// entries with their parsers and text forms.
#include <gtest/gtest.h>

#include <string>

#include "core/corvane/foundation/ip_addr.hpp"
#include "core/corvane/foundation/option_list.hpp"
#include "core/corvane/tun/dns_options.hpp"
#include "core/corvane/tun/layer.hpp"
#include "core/corvane/tun/redirect_gateway_flags.hpp"
#include "tests/support/expect_what.hpp"

namespace corvane {
namespace {

using test::expect_what;
using test::what_of;

// Start of the text that a refused DNS option carries, so a priority refusal is expected as this
// prefix plus its own message. The DNSSEC, transport and address parsers are expected to throw a
// plain Exception without it.
const std::string DNS_ERR = "ERR_INVALID_OPTION_DNS: option_error: ";

// Checks the type, its number and its name against one another, so changing one of the three
// without the others fails here.
TEST(Layer, ValuesTextsAndRefusals)
{
    struct Case {
        Layer::Type type;
        std::int32_t value;
        const char* text;
    };
    // The numeric values are 0, 2 and 3 with no 1, which is why each case spells its number out
    // instead of relying on the enumerator's position.
    for (const Case& c :
         {Case{Layer::UNDEF_LAYER, 0, "UNDEF_LAYER"}, Case{Layer::OSI_LAYER_2, 2, "OSI_LAYER_2"},
          Case{Layer::OSI_LAYER_3, 3, "OSI_LAYER_3"}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Layer(c.type).value(), c.value);
        EXPECT_STREQ(Layer(c.type).to_string(), c.text);
        // The way back from number to layer must give an equal object, so value() and from_value()
        // stay inverses for the three known layers.
        EXPECT_EQ(Layer::from_value(c.value), Layer(c.type));
    }
    EXPECT_EQ(Layer(), Layer(Layer::UNDEF_LAYER));
    // The type number 1 is OSI_LAYER_2, but the value 1 means nothing.
    for (const std::int32_t v : {1, 4, -1})
        expect_what<Exception>([v] { Layer::from_value(v); }, "Layer: unrecognized layer value");
    // The constructor accepts a type outside the enumeration without complaint. The refusal comes
    // when value() or to_string() is asked to translate it, so code that only stores or copies
    // such a layer would not notice.
    const Layer bogus(static_cast<Layer::Type>(7));
    expect_what<Exception>([&] { (void)bogus.value(); }, "Layer: unrecognized layer type");
    expect_what<Exception>([&] { (void)bogus.to_string(); }, "Layer: unrecognized layer type");
}

// Builds an option list from text in the form a server pushes it, where a comma separates options
// and spaces separate an option's words. "redirect-gateway def1,redirect-private" thus becomes two
// options.
OptionList pushed(std::string_view text)
{
    return OptionList::parse_pushed_text(text, nullptr);
}

TEST(RedirectGatewayFlags, FromOptions)
{
    struct Case {
        const char* push;
        std::uint32_t flags;
    };
    // The word starts as 0x100 (IPv4) even with no option present. Either option adds 0x1, and
    // redirect-gateway alone also adds 0x2 for rerouting. So "def1 bypass-dhcp" gives 0x100 + 0x3
    // + 0x10 + 0x20 = 0x133, and "ipv6 !ipv4" gives 0x103 + 0x200 - 0x100 = 0x203. A
    // redirect-private anywhere in the list takes 0x2 away again: 0x113 becomes 0x111.
    const Case cases[] = {
        {"", 0x100},
        {"redirect-gateway def1 bypass-dhcp", 0x133},
        {"redirect-gateway ipv6 !ipv4", 0x203},
        {"redirect-private", 0x101},
        {"redirect-gateway def1,redirect-private", 0x111},
        {"redirect-private,redirect-gateway def1", 0x111},  // order in the list does not matter
        {"redirect-gateway local autolocal bypass-dns block-local", 0x1cf},
        // Every occurrence contributes its words, in list order.
        {"redirect-gateway !ipv4,redirect-gateway ipv6", 0x203},
        {"redirect-gateway ipv6,redirect-gateway !ipv6", 0x103},
        // Words match exactly.
        {"redirect-gateway DEF1 def2 ipv4x", 0x103},
        {"redirect-private def1 !ipv4", 0x11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.push);
        EXPECT_EQ(RedirectGatewayFlags(pushed(c.push)).value(), c.flags);
    }

    // The reads mark nothing.
    OptionList list = pushed("redirect-gateway def1");
    (void)RedirectGatewayFlags(list);
    // The list holds one option, so index 0 is the redirect-gateway just read. It must still count
    // as untouched after the flags were built from it.
    EXPECT_EQ(list[0].touched(), Option::NOT_TOUCHED);

    // Unknown words such as "def2" are ignored, but an overlong one is an error: 65 characters
    // make the constructor throw instead of skipping the word.
    expect_what<option_error>(
        [] { RedirectGatewayFlags(pushed("redirect-gateway " + std::string(65, 'x'))); },
        "ERR_INVALID_OPTION_VAL: option_error: option 'redirect-gateway' is too long");
}

TEST(RedirectGatewayFlags, PredicatesAndText)
{
    struct Case {
        std::uint32_t flags;
        bool ipv4;
        bool ipv6;
        const char* text;
    };
    // The two predicates need the reroute bit 0x2 as well as the family bit. 0x100 has IPv4 but no
    // reroute, so both are false; 0x301 has both families and the enable bit but still lacks 0x2,
    // so both are false again. The text lists the set bits from lowest to highest.
    const Case cases[] = {
        {0x100, false, false, "[ IPv4 ]"},
        {0x0, false, false, "[ ]"},
        {0x103, true, false, "[ ENABLE REROUTE_GW IPv4 ]"},
        {0x203, false, true, "[ ENABLE REROUTE_GW IPv6 ]"},
        {0x303, true, true, "[ ENABLE REROUTE_GW IPv4 IPv6 ]"},
        {0x301, false, false, "[ ENABLE IPv4 IPv6 ]"},
        {0x3ff, true, true,
         "[ ENABLE REROUTE_GW LOCAL AUTO_LOCAL DEF1 BYPASS_DHCP BYPASS_DNS BLOCK_LOCAL IPv4 IPv6 ]"},
        {0xfffffc00, false, false, "[ ]"},  // unknown bits are not shown
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Built from a raw number here, not from options, so bit combinations that no option list
        // produces can be checked too.
        const RedirectGatewayFlags f(c.flags);
        EXPECT_EQ(f.redirect_gateway_ipv4_enabled(), c.ipv4);
        EXPECT_EQ(f.redirect_gateway_ipv6_enabled(), c.ipv6);
        EXPECT_EQ(f.to_string(), c.text);
    }
    // The default object equals what an empty option list gives, 0x100, and not an all-zero word,
    // which would print "[ ]".
    EXPECT_EQ(RedirectGatewayFlags().to_string(), "[ IPv4 ]");
}

TEST(DnsServer, ParsePriority)
{
    struct Case {
        const char* text;
        // The marker 1000 lies outside the accepted range of -128 to 127, so it cannot collide
        // with a real expected priority.
        std::int32_t value;  // 1000: refused
    };
    // Both ends of the range are tried with their first refused neighbour: 127 and 128, -128 and
    // -129. Length counts apart from value: "0127" passes with four characters, while "00127" is
    // refused although it is also 127. A plus sign, blanks, hex and trailing letters are refused
    // too.
    const Case cases[] = {
        {"0", 0},      {"-128", -128}, {"127", 127},  {"0127", 127},   {"-0", 0},  {"-12", -12},
        {"128", 1000}, {"-129", 1000}, {"+5", 1000},  {"00127", 1000}, {"", 1000}, {"-", 1000},
        {"1a", 1000},  {" 1", 1000},   {"0x1", 1000}, {"--1", 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.value != 1000)
            EXPECT_EQ(DnsServer::parse_priority(c.text), c.value);
        else
            expect_what<option_error>([&] { DnsServer::parse_priority(c.text); },
                                      DNS_ERR + "dns server priority '" + c.text + "' invalid");
    }
}

TEST(DnsServer, DnssecAndTransportWords)
{
    using S = DnsServer::Security;
    using T = DnsServer::Transport;
    // One table drives both parsers, so a word that is valid for one is also shown to be refused
    // by the other: "yes" is no transport and "DoH" is no DNSSEC value.
    struct Case {
        const char* word;
        S dnssec;     // Unset: refused
        T transport;  // Unset: refused
    };
    // Matching is by exact case. "DoT" selects TLS, while "dot" is refused by both parsers, as is
    // "Yes".
    const Case cases[] = {
        {"no", S::No, T::Unset},       {"yes", S::Yes, T::Unset},   {"optional", S::Optional, T::Unset},
        {"plain", S::Unset, T::Plain}, {"DoH", S::Unset, T::HTTPS}, {"DoT", S::Unset, T::TLS},
        {"Yes", S::Unset, T::Unset},   {"dot", S::Unset, T::Unset}, {"", S::Unset, T::Unset},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        DnsServer s;
        // Both fields start with a real value, not Unset, so a parser that cleared its field
        // before throwing would be caught by the checks after a refusal.
        s.dnssec = S::Optional;
        s.transport = T::Plain;
        if (c.dnssec != S::Unset) {
            s.parse_dnssec(c.word);
            EXPECT_EQ(s.dnssec, c.dnssec);
        } else {
            // A refused word leaves the field as it was.
            expect_what<Exception>([&] { s.parse_dnssec(c.word); },
                                   std::string("Invalid DNSSEC value '") + c.word + "'");
            EXPECT_EQ(s.dnssec, S::Optional);
        }
        if (c.transport != T::Unset) {
            s.parse_transport(c.word);
            EXPECT_EQ(s.transport, c.transport);
        } else {
            expect_what<Exception>([&] { s.parse_transport(c.word); },
                                   std::string("Invalid transport value '") + c.word + "'");
            EXPECT_EQ(s.transport, T::Plain);
        }
    }
}

// Address forms of RFC 3986 section 3.2.2 (IP-literal in brackets) and 3.2.3 (port), with the address
// text in the canonical form of RFC 5952.
TEST(DnsAddress, FromText)
{
    struct Case {
        const char* text;
        const char* address;  // null: refused with `error`
        // Port 0 stands for "no port given". This is unambiguous because an explicit ":0" is
        // refused.
        std::uint32_t port;
        // The word "format" is a marker for the message that quotes the whole input; other entries
        // are the expected message itself.
        const char* error;
    };
    const std::string FORMAT = "Invalid address:port format '";
    // Two stages can refuse a text. If it has a colon but does not split into host and port, as
    // with "host_name:53" or port 65536, the error quotes the whole input. If it splits but the
    // host is no IP address, as with "dns.example:53", the error quotes only the host.
    const Case cases[] = {
        {"192.0.2.1", "192.0.2.1", 0, nullptr},
        {"192.0.2.1:53", "192.0.2.1", 53, nullptr},
        {"10.8.0.1:5353", "10.8.0.1", 5353, nullptr},
        {"10.8.0.1:65535", "10.8.0.1", 65535, nullptr},
        {"10.8.0.1:00053", "10.8.0.1", 53, nullptr},  // five digits
        {"2001:db8::1", "2001:db8::1", 0, nullptr},
        {"[2001:db8::1]", "2001:db8::1", 0, nullptr},
        {"[2001:db8::1]:853", "2001:db8::1", 853, nullptr},
        {"[fd00::1]:53", "fd00::1", 53, nullptr},
        {"[fd00::1]", "fd00::1", 0, nullptr},
        {"[::1]:080", "::1", 80, nullptr},
        // An IPv4 literal in brackets loses them; with a colon after them it carries a port.
        {"[192.0.2.1]", "192.0.2.1", 0, nullptr},
        {"[192.0.2.1]:53", "192.0.2.1", 53, nullptr},
        // Without brackets an IPv6 address never carries a port: the last group is part of it.
        {"2001:db8::1:53", "2001:db8::1:53", 0, nullptr},
        // RFC 5952: lower case (4.3), no leading zeros (4.1), the longest run of zero groups shortened
        // (4.2.1, 4.2.3 the first of equal runs), a single zero group not shortened (4.2.2), the
        // IPv4-mapped form kept dotted (5).
        {"2001:DB8::1", "2001:db8::1", 0, nullptr},
        {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", 0, nullptr},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 0, nullptr},
        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", 0, nullptr},
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 0, nullptr},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1", 0, nullptr},
        {"[2001:DB8:0:0:0:0:0:AB]:853", "2001:db8::ab", 853, nullptr},
        // Ports: 1-65535, one to five digits, nothing else.
        {"10.8.0.1:0", nullptr, 0, "format"},
        {"10.8.0.1:65536", nullptr, 0, "format"},
        {"10.8.0.1:000053", nullptr, 0, "format"},
        {"10.8.0.1:", nullptr, 0, "format"},
        {"10.8.0.1:+53", nullptr, 0, "format"},
        {"[::1]:", nullptr, 0, "format"},
        {"[::1]:0", nullptr, 0, "format"},
        {"[]:53", nullptr, 0, "format"},
        {":53", nullptr, 0, "format"},
        {"host_name:53", nullptr, 0, "format"},
        {"[fe80::1%eth0]:53", nullptr, 0, "format"},
        // Hosts that split but are no address.
        {"dns.example:53", nullptr, 0, "Invalid address 'dns.example'"},
        {"[v1.fe80::a]:53", nullptr, 0, "Invalid address 'v1.fe80::a'"},  // IPvFuture is not supported
        {"[v1.fe80::a+en1]", nullptr, 0, "Invalid address 'v1.fe80::a+en1'"},
        {"[fd00::1]x", nullptr, 0, "Invalid address 'fd00::1]'"},
        {"dns.example", nullptr, 0, "Invalid address 'dns.example'"},
        {"", nullptr, 0, "Invalid address ''"},
        {"192.0.2.256", nullptr, 0, "Invalid address '192.0.2.256'"},
        {"[]", nullptr, 0, "Invalid address '[]'"},  // too short to count as bracketed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.address) {
            // The constructor does all the parsing and throws on refusal, so an accepted text
            // yields a complete address and port.
            const DnsAddress a(c.text);
            EXPECT_EQ(a.address, c.address);
            EXPECT_EQ(a.port, c.port);
        } else if (std::string(c.error) == "format") {
            expect_what<Exception>([&] { DnsAddress a(c.text); }, FORMAT + c.text + "'");
        } else {
            expect_what<Exception>([&] { DnsAddress a(c.text); }, c.error);
        }
    }
}

TEST(DnsAddress, Text)
{
    // Fills the fields directly and so bypasses the parser, which lets to_string() meet text that
    // parsing would have refused.
    const auto text = [](const char* address, std::uint32_t port) {
        DnsAddress a;
        a.address = address;
        a.port = port;
        return a.to_string();
    };
    EXPECT_EQ(text("8.8.8.8", 0), "8.8.8.8");
    EXPECT_EQ(text("8.8.8.8", 853), "8.8.8.8:853");
    // Brackets appear only when an IPv6 address has a port, since otherwise the port would read as
    // one more group. Without a port the same address prints bare.
    EXPECT_EQ(text("2001:db8::1", 853), "[2001:db8::1]:853");
    EXPECT_EQ(text("2001:db8::1", 0), "2001:db8::1");
    // An IPv4-mapped address is IPv6 despite its dotted tail, so it takes brackets as well.
    EXPECT_EQ(text("::ffff:192.0.2.1", 53), "[::ffff:192.0.2.1]:53");
    // The stored text must be an address.
    EXPECT_EQ(what_of<IP::ip_exception>([&] { text("dns.example", 0); }).rfind("ip_exception: ", 0), 0u);
    // Parsing and printing meet again (RFC 3986 host and port).
    for (const char* t : {"192.0.2.1:53", "[2001:db8::1]:853", "2001:db8::1", "192.0.2.1"})
        EXPECT_EQ(DnsAddress(t).to_string(), t);
}

// Each text goes through the DnsAddress parser, so "[fd00::53]:5353" is stored as address fd00::53
// with port 5353, and a malformed text would throw here. The given order is kept.
DnsServer server_with(std::initializer_list<const char*> addresses)
{
    DnsServer s;
    for (const char* a : addresses)
        s.addresses.emplace_back(a);
    return s;
}

TEST(DnsServer, Text)
{
    // The argument is put in front of every line. The Addresses heading prints even with no
    // entries, while domains, DNSSEC, transport and SNI are left out when unset.
    EXPECT_EQ(DnsServer().to_string(">"), ">Addresses:\n");
    DnsServer s = server_with({"10.0.0.1", "[fd00::53]:5353"});
    EXPECT_EQ(s.to_string(""), "Addresses:\n  10.0.0.1\n  [fd00::53]:5353\n");
    s.domains.emplace_back("corp.example");
    s.domains.emplace_back("lab.example");
    s.dnssec = DnsServer::Security::Optional;
    s.transport = DnsServer::Transport::TLS;
    s.sni = "dns.corp.example";
    // Sections come in a fixed order, and list entries are indented two spaces beyond their
    // heading, so a prefix of two gives entries at four.
    EXPECT_EQ(s.to_string("  "),
              "  Addresses:\n"
              "    10.0.0.1\n"
              "    [fd00::53]:5353\n"
              "  Domains:\n"
              "    corp.example\n"
              "    lab.example\n"
              "  DNSSEC: Optional\n"
              "  Transport: TLS\n"
              "  SNI: dns.corp.example\n");
    // Values outside the enumerations print as "Unset", but only when not 0.
    s = DnsServer();
    s.dnssec = static_cast<DnsServer::Security>(9);
    s.transport = static_cast<DnsServer::Transport>(-1);
    EXPECT_EQ(s.to_string(), "Addresses:\nDNSSEC: Unset\nTransport: Unset\n");
    // Pairs each enumerator's number with its printed name in both enumerations, which pins the
    // numeric values as well as the names: 2 must be Yes for DNSSEC and HTTPS for transport.
    struct Name {
        std::int32_t v;
        const char* dnssec;
        const char* transport;
    };
    for (const Name& n : {Name{1, "No", "Plain"}, Name{2, "Yes", "HTTPS"}, Name{3, "Optional", "TLS"}}) {
        s.dnssec = static_cast<DnsServer::Security>(n.v);
        s.transport = static_cast<DnsServer::Transport>(n.v);
        EXPECT_EQ(s.to_string(),
                  std::string("Addresses:\nDNSSEC: ") + n.dnssec + "\nTransport: " + n.transport + "\n");
    }
}

TEST(DnsOptions, Text)
{
    DnsOptions dns;
    // With nothing configured both list headings disappear, but the dhcp-options line still
    // prints, with false.
    EXPECT_EQ(dns.to_string(), "Values from dhcp-options: false\n");
    // Priority 5 is inserted before -3 on purpose: the text must list servers by ascending
    // priority, not in order of insertion.
    dns.servers[5] = server_with({"10.0.0.2"});
    dns.servers[-3] = server_with({"10.0.0.1"});
    dns.search_domains.emplace_back("a.example");
    dns.search_domains.emplace_back("b.example");
    dns.from_dhcp_options = true;
    EXPECT_EQ(dns.to_string(),
              "DNS Servers:\n"
              "  Priority: -3\n"
              "  Addresses:\n"
              "    10.0.0.1\n"
              "  Priority: 5\n"
              "  Addresses:\n"
              "    10.0.0.2\n"
              "DNS Search Domains:\n"
              "  a.example\n"
              "  b.example\n"
              "Values from dhcp-options: true\n");
    // Search domains print without servers too.
    dns.servers.clear();
    // Once the servers are gone their heading goes too, and the remaining sections are unaffected.
    EXPECT_EQ(dns.to_string(),
              "DNS Search Domains:\n  a.example\n  b.example\nValues from dhcp-options: true\n");
}

}  // namespace
}  // namespace corvane
