#include "platform/ne/ip_state_reader.hpp"

#include <algorithm>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/ne/constants.hpp"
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

// Whether `rules` hold a rule of `priority` that looks up `number`.
bool hasRule(const Json::Value& rules, unsigned number, unsigned priority)
{
    const std::string table = std::to_string(number);
    for (const auto& rule : rules)
        if (rule["priority"].isUInt() && rule["priority"].asUInt() == priority && rule["table"].asString() == table)
            return true;
    return false;
}

template <typename T>
std::vector<T> sorted(std::vector<T> items)
{
    std::sort(items.begin(), items.end(), [](const T& a, const T& b) {
        if constexpr (std::is_same_v<T, IpFamilyState::Address>)
            return std::tie(a.address, a.prefix) < std::tie(b.address, b.prefix);
        else
            return std::tie(a.destination, a.type) < std::tie(b.destination, b.type);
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

std::optional<IpState> readIpState(const IpTarget& target, foundation::Error& error)
{
    const auto link = ipJson({"addr", "show", "dev", target.device});
    if (!link || link->size() != 1 || !(*link)[0]["mtu"].isInt()) {
        error = unreadable("cannot read the addresses of " + target.device);
        return std::nullopt;
    }
    IpState state;
    state.mtu = (*link)[0]["mtu"].asInt();
    state.up = false;
    for (const auto& flag : (*link)[0]["flags"])
        state.up = state.up || flag.asString() == "UP";
    for (const auto& a : (*link)[0]["addr_info"]) {
        const bool six = a["family"] == "inet6";
        if (six && a["scope"] == "link")
            continue;
        (six ? state.inet6 : state.inet).addresses.push_back({a["local"].asString(), a["prefixlen"].asInt()});
    }
    for (const bool six : {false, true}) {
        const char* family = six ? "-6" : "-4";
        const auto routes = ipJson({family, "route", "show", "table", std::to_string(target.table)});
        const auto guard = ipJson({family, "route", "show", "table", std::to_string(target.guardTable)});
        const auto rules = ipJson({family, "rule", "show"});
        if (!routes || !guard || !rules) {
            error = unreadable(std::string("cannot read the ") + (six ? "IPv6" : "IPv4") + " routing of " + target.device);
            return std::nullopt;
        }
        IpFamilyState& f = six ? state.inet6 : state.inet;
        for (auto [from, to] : {std::pair{&*routes, &f.routes}, std::pair{&*guard, &f.guard}})
            for (const auto& r : *from)
                to->push_back({destinationOf(r, six), r.isMember("type") ? r["type"].asString() : std::string()});
        f.rule = hasRule(*rules, target.table, target.rulePriority);
        f.guardRule = hasRule(*rules, target.guardTable, target.guardRulePriority);
    }
    return state;
}

bool sameIpState(const IpState& a, const IpState& b)
{
    return a.mtu == b.mtu && a.up == b.up && sameFamily(a.inet, b.inet) && sameFamily(a.inet6, b.inet6);
}

}  // namespace platform::ne
