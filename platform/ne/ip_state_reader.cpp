#include "platform/ne/ip_state_reader.hpp"

#include <algorithm>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/ne/constants.hpp"
#include "platform/ne/rules_ahead.hpp"
#include "platform/runtime/program.hpp"

namespace platform::ne {

namespace {

foundation::Error unreadable(std::string what)
{
    return {kTunnelProviderErrorDomain, kTunnelProviderErrorNetworkSettingsFailed, std::move(what)};
}

// A route's destination as settings write it: "default" is the whole family, a host has its full
// prefix length.
std::string destinationOf(const Json::Value& route, bool six)
{
    const std::string dst = route["dst"].asString();
    if (dst == "default")
        return six ? "::/0" : "0.0.0.0/0";
    if (dst.find('/') == std::string::npos)
        return dst + (six ? "/128" : "/32");
    return dst;
}

// A route of `ip -j route` by its whole key, the tunnel's `device` read as none.
IpFamilyState::Route routeOf(const Json::Value& r, bool six, const std::string& device)
{
    IpFamilyState::Route route{destinationOf(r, six), r["type"].asString(), {}, {}, 0};
    if (route.type == "unicast")
        route.type.clear();
    if (route.type.empty()) {
        // A route of several next hops sends through none alone.
        route.device = r.isMember("nexthops") ? std::string("(multipath)") : r["dev"].asString();
        if (route.device == device)
            route.device.clear();
        route.gateway = r["gateway"].asString();
    }
    route.metric = r["metric"].isUInt() ? r["metric"].asUInt() : 0;
    if (six && route.metric == 1024)
        route.metric = 0;
    return route;
}

// Whether `rules` hold a rule of `priority` that matches every packet and looks up `number`: one that
// matches less, or sends elsewhere, is not the tunnel's.
bool hasRule(const Json::Value& rules, unsigned number, unsigned priority)
{
    const std::string table = std::to_string(number);
    for (const auto& rule : rules) {
        if (!rule["priority"].isUInt() || rule["priority"].asUInt() != priority || rule["table"].asString() != table)
            continue;
        bool all = true;
        for (const auto& name : rule.getMemberNames())
            all = all && (name == "priority" || name == "table" || name == "protocol" || (name == "src" && rule[name] == "all"));
        if (all)
            return true;
    }
    return false;
}

template <typename T>
std::vector<T> sorted(std::vector<T> items)
{
    std::sort(items.begin(), items.end(), [](const T& a, const T& b) {
        if constexpr (std::is_same_v<T, IpFamilyState::Address>)
            return std::tie(a.address, a.prefix) < std::tie(b.address, b.prefix);
        else
            return a < b;
    });
    return items;
}

bool sameFamily(const IpFamilyState& a, const IpFamilyState& b)
{
    return a.rule == b.rule && a.guardRule == b.guardRule && sorted(a.addresses) == sorted(b.addresses) &&
           sorted(a.routes) == sorted(b.routes) && sorted(a.guard) == sorted(b.guard);
}

}  // namespace

std::optional<Json::Value> ipJson(std::vector<std::string> args)
{
    args.insert(args.begin(), {kIpProgram, "-j"});
    runtime::ProgramResult result;
    if (runtime::readProgramOutput(kIpProgram, args, result) || result.exitStatus != 0)
        return std::nullopt;
    const auto& text = result.standardOutput;
    if (text.find_first_not_of(" \n") == std::string::npos)
        return Json::Value(Json::arrayValue);
    Json::CharReaderBuilder builder;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value parsed;
    if (!reader->parse(text.data(), text.data() + text.size(), &parsed, &errors) || !parsed.isArray())
        return std::nullopt;
    return parsed;
}

namespace {

// What `ip -j FAMILY -batch -` prints for `commands`, one array each; nullopt when it cannot run,
// fails, or prints otherwise.
std::optional<std::vector<Json::Value>> ipJsonBatch(const char* family, const std::vector<std::string>& commands)
{
    std::string input;
    for (const auto& command : commands)
        input += command + "\n";
    runtime::ProgramResult result;
    if (runtime::readProgramOutput(kIpProgram, {kIpProgram, "-j", family, "-batch", "-"}, input, result) ||
        result.exitStatus != 0)
        return std::nullopt;
    // One array a line, a command's.
    std::vector<Json::Value> out;
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    const std::string& text = result.standardOutput;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        std::string errors;
        Json::Value parsed;
        if (text.find_first_not_of(' ', at) < end &&
            (!reader->parse(text.data() + at, text.data() + end, &parsed, &errors) || !parsed.isArray()))
            return std::nullopt;
        if (parsed.isArray())
            out.push_back(std::move(parsed));
        at = end + 1;
    }
    if (out.size() != commands.size())
        return std::nullopt;
    return out;
}

}  // namespace

std::optional<IpState> readIpState(const IpTarget& target, foundation::Error& error, const IpState* carried,
                                   RoutingAhead* ahead)
{
    IpState state;
    if (ahead)
        *ahead = {};
    const std::string table = std::to_string(target.table);
    const std::string guard = std::to_string(target.guardTable);
    for (const bool six : {false, true}) {
        // The family's addresses of the device, its routes of every table at once (naming the tunnel's
        // would fail where it holds no route), its rules, and once the device's link, last: `ip` keeps
        // the family a link's showing sets for the commands after it.
        std::vector<std::string> commands{"addr show dev " + target.device, "route show table all", "rule show"};
        if (!six)
            commands.push_back("link show dev " + target.device);
        const auto read = ipJsonBatch(six ? "-6" : "-4", commands);
        if (!read) {
            error = unreadable(std::string("cannot read the ") + (six ? "IPv6" : "IPv4") + " routing of " + target.device);
            return std::nullopt;
        }
        if (!six) {
            const Json::Value& link = read->back();
            if (link.size() != 1 || !link[0]["mtu"].isInt()) {
                error = unreadable("cannot read the link of " + target.device);
                return std::nullopt;
            }
            state.mtu = link[0]["mtu"].asInt();
            state.up = false;
            for (const auto& flag : link[0]["flags"])
                state.up = state.up || flag.asString() == "UP";
        }
        const auto& [addresses, routes, rules] = std::tie((*read)[0], (*read)[1], (*read)[2]);
        IpFamilyState& f = six ? state.inet6 : state.inet;
        for (const auto& link : addresses)
            for (const auto& a : link["addr_info"]) {
                // The link-local IPv6 addresses are the kernel's, which gives every device one.
                if (a["family"] != (six ? "inet6" : "inet") || (six && a["scope"] == "link"))
                    continue;
                f.addresses.push_back({a["local"].asString(), a["prefixlen"].asInt()});
            }
        for (const auto& r : routes) {
            const std::string of = r["table"].asString();
            if (of == table || of == guard)
                (of == table ? f.routes : f.guard).push_back(routeOf(r, six, target.device));
        }
        f.rule = hasRule(rules, target.table, target.rulePriority);
        f.guardRule = hasRule(rules, target.guardTable, target.guardRulePriority);
        if (ahead && carried) {
            auto found = rulesAhead(rules, routes, six, target, (six ? carried->inet6 : carried->inet).routes);
            ahead->rules.insert(ahead->rules.end(), found.begin(), found.end());
            ahead->tables.merge(tablesAhead(rules, target));
        }
    }
    return state;
}

bool sameIpState(const IpState& a, const IpState& b)
{
    return a.mtu == b.mtu && a.up == b.up && sameFamily(a.inet, b.inet) && sameFamily(a.inet6, b.inet6);
}

}  // namespace platform::ne
