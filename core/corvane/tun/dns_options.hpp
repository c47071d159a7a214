#pragma once
// The DNS configuration that the core hands to a tun builder in one piece: numbered server entries, each
// with its addresses, the domains it should answer (split DNS), DNSSEC and transport modes and a server
// name for encrypted transports, plus the search domains. It is read from the "dns" directive, or from
// the older DNS types of "dhcp-option" when "dns" yields no server (DnsOptions::parse), and printed by
// the builder capture. Plain values, copied freely.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

class OptionList;

struct DnsDomain {
    DnsDomain() = default;
    explicit DnsDomain(std::string domain_arg) : domain(std::move(domain_arg)) {}
    DnsDomain(const DnsDomain&) = default;
    DnsDomain(DnsDomain&&) noexcept = default;
    DnsDomain& operator=(const DnsDomain&) = default;
    DnsDomain& operator=(DnsDomain&&) noexcept = default;
    virtual ~DnsDomain() = default;

    const std::string& to_string() const noexcept { return domain; }
    bool operator==(const DnsDomain&) const = default;

    std::string domain;
};

// One address of a DNS server: the canonical address text and a port, 0 when none was given.
struct DnsAddress {
    DnsAddress() = default;
    // Reads "addr", "addr:port" (IPv4 or a host name form with exactly one colon), "[addr]" or
    // "[addr]:port" (RFC 3986 IP-literal); an IPv6 address without brackets never carries a port. The
    // port must be 1-65535. Failure: Exception "Invalid address:port format '<text>'" when the text does
    // not split into host and port, "Invalid address '<host>'" when the host is no IP address, the text
    // quoted as DnsName::quoted quotes it (cut after 64 bytes).
    explicit DnsAddress(std::string_view text);
    DnsAddress(const DnsAddress&) = default;
    DnsAddress(DnsAddress&&) noexcept = default;
    DnsAddress& operator=(const DnsAddress&) = default;
    DnsAddress& operator=(DnsAddress&&) noexcept = default;
    virtual ~DnsAddress() = default;

    // The address, in brackets when it is IPv6 and a port follows, then ":<port>" when the port is not 0.
    // A stored address that is no IP address throws IP::ip_exception.
    std::string to_string() const;
    bool operator==(const DnsAddress&) const = default;

    std::string address;
    std::uint32_t port = 0;
};

struct DnsServer {
    enum class Security : std::int32_t { Unset = 0, No = 1, Yes = 2, Optional = 3 };
    enum class Transport : std::int32_t { Unset = 0, Plain = 1, HTTPS = 2, TLS = 3 };

    DnsServer() = default;
    DnsServer(const DnsServer&) = default;
    DnsServer(DnsServer&&) noexcept = default;
    DnsServer& operator=(const DnsServer&) = default;
    DnsServer& operator=(DnsServer&&) noexcept = default;
    virtual ~DnsServer() = default;

    // One to four characters, an optional '-' and decimal digits only, value -128..127. Failure:
    // option_error ERR_INVALID_OPTION_DNS "dns server priority '<text>' invalid".
    static std::int32_t parse_priority(std::string_view text);
    // Exactly "no", "yes" or "optional"; otherwise Exception "Invalid DNSSEC value '<text>'" and the field
    // is left unchanged.
    void parse_dnssec(std::string_view text);
    // Exactly "plain", "DoH" or "DoT"; otherwise Exception "Invalid transport value '<text>'".
    void parse_transport(std::string_view text);

    // "No", "Yes", "Optional", or "Unset" for anything else.
    static const char* dnssec_string(Security mode) noexcept;
    // "Plain", "HTTPS", "TLS", or "Unset" for anything else.
    static const char* transport_string(Transport transport) noexcept;

    // Multi-line text, every line starting with `prefix` and ending in a line feed: the addresses, then
    // the domains, DNSSEC, transport and SNI where set.
    std::string to_string(std::string_view prefix = {}) const;
    bool operator==(const DnsServer&) const = default;

    std::vector<DnsAddress> addresses;
    std::vector<DnsDomain> domains;  // resolve-domains: what this server should answer
    Security dnssec = Security::Unset;
    Transport transport = Transport::Unset;
    std::string sni;  // server name for an encrypted transport; empty when not set
};

struct DnsOptions {
    // Reads the "dns" directives and, when they yield no server, the DNS types of "dhcp-option" (DNS,
    // DNS6, DOMAIN, DOMAIN-SEARCH, ADAPTER_DOMAIN_SUFFIX). With `split_domains` the DHCP domains become
    // resolve-domains of the priority-0 server instead of search domains. Marks no option. Every
    // problem is collected; when there was any, throws option_error ERR_INVALID_OPTION_DNS whose detail
    // holds one line per problem, each introduced by a line feed.
    //
    // With `left_out`, a pushed server address or domain that cannot be read is left out alone, and
    // said there: a DHCP argument longer than any name or address, or on several lines ("a pushed
    // domain of N bytes: <why>", "a pushed DNS server of N bytes: <why>"), a server address that is no
    // IP address ("a pushed DNS server: Invalid address '<text>'"), and a domain (search domain,
    // resolve-domain, DHCP domain or adapter suffix) that is no DNS name (DnsName::fault: "a pushed
    // domain \"<text>\": <why>"), the text cut short. No query could match it, and a server's other
    // addresses answer the same queries, so the servers and the other domains stay sound without it,
    // unless it leaves a server without any address, or a server meant for some domains (the
    // split-domain server, a "dns" server given resolve-domains) without any (it would then answer for
    // every one): that fails the parse, its text holding what went. Every other problem fails the whole
    // parse, as any does without `left_out`: half a server list would send queries where they do not
    // belong.
    static DnsOptions parse(const OptionList& options, bool split_domains,
                            std::vector<std::string>* left_out = nullptr);

    // "DNS Servers:" with each server (only when there are servers), "DNS Search Domains:" with each
    // domain (only when there are domains), and always "Values from dhcp-options: true|false".
    std::string to_string() const;
    bool operator==(const DnsOptions&) const = default;

    bool from_dhcp_options = false;  // something was taken from "dhcp-option"
    std::vector<DnsDomain> search_domains;
    std::map<std::int32_t, DnsServer> servers;  // by priority, ascending; keys -128..127
};

}  // namespace corvane
