/*
 * Turns the text of DNS settings into plain address and server values and prints such values again
 * as indented text. An address is split and checked once, in its constructor, and kept in
 * canonical form, so printing parses it again only to learn its family. The parse methods of
 * DnsServer reject bad input by throwing, and the reader behind DnsOptions::parse collects these
 * exceptions as lines of its error text. Printing nests: the options print each server, which
 * prints its own addresses and domains.
 */
#include "core/corvane/tun/dns_options.hpp"

#include <algorithm>

#include "core/corvane/foundation/exception.hpp"
#include "core/corvane/foundation/host_port.hpp"
#include "core/corvane/foundation/ip_addr.hpp"
#include "core/corvane/foundation/number_parse.hpp"
#include "core/corvane/tun/dns_name.hpp"

namespace corvane {

namespace {

bool is_bracketed(std::string_view s) noexcept
{
    return s.size() >= 2 && s.front() == '[' && s.back() == ']';
}

}  // namespace

// --- DnsAddress ---

DnsAddress::DnsAddress(std::string_view text)
{
    // The closing bracket may stand anywhere, since a port can follow it: "[fd00::1]" and
    // "[fd00::1]:53" both count as bracketed.
    const bool bracketed =
        text.size() >= 3 && text.front() == '[' && text.find(']') != std::string_view::npos;
    const std::size_t last_colon = text.rfind(':');
    // A bracketed text without any colon (an IPv4 address in brackets) is read as an address without a
    // port: it only loses its brackets below.
    const bool port_after_bracket =
        bracketed && last_colon != std::string_view::npos && text.rfind(']') < last_colon;
    const bool one_colon = std::count(text.begin(), text.end(), ':') == 1;

    std::string_view host = text;
    unsigned int port_value = 0;
    if (port_after_bracket || one_colon) {
        host = text.substr(0, last_colon);
        // "[fd00::1]:53" has become "[fd00::1]" here and must lose its brackets, as the IP parser
        // below is given the bare address.
        if (is_bracketed(host))
            host = host.substr(1, host.size() - 2);
        try {
            HostPort::validate_host(host, "dns-ip-address");
            HostPort::validate_port(text.substr(last_colon + 1), "dns-ip-address", &port_value);
        } catch (const HostPort::host_port_error&) {
            throw Exception("Invalid address:port format " + DnsName::quoted(text, '\''));
        }
    } else if (bracketed) {
        host = text.substr(1, text.size() - 2);
    }

    IP::Addr addr;
    try {
        addr = IP::Addr::from_string(host, "dns-ip-address");
    } catch (const std::exception&) {
        throw Exception("Invalid address " + DnsName::quoted(host, '\''));
    }
    // Keeping the parsed form instead of the input lets two spellings of one address compare
    // equal.
    address = addr.to_string();
    port = port_value;
}

std::string DnsAddress::to_string() const
{
    // The family is read before the port is looked at, so a stored text that is no address throws
    // even when the port is 0.
    const bool ipv6 = IP::Addr::from_string(address).version() == IP::Addr::V6;
    if (port == 0)
        return address;
    std::string s;
    if (ipv6)
        s.append("[").append(address).append("]");
    else
        s = address;
    s += ':';
    s += std::to_string(port);
    return s;
}

// --- DnsServer ---

std::int32_t DnsServer::parse_priority(std::string_view text)
{
    std::int32_t value = 0;
    // Four characters are enough for "-128". The length test alone would let "999" through, which
    // the range test then rejects.
    if (text.empty() || text.size() > 4 || !parse_number(text, value) || value < -128 || value > 127)
        throw option_error(ERR_INVALID_OPTION_DNS, "dns server priority '" + std::string(text) + "' invalid");
    return value;
}

void DnsServer::parse_dnssec(std::string_view text)
{
    if (text == "no")
        dnssec = Security::No;
    else if (text == "yes")
        dnssec = Security::Yes;
    else if (text == "optional")
        dnssec = Security::Optional;
    else
        throw Exception("Invalid DNSSEC value '" + std::string(text) + "'");
}

// Matching is case-sensitive, and the stored mode prints under another name: "DoH" becomes HTTPS,
// shown as "HTTPS", so printed text cannot be read back here.
void DnsServer::parse_transport(std::string_view text)
{
    if (text == "plain")
        transport = Transport::Plain;
    else if (text == "DoH")
        transport = Transport::HTTPS;
    else if (text == "DoT")
        transport = Transport::TLS;
    else
        throw Exception("Invalid transport value '" + std::string(text) + "'");
}

const char* DnsServer::dnssec_string(Security mode) noexcept
{
    switch (mode) {
    case Security::No:
        return "No";
    case Security::Yes:
        return "Yes";
    case Security::Optional:
        return "Optional";
    case Security::Unset:
        break;
    }
    // Reached for Unset and for a number cast to the enum that matches no enumerator.
    return "Unset";
}

const char* DnsServer::transport_string(Transport t) noexcept
{
    switch (t) {
    case Transport::Plain:
        return "Plain";
    case Transport::HTTPS:
        return "HTTPS";
    case Transport::TLS:
        return "TLS";
    case Transport::Unset:
        break;
    }
    return "Unset";
}

std::string DnsServer::to_string(std::string_view prefix) const
{
    std::string s;
    const auto line = [&](std::string_view label, std::string_view value) {
        s.append(prefix).append(label).append(value).append("\n");
    };
    // This heading is written even when the server has no address, unlike the sections below,
    // which appear only when set.
    line("Addresses:", {});
    for (const DnsAddress& a : addresses)
        line("  ", a.to_string());
    if (!domains.empty()) {
        line("Domains:", {});
        for (const DnsDomain& d : domains)
            line("  ", d.to_string());
    }
    if (dnssec != Security::Unset)
        line("DNSSEC: ", dnssec_string(dnssec));
    if (transport != Transport::Unset)
        line("Transport: ", transport_string(transport));
    if (!sni.empty())
        line("SNI: ", sni);
    return s;
}

// --- DnsOptions ---

std::string DnsOptions::to_string() const
{
    std::string s;
    if (!servers.empty()) {
        s += "DNS Servers:\n";
        // The map is ordered by key, so priority -5 prints before 0 and 10.
        for (const auto& [priority, server] : servers) {
            s.append("  Priority: ").append(std::to_string(priority)).append("\n");
            s += server.to_string("  ");
        }
    }
    if (!search_domains.empty()) {
        s += "DNS Search Domains:\n";
        for (const DnsDomain& d : search_domains)
            s.append("  ").append(d.to_string()).append("\n");
    }
    s.append("Values from dhcp-options: ").append(from_dhcp_options ? "true" : "false").append("\n");
    return s;
}

}  // namespace corvane
