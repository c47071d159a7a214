/*
 * Renders routes and rules as the text that `ip` takes and people read, and answers the host's
 * questions about prefixes and rules. Route text is put together from shared pieces, the key first
 * and the metric and table last, so that adding and removing a route name it the same way.
 * Prefixes are compared bit by bit on the bytes that parsing filled in. The rule predicates look
 * at a rule's fields alone and ask the kernel nothing.
 */
#include "platform/ne/route.hpp"

#include <arpa/inet.h>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <cstdio>

namespace platform::ne {

namespace {

std::string hex(unsigned value)
{
    char out[16];
    std::snprintf(out, sizeof out, "0x%x", value);
    return out;
}

// "10.77.0.9" for a single address, as `ip` writes it; else the prefix.
std::string prefixText(const std::string& prefix)
{
    const auto slash = prefix.find('/');
    if (slash == std::string::npos)
        return prefix;
    const std::string length = prefix.substr(slash + 1);
    const bool six = prefix.find(':') != std::string::npos;
    return length == (six ? "128" : "32") ? prefix.substr(0, slash) : prefix;
}

std::string range(unsigned first, unsigned last)
{
    return first == last ? std::to_string(first) : std::to_string(first) + "-" + std::to_string(last);
}

// A port as `ip rule` writes it: "53", "1000-2000", or with a mask of part of its bits "0x100/0xff00".
std::string ports(const std::pair<std::uint16_t, std::uint16_t>& r, std::uint16_t mask)
{
    // A mask goes with one port only, so a true range is written without it; masks of 0 and 0xffff
    // both leave the port alone.
    if (mask == 0 || mask == 0xffff || r.first != r.second)
        return range(r.first, r.second);
    return hex(r.first) + "/" + hex(mask);
}

// The part of a route's text that names it within its table.
std::string keyText(const Route& r)
{
    std::string out = r.type.empty() ? r.destination : r.type + " " + r.destination;
    if (!r.source.empty())
        out += " from " + r.source;
    if (r.tos)
        out += " tos " + hex(r.tos);
    return out;
}

// Zero means unnamed for both parts: a metric of 0 stands for the family's default, and a table of
// 0 adds no table at all.
std::string tail(const Route& r, unsigned table)
{
    std::string out;
    if (r.metric != 0)
        out += " metric " + std::to_string(r.metric);
    if (table)
        out += " table " + tableName(table);
    return out;
}

}  // namespace

std::optional<IpPrefix> IpPrefix::parse(const std::string& text)
{
    IpPrefix p;
    p.family = text.find(':') == std::string::npos ? AF_INET : AF_INET6;
    const int bits = p.family == AF_INET6 ? 128 : 32;
    const auto slash = text.find('/');
    p.length = bits;
    if (slash != std::string::npos) {
        const std::string length = text.substr(slash + 1);
        // Three digits at most keep std::stoi from overflowing, and the digit check shuts out
        // signs and spaces. "999" gets through here and is turned down by the comparison with
        // `bits`.
        if (length.empty() || length.size() > 3 || length.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        p.length = std::stoi(length);
    }
    if (p.length > bits || ::inet_pton(p.family, text.substr(0, slash).c_str(), p.bytes.data()) != 1)
        return std::nullopt;
    p.text = slash == std::string::npos ? text + "/" + std::to_string(bits) : text;
    return p;
}

bool IpPrefix::contains(const std::array<std::uint8_t, 16>& address) const
{
    // Goes through the leading bits, highest first in each byte: for a /20 the last one compared
    // is bit 19, mask 0x10 of byte 2. A length of 0 compares nothing and so contains every
    // address. The family is not looked at here; the caller must have matched it.
    for (int bit = 0; bit < length; ++bit) {
        const int mask = 0x80 >> (bit % 8);
        if ((address[bit / 8] & mask) != (bytes[bit / 8] & mask))
            return false;
    }
    return true;
}

bool IpPrefix::overlaps(const IpPrefix& other) const
{
    return family == other.family && (length <= other.length ? contains(other.bytes) : other.contains(bytes));
}

std::string tableName(unsigned table)
{
    switch (table) {
    case RT_TABLE_MAIN:
        return "main";
    case RT_TABLE_LOCAL:
        return "local";
    case RT_TABLE_DEFAULT:
        return "default";
    default:
        return std::to_string(table);
    }
}

std::string routeText(const Route& r, const std::string& tunnelDevice, unsigned table)
{
    std::string out = keyText(r);
    const auto device = [&](const std::string& d) { return d.empty() ? tunnelDevice : d; };
    // A nexthop object outranks listed hops, and these outrank the single gateway and device, so
    // the text never gives two ways of sending.
    if (r.nexthopId) {
        out += " nhid " + std::to_string(r.nexthopId);
    } else if (!r.nexthops.empty()) {
        for (const auto& hop : r.nexthops) {
            out += " nexthop";
            if (!hop.gateway.empty())
                out += " via " + hop.gateway;
            out += " dev " + device(hop.device) + " weight " + std::to_string(hop.weight);
        }
    } else {
        if (!r.gateway.empty())
            out += " via " + r.gateway;
        // A route of another type names a device where it sends through one (anycast, multicast).
        if (r.type.empty() || !r.device.empty())
            out += " dev " + device(r.device);
    }
    if (!r.preferredSource.empty())
        out += " src " + r.preferredSource;
    if (!r.metrics.empty())
        out += " " + r.metrics;
    return out + tail(r, table);
}

std::string routeRemovalText(const Route& r, unsigned table)
{
    // Named by its key, its nexthop object or its one gateway, never by a device: another program's
    // device name is not the host's to hand to `ip`, and the kernel needs none to find the route.
    std::string out = keyText(r);
    // A route of several next hops is named by its key alone, as it has no one gateway to give.
    if (r.nexthopId)
        out += " nhid " + std::to_string(r.nexthopId);
    else if (r.nexthops.empty() && !r.gateway.empty())
        out += " via " + r.gateway;
    return out + tail(r, table);
}

bool Rule::selectsBeyondDestination() const
{
    // Inversion and the suppressors are not counted: a "not" rule with only a destination gives
    // false.
    return !source.empty() || tos != 0 || dscp || fwmark || !inputDevice.empty() || !outputDevice.empty() || uids || ipProtocol != 0 ||
           sourcePorts || destinationPorts || flowLabel || !unknown.empty();
}

bool Rule::selectsUnweighed() const
{
    return flowLabel || !unknown.empty();
}

bool Rule::refuses() const
{
    return action == FR_ACT_BLACKHOLE || action == FR_ACT_UNREACHABLE || action == FR_ACT_PROHIBIT;
}

bool Rule::isLookup() const
{
    // An l3mdev rule carries the lookup action too, but its table follows from the packet's device
    // and not from `table`, so it is kept out.
    return action == FR_ACT_TO_TBL && !l3mdev;
}

bool Rule::isGoto() const
{
    return action == FR_ACT_GOTO;
}

bool Rule::looksUpAll(unsigned number) const
{
    // An attribute the host does not know is passed over here alone: the tunnel's own rule, which the
    // host added with none, stays its own however the kernel lists it.
    return isLookup() && table == number && !invert && destination.empty() && source.empty() && tos == 0 && !fwmark &&
           !dscp && !flowLabel && inputDevice.empty() && outputDevice.empty() && !uids && ipProtocol == 0 && !sourcePorts &&
           !destinationPorts &&
           !l3mdev && suppressPrefixLength < 0 && suppressInterfaceGroup < 0;
}

std::string ruleText(const Rule& r)
{
    std::string out = "pref " + std::to_string(r.priority);
    if (r.invert)
        out += " not";
    if (!r.source.empty())
        out += " from " + prefixText(r.source);
    if (!r.destination.empty())
        out += " to " + prefixText(r.destination);
    if (r.tos)
        out += " tos " + hex(r.tos);
    // A full mask is left out: the value 46 with mask 0x3f reads "dscp 46", and with mask 0x3c
    // "dscp 46/0x3c". The mark and the flow label follow the same pattern with their own widths.
    if (r.dscp)
        out += " dscp " + std::to_string(r.dscp->first) + (r.dscp->second == 0x3f ? "" : "/" + hex(r.dscp->second));
    if (r.fwmark)
        out += " fwmark " + hex(r.fwmark->first) + (r.fwmark->second == 0xffffffffu ? "" : "/" + hex(r.fwmark->second));
    if (!r.inputDevice.empty())
        out += " iif " + r.inputDevice;
    if (!r.outputDevice.empty())
        out += " oif " + r.outputDevice;
    if (r.uids)
        out += " uidrange " + std::to_string(r.uids->first) + "-" + std::to_string(r.uids->second);
    if (r.ipProtocol)
        out += " ipproto " + std::to_string(r.ipProtocol);
    if (r.sourcePorts)
        out += " sport " + ports(*r.sourcePorts, r.sourcePortMask);
    if (r.destinationPorts)
        out += " dport " + ports(*r.destinationPorts, r.destinationPortMask);
    if (r.flowLabel)
        out += " flowlabel " + hex(r.flowLabel->first) + (r.flowLabel->second == 0xfffff ? "" : "/" + hex(r.flowLabel->second));
    // Unknown attributes are listed by number, so that a reader sees the rule selects by more than
    // the named parts.
    for (const auto type : r.unknown)
        out += " attribute " + std::to_string(type);
    switch (r.action) {
    case FR_ACT_TO_TBL:
        out += r.l3mdev ? " lookup [l3mdev-table]" : " lookup " + tableName(r.table);
        break;
    case FR_ACT_GOTO:
        out += " goto " + std::to_string(r.gotoTarget);
        break;
    case FR_ACT_NOP:
        out += " nop";
        break;
    case FR_ACT_BLACKHOLE:
        out += " blackhole";
        break;
    case FR_ACT_UNREACHABLE:
        out += " unreachable";
        break;
    case FR_ACT_PROHIBIT:
        out += " prohibit";
        break;
    default:
        out += " action " + std::to_string(r.action);
    }
    // Zero is a real value here, as "suppress_prefixlen 0" passes over default routes; only a
    // negative number means none.
    if (r.suppressPrefixLength >= 0)
        out += " suppress_prefixlen " + std::to_string(r.suppressPrefixLength);
    if (r.suppressInterfaceGroup >= 0)
        out += " suppress_ifgroup " + std::to_string(r.suppressInterfaceGroup);
    return out;
}

}  // namespace platform::ne
