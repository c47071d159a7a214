#include "platform/ne/stale_routing.hpp"

#include <sys/socket.h>

#include <map>
#include <string>
#include <tuple>
#include <utility>

#include "platform/log/logger.hpp"
#include "platform/ne/ip_settings.hpp"
#include "platform/ne/route_netlink.hpp"
#include "platform/runtime/program.hpp"

namespace platform::ne {

namespace {

const log::Logger& logger()
{
    return log::Logger::get("corvane.platform", "ne.settings");
}

// Whether `table` is one of ours (a tunnel's or its guard's).
bool tunnelTable(unsigned table)
{
    return table >= kTunnelTableBase && table - kTunnelTableBase < 2 * kTunnelTableCount;
}

// The interface index whose tunnel (or guard) table `table` is.
unsigned deviceIndexOf(unsigned table)
{
    return table >= kTunnelGuardTableBase ? table - kTunnelGuardTableBase : table - kTunnelTableBase;
}

// The stale routing, and beside it the commands that remove each route of a stale table by its key
// (`route flush` passes over a route of a nexthop object). Read over rtnetlink, every table at once
// but kept only for ours: a host with many routes costs the read time, not memory.
StaleTunnelRouting readStale(std::string& inet, std::string& inet6)
{
    StaleTunnelRouting found;
    std::string failed;
    const auto netlink = RouteNetlink::open(failed);
    if (!netlink)
        return found;
    std::map<unsigned, std::string> links;
    if (!netlink->links([&](unsigned index, const std::string& name) { links[index] = name; }).empty())
        return found;
    const auto stale = [&](unsigned table) {
        const auto it = links.find(deviceIndexOf(table));
        return it == links.end() || !it->second.starts_with("crvn");
    };
    for (const auto& part : {std::tuple{AF_INET, &found.inet, &inet}, std::tuple{AF_INET6, &found.inet6, &inet6}}) {
        const int family = std::get<0>(part);
        StaleFamilyRouting* const routing = std::get<1>(part);
        std::string* const removals = std::get<2>(part);
        std::set<unsigned> looked;
        std::vector<Rule> rules;
        if (!netlink->rules(family, rules).empty())
            continue;
        for (const auto& rule : rules) {
            if (!rule.isLookup() || !tunnelTable(rule.table) || !stale(rule.table))
                continue;
            routing->rules.push_back({rule.priority, rule.table});
            routing->tables.insert(rule.table);
            looked.insert(rule.table);
        }
        failed = netlink->routes(family, 0, 0, [&](RouteMessage& m) {
            if (!tunnelTable(m.table) || !stale(m.table))
                return;
            routing->tables.insert(m.table);
            *removals += "route del " + routeRemovalText(m.route, m.table) + "\n";
            if (looked.count(m.table) && m.route.type == "unreachable")
                routing->refused.push_back(m.route.destination.ends_with("/0") ? "default" : m.route.destination);
        });
        if (!failed.empty())
            logger().error("cannot read the %{public}s routes of stale tunnel tables: %{public}s",
                           family == AF_INET6 ? "IPv6" : "IPv4", failed);
    }
    return found;
}

}  // namespace

StaleTunnelRouting findStaleTunnelRouting()
{
    std::string inet, inet6;
    return readStale(inet, inet6);
}

std::set<unsigned> removeStaleTunnelRouting()
{
    std::string inet, inet6;
    const auto found = readStale(inet, inet6);
    std::set<unsigned> tables;
    for (const auto& [family, routing, removals] :
         {std::tuple{"-4", &found.inet, &inet}, std::tuple{"-6", &found.inet6, &inet6}}) {
        std::string script;
        for (const auto& rule : routing->rules)
            script += "rule del pref " + std::to_string(rule.priority) + " table " + std::to_string(rule.table) + "\n";
        script += *removals;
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
