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

std::set<unsigned> removeStaleTunnelRouting()
{
    std::map<unsigned, std::string> links;
    for (const auto& link : ipJsonOrNone({"link", "show"}))
        if (link["ifindex"].isUInt() && link["ifname"].isString())
            links[link["ifindex"].asUInt()] = link["ifname"].asString();
    auto stale = [&](unsigned table) {
        const auto it = links.find(deviceIndexOf(table));
        return it == links.end() || !it->second.starts_with("crvn");
    };

    std::set<unsigned> tables;
    for (const char* family : {"-4", "-6"}) {
        std::string script;
        std::set<unsigned> ofFamily;
        for (const auto& rule : ipJsonOrNone({family, "rule", "show"})) {
            const auto table = tunnelTable(rule);
            if (!table || !stale(*table) || !rule["priority"].isUInt())
                continue;
            script += "rule del pref " + std::to_string(rule["priority"].asUInt()) + " table " + std::to_string(*table) + "\n";
            ofFamily.insert(*table);
        }
        for (const auto& route : ipJsonOrNone({family, "route", "show", "table", "all"}))
            if (const auto table = tunnelTable(route); table && stale(*table))
                ofFamily.insert(*table);
        for (const unsigned table : ofFamily)
            script += "route flush table " + std::to_string(table) + "\n";
        if (script.empty())
            continue;
        runtime::ProgramResult result;
        const auto error =
            runtime::runProgram(kIpProgram, {kIpProgram, family, "-force", "-batch", "-"}, script, result);
        if (error || result.exitStatus != 0)
            logger().error("could not remove all stale tunnel routing: %{public}s",
                           error ? error->description : result.standardError);
        tables.insert(ofFamily.begin(), ofFamily.end());
    }
    for (const unsigned table : tables)
        logger().info("removed the stale routing of table %u", table);
    return tables;
}

}  // namespace platform::ne
