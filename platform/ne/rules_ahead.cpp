#include "platform/ne/rules_ahead.hpp"

#include <arpa/inet.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace platform::ne {

namespace {

// How many destinations one rule is said to take; a rule that takes more says how many more.
constexpr std::size_t kTakenNamed = 4;

struct Prefix {
    std::array<std::uint8_t, 16> bytes{};
    int length = 0;
    std::string text;
};

// "default", "10.8.0.0/24", "10.8.0.2" (a host) or the same in IPv6; nullopt for anything else.
std::optional<Prefix> prefixOf(const std::string& text, bool six)
{
    Prefix p;
    const int bits = six ? 128 : 32;
    if (text == "default") {
        p.text = six ? "::/0" : "0.0.0.0/0";
        return p;
    }
    const auto slash = text.find('/');
    const std::string address = text.substr(0, slash);
    p.length = bits;
    if (slash != std::string::npos) {
        const std::string length = text.substr(slash + 1);
        if (length.empty() || length.size() > 3 || length.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        p.length = std::stoi(length);
    }
    if (p.length > bits || ::inet_pton(six ? AF_INET6 : AF_INET, address.c_str(), p.bytes.data()) != 1)
        return std::nullopt;
    p.text = address + "/" + std::to_string(p.length);
    return p;
}

// Whether `a` and `b` share an address: the shorter holds the longer.
bool overlap(const Prefix& a, const Prefix& b)
{
    const int common = std::min(a.length, b.length);
    const int whole = common / 8;
    if (!std::equal(a.bytes.begin(), a.bytes.begin() + whole, b.bytes.begin()))
        return false;
    const int mask = (0xff00 >> (common % 8)) & 0xff;
    return common % 8 == 0 || (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

const Prefix& longer(const Prefix& a, const Prefix& b)
{
    return a.length >= b.length ? a : b;
}

std::string valueText(const Json::Value& v)
{
    if (v.isString())
        return v.asString();
    if (v.isUInt64())
        return std::to_string(v.asUInt64());
    if (v.isInt64())
        return std::to_string(v.asInt64());
    return {};
}

// The rule's destination, or nullopt for every destination (also where the selector is inverted).
std::optional<Prefix> ruleDestination(const Json::Value& rule, bool six)
{
    if (rule.isMember("not") || !rule.isMember("dst"))
        return std::nullopt;
    // `ip` leaves the length out for a single address.
    const std::string length = rule.isMember("dstlen") ? valueText(rule["dstlen"]) : six ? "128" : "32";
    return prefixOf(rule["dst"].asString() + "/" + length, six);
}

// Whether `rule` comes before the tunnel's and looks up a table other than its own and the local one:
// only a lookup sends elsewhere, the other actions refuse, or jump on to another rule.
bool looksUpAhead(const Json::Value& rule, const IpTarget& target)
{
    if (!rule["priority"].isUInt() || rule["priority"].asUInt() >= target.rulePriority || !rule.isMember("table"))
        return false;
    const std::string table = rule["table"].asString();
    return table != "local" && table != std::to_string(target.table) && table != std::to_string(target.guardTable);
}

}  // namespace

std::set<unsigned> tablesAhead(const Json::Value& rules, const IpTarget& target)
{
    std::set<unsigned> out;
    for (const auto& rule : rules) {
        if (!looksUpAhead(rule, target))
            continue;
        const std::string table = rule["table"].asString();
        if (table == "main")
            out.insert(RT_TABLE_MAIN);
        else if (table == "default")
            out.insert(RT_TABLE_DEFAULT);
        else if (!table.empty() && table.size() <= 10 && table.find_first_not_of("0123456789") == std::string::npos)
            out.insert(static_cast<unsigned>(std::stoul(table)));
    }
    return out;
}

std::string ruleText(const Json::Value& rule)
{
    std::string out = "pref " + valueText(rule["priority"]);
    if (rule.isMember("not"))
        out += " not";
    const auto prefix = [&](const char* address, const char* length) {
        return rule[address].asString() + (rule.isMember(length) ? "/" + valueText(rule[length]) : std::string());
    };
    if (rule.isMember("src") && rule["src"] != "all")
        out += " from " + prefix("src", "srclen");
    if (rule.isMember("dst"))
        out += " to " + prefix("dst", "dstlen");
    if (rule.isMember("fwmark"))
        out += " fwmark " + prefix("fwmark", "fwmask");
    if (rule.isMember("uid_start"))
        out += " uidrange " + valueText(rule["uid_start"]) + "-" + valueText(rule["uid_end"]);
    static const char* const kNamed[] = {"priority", "not", "src", "srclen", "dst", "dstlen", "fwmark", "fwmask",
                                         "uid_start", "uid_end", "table", "action", "suppress_prefixlen", "protocol", "flags"};
    for (const auto& name : rule.getMemberNames())
        if (std::find(std::begin(kNamed), std::end(kNamed), name) == std::end(kNamed))
            out += " " + name + (rule[name].isNull() ? std::string() : " " + valueText(rule[name]));
    if (rule.isMember("table"))
        out += " lookup " + rule["table"].asString();
    else if (rule.isMember("action"))
        out += " " + rule["action"].asString();
    if (rule.isMember("suppress_prefixlen"))
        out += " suppress_prefixlen " + valueText(rule["suppress_prefixlen"]);
    return out;
}

std::vector<RuleAhead> rulesAhead(const Json::Value& rules, const Json::Value& routes, bool six, const IpTarget& target,
                                  const std::vector<IpFamilyState::Route>& carried)
{
    std::vector<Prefix> into;
    for (const auto& r : carried)
        if (r.type.empty() && r.device.empty() && r.gateway.empty())
            if (auto p = prefixOf(r.destination, six))
                into.push_back(std::move(*p));
    std::vector<RuleAhead> out;
    if (into.empty())
        return out;
    for (const auto& rule : rules) {
        if (!looksUpAhead(rule, target))
            continue;
        const std::string table = rule["table"].asString();
        const auto to = ruleDestination(rule, six);
        // A route of this prefix length or shorter is passed over by the lookup.
        const int suppressed = rule["suppress_prefixlen"].isInt() ? rule["suppress_prefixlen"].asInt() : -1;
        std::vector<std::string> taken;
        for (const auto& route : routes) {
            const std::string type = route["type"].asString();
            // `ip` names every table but the main one.
            if (route.get("table", "main").asString() != table || !(type.empty() || type == "unicast") ||
                route["dev"].asString() == target.device)
                continue;
            const auto by = prefixOf(route["dst"].asString(), six);
            if (!by || by->length <= suppressed)
                continue;
            for (const auto& d : into) {
                if (!overlap(d, *by) || (to && (!overlap(d, *to) || !overlap(*by, *to))))
                    continue;
                const Prefix& met = to ? longer(longer(d, *by), *to) : longer(d, *by);
                if (std::find(taken.begin(), taken.end(), met.text) == taken.end())
                    taken.push_back(met.text);
            }
        }
        if (taken.empty())
            continue;
        std::string takes;
        for (std::size_t i = 0; i < std::min(taken.size(), kTakenNamed); ++i)
            takes += (i ? ", " : "") + taken[i];
        if (taken.size() > kTakenNamed)
            takes += " and " + std::to_string(taken.size() - kTakenNamed) + " more";
        out.push_back({ruleText(rule), takes});
    }
    return out;
}

}  // namespace platform::ne
