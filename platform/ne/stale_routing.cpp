#include "platform/ne/stale_routing.hpp"

#include <json/json.h>

#include <charconv>
#include <map>
#include <utility>
#include <optional>
#include <string>

#include "platform/log/logger.hpp"
#include "platform/ne/ip_settings.hpp"
#include "platform/ne/ip_state_reader.hpp"
#include "platform/runtime/program.hpp"

namespace platform::ne {

namespace {

const log::Logger& logger()
{
    return log::Logger::get("corvane.platform", "ne.settings");
}

// What `ip -j ARGS` prints, parsed; an empty array when it fails.
Json::Value ipJsonOrNone(std::vector<std::string> args)
{
    return ipJson(std::move(args)).value_or(Json::Value(Json::arrayValue));
}

// The table number of an entry, when it is one of ours.
std::optional<unsigned> tunnelTable(const Json::Value& entry)
{
    const Json::Value& table = entry["table"];
    unsigned number = 0;
    if (table.isUInt()) {
        number = table.asUInt();
    } else if (table.isString()) {
        const std::string text = table.asString();
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
        if (ec != std::errc() || end != text.data() + text.size())
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (number < kTunnelTableBase || number - kTunnelTableBase >= 2 * kTunnelTableCount)
        return std::nullopt;
    return number;
}

// The interface index whose tunnel (or guard) table `table` is.
unsigned deviceIndexOf(unsigned table)
{
    return table >= kTunnelGuardTableBase ? table - kTunnelGuardTableBase : table - kTunnelTableBase;
}

}  // namespace

StaleTunnelRouting findStaleTunnelRouting()
{
    std::map<unsigned, std::string> links;
    for (const auto& link : ipJsonOrNone({"link", "show"}))
        if (link["ifindex"].isUInt() && link["ifname"].isString())
            links[link["ifindex"].asUInt()] = link["ifname"].asString();
    auto stale = [&](unsigned table) {
        const auto it = links.find(deviceIndexOf(table));
        return it == links.end() || !it->second.starts_with("crvn");
    };

    StaleTunnelRouting found;
    for (const auto& [family, routing] : {std::pair{"-4", &found.inet}, std::pair{"-6", &found.inet6}}) {
        std::set<unsigned> looked;
        for (const auto& rule : ipJsonOrNone({family, "rule", "show"})) {
            const auto table = tunnelTable(rule);
            if (!table || !stale(*table) || !rule["priority"].isUInt())
                continue;
            routing->rules.push_back({rule["priority"].asUInt(), *table});
            routing->tables.insert(*table);
            looked.insert(*table);
        }
        for (const auto& route : ipJsonOrNone({family, "route", "show", "table", "all"})) {
            const auto table = tunnelTable(route);
            if (!table || !stale(*table))
                continue;
            routing->tables.insert(*table);
            if (looked.count(*table) && route["type"].asString() == "unreachable" && route["dst"].isString())
                routing->refused.push_back(route["dst"].asString());
        }
    }
    return found;
}

std::set<unsigned> removeStaleTunnelRouting()
{
    const auto found = findStaleTunnelRouting();
    std::set<unsigned> tables;
    for (const auto& [family, routing] : {std::pair{"-4", &found.inet}, std::pair{"-6", &found.inet6}}) {
        std::string script;
        for (const auto& rule : routing->rules)
            script += "rule del pref " + std::to_string(rule.priority) + " table " + std::to_string(rule.table) + "\n";
        for (const unsigned table : routing->tables)
            script += "route flush table " + std::to_string(table) + "\n";
        if (script.empty())
            continue;
        runtime::ProgramResult result;
        const auto error =
            runtime::runProgram(kIpProgram, {kIpProgram, family, "-force", "-batch", "-"}, script, result);
        if (error || result.exitStatus != 0)
            logger().error("could not remove all stale tunnel routing: %{public}s",
                           error ? error->description : result.standardError);
        tables.insert(routing->tables.begin(), routing->tables.end());
    }
    for (const unsigned table : tables)
        logger().info("removed the stale routing of table %u", table);
    return tables;
}

}  // namespace platform::ne
