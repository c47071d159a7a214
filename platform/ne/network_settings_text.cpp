/*
 * Builds a nested dictionary from tunnel settings and renders that same dictionary as one line of
 * text. describe calls dictionaryOf and walks its result, so a part added to the dictionary shows
 * up in the line too; only the line shortens lists, in joined. An unset optional leaves its key
 * out, while an empty list still gets its key with an empty array, which keeps the two cases apart
 * for the reader. Reasons for omitted parts are merged in after the part they belong to.
 */
#include "platform/ne/network_settings_text.hpp"

#include <functional>

namespace platform::ne {

namespace {

using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

// A server may push thousands of routes, and the settings are logged at every change.
constexpr std::size_t kShownEntries = 16;

// The overloads for both families share one name, so the generic lambdas in addAddresses and
// dictionaryOf pick the right one by the route's type.
std::string routeText(const IPv4Route& r)
{
    return r.destinationAddress + "/" + r.destinationSubnetMask;
}

std::string routeText(const IPv6Route& r)
{
    return r.destinationAddress + "/" + std::to_string(r.destinationNetworkPrefixLength);
}

std::string serverText(const ProxyServer& s)
{
    return s.address + ":" + std::to_string(s.port);
}

// Keeps the order and length of `items`; `text` must return something an array entry can be built
// from.
template <typename T, typename F>
Array arrayOf(const std::vector<T>& items, F text)
{
    Array a;
    for (const auto& i : items)
        a.emplace_back(text(i));
    return a;
}

Array strings(const std::vector<std::string>& items)
{
    return arrayOf(items, [](const std::string& s) { return s; });
}

// The entries of a list for the log: at most kShownEntries of them, then how many more there are.
std::string joined(const Array& items)
{
    // With 18 entries this gives the first 16 and then ", ... 2 more"; with exactly 16 there is no
    // suffix, and an empty list gives "[]".
    std::string out = "[";
    for (std::size_t i = 0; i < items.size() && i < kShownEntries; ++i) {
        if (i)
            out += ", ";
        // An entry that is not a string is printed as an integer.
        if (const auto* s = items[i].asString())
            out += *s;
        else
            out += std::to_string(items[i].int64Value());
    }
    if (items.size() > kShownEntries)
        out += ", ... " + std::to_string(items.size() - kShownEntries) + " more";
    return out + "]";
}

// Works for either family because both settings types name their route lists alike. The addresses
// come in as ready text, since masks and prefix lengths differ in type.
template <typename S>
void addAddresses(Dictionary& d, const S& family, std::vector<std::string> addresses)
{
    d.set("addresses", strings(addresses));
    if (family.includedRoutes)
        d.set("includedRoutes", arrayOf(*family.includedRoutes, [](const auto& r) { return routeText(r); }));
    if (family.excludedRoutes)
        d.set("excludedRoutes", arrayOf(*family.excludedRoutes, [](const auto& r) { return routeText(r); }));
}

std::vector<std::string> addressesOf(const IPv4Settings& s)
{
    std::vector<std::string> out;
    for (std::size_t i = 0; i < s.addresses.size(); ++i)
        out.push_back(s.addresses[i] + "/" + (i < s.subnetMasks.size() ? s.subnetMasks[i] : std::string("?")));
    return out;
}

std::vector<std::string> addressesOf(const IPv6Settings& s)
{
    std::vector<std::string> out;
    for (std::size_t i = 0; i < s.addresses.size(); ++i)
        out.push_back(s.addresses[i] + "/" +
                      (i < s.networkPrefixLengths.size() ? std::to_string(s.networkPrefixLengths[i]) : std::string("?")));
    return out;
}

// The part `key` of `d` with the reason what the provider left out of it ("leftOut"), when it left out
// something: the part is made when the whole of it was left out.
void addLeftOut(Dictionary& d, const PacketTunnelNetworkSettings& settings, const std::string& key)
{
    const auto it = settings.leftOut.find(key);
    if (it == settings.leftOut.end())
        return;
    // The existing part is copied, extended and set again, so the keys it already holds stay
    // beside the reason.
    Dictionary part = d.getDictionary(key) ? *d.getDictionary(key) : Dictionary();
    part.set("leftOut", it->second);
    d.set(key, std::move(part));
}

}  // namespace

Dictionary dictionaryOf(const PacketTunnelNetworkSettings& settings, const std::string& ipv6LeftOut)
{
    Dictionary d;
    d.set("tunnelRemoteAddress", settings.tunnelRemoteAddress);
    if (settings.ipv4Settings) {
        Dictionary v4;
        addAddresses(v4, *settings.ipv4Settings, addressesOf(*settings.ipv4Settings));
        d.set("ipv4", std::move(v4));
    }
    // The reason matters only when there are IPv6 settings; without them no "ipv6" part is made,
    // whatever `ipv6LeftOut` says.
    if (settings.ipv6Settings && !ipv6LeftOut.empty()) {
        Dictionary v6{{"leftOut", ipv6LeftOut}};
        if (const auto& routes = settings.ipv6Settings->includedRoutes)
            v6.set("unreachableRoutes", arrayOf(*routes, [](const auto& r) { return routeText(r); }));
        if (const auto& routes = settings.ipv6Settings->excludedRoutes)
            v6.set("excludedRoutes", arrayOf(*routes, [](const auto& r) { return routeText(r); }));
        d.set("ipv6", std::move(v6));
    } else if (settings.ipv6Settings) {
        Dictionary v6;
        addAddresses(v6, *settings.ipv6Settings, addressesOf(*settings.ipv6Settings));
        d.set("ipv6", std::move(v6));
    }
    if (settings.dnsSettings) {
        const auto& s = *settings.dnsSettings;
        Dictionary dns;
        dns.set("servers", strings(s.servers));
        if (s.searchDomains)
            dns.set("searchDomains", strings(*s.searchDomains));
        if (s.matchDomains)
            dns.set("matchDomains", strings(*s.matchDomains));
        dns.set("matchDomainsNoSearch", s.matchDomainsNoSearch);
        d.set("dns", std::move(dns));
    }
    if (settings.mtu)
        d.set("mtu", *settings.mtu);
    // Has to come after the "dns" part is set, because addLeftOut extends what it finds in `d`.
    // The same order holds for "proxy" below.
    addLeftOut(d, settings, "dns");
    if (settings.proxySettings) {
        const auto& s = *settings.proxySettings;
        Dictionary proxy;
        proxy.set("HTTPEnabled", s.HTTPEnabled);
        if (s.HTTPServer)
            proxy.set("HTTPServer", serverText(*s.HTTPServer));
        proxy.set("HTTPSEnabled", s.HTTPSEnabled);
        if (s.HTTPSServer)
            proxy.set("HTTPSServer", serverText(*s.HTTPSServer));
        proxy.set("autoProxyConfigurationEnabled", s.autoProxyConfigurationEnabled);
        if (s.proxyAutoConfigurationURL)
            proxy.set("proxyAutoConfigurationURL", s.proxyAutoConfigurationURL->absoluteString());
        if (s.exceptionList)
            proxy.set("exceptionList", strings(*s.exceptionList));
        d.set("proxy", std::move(proxy));
    }
    addLeftOut(d, settings, "proxy");
    // No part of this name is built above, so it holds nothing but the reason.
    addLeftOut(d, settings, "routes");
    return d;
}

std::string shownEntries(const std::vector<std::string>& items)
{
    // joined returns at least the two brackets, so the subtraction cannot wrap; an empty list
    // gives an empty string.
    const std::string list = joined(strings(items));
    return list.substr(1, list.size() - 2);
}

// `render` is a std::function captured by reference so that it can call itself for nested
// dictionaries. An MTU of 1400 comes out as "mtu=1400", a DNS part as "dns={...}" with its own
// entries inside.
std::string describe(const PacketTunnelNetworkSettings& settings, const std::string& ipv6LeftOut)
{
    // The dictionary's entries, one "key=value" each, nested dictionaries in braces.
    std::function<std::string(const Dictionary&)> render = [&](const Dictionary& d) {
        std::string out;
        for (const auto& [key, value] : d) {
            if (!out.empty())
                out += " ";
            out += key + "=";
            // Whatever is no string, array, dictionary or bool falls through to the integer
            // branch, so a new kind of value in dictionaryOf needs its own branch here.
            if (const auto* s = value.asString())
                out += *s;
            else if (const auto* a = value.asArray())
                out += joined(*a);
            else if (const auto* sub = value.asDictionary())
                out += '{' + render(*sub) + '}';
            else if (value.isBool())
                out += value.boolValue() ? "yes" : "no";
            else
                out += std::to_string(value.int64Value());
        }
        return out;
    };
    return render(dictionaryOf(settings, ipv6LeftOut));
}

}  // namespace platform::ne
