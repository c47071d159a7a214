#include "platform/ne/rules_ahead.hpp"

#include <gtest/gtest.h>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>

namespace platform::ne {

void PrintTo(const RuleAhead& r, std::ostream* out)
{
    *out << "{\"" << r.rule << "\" " << (r.route.empty() ? "" : "route \"" + r.route + "\" ")
         << (r.unweighed ? "may " : "") << (r.does == RuleAhead::Does::refuses ? "refuses " : "takes ") << r.takes
         << (r.place == RuleAhead::Place::atTunnelPriority ? " at the tunnel's priority"
             : r.place == RuleAhead::Place::beforeGuard  ? " before the guard"
                                                          : "")
         << "}";
}

namespace {

const IpTarget kAheadOf{"crvn3", 1000, 9000, 2000, 9001};

// A lookup rule of `priority` of `table`, to `to` where given.
Rule lookup(unsigned priority, unsigned table, std::string to = {})
{
    Rule r;
    r.family = AF_INET;
    r.priority = priority;
    r.table = table;
    r.action = FR_ACT_TO_TBL;
    r.destination = std::move(to);
    return r;
}

// What rule 0's lookup of the local table finds through `route` (named by itself).
RuleAhead localRoute(std::string route, std::string takes)
{
    RuleAhead r{"pref 0 lookup local", std::move(takes)};
    r.route = std::move(route);
    return r;
}

RuleAhead unweighed(RuleAhead r)
{
    r.unweighed = true;
    return r;
}

Rule action(unsigned priority, unsigned kind, unsigned target = 0)
{
    Rule r = lookup(priority, 0);
    r.action = kind;
    r.gotoTarget = target;
    return r;
}

// The kernel's rules around the tunnel's: local first, the tunnel's and its guard's, main and default.
std::vector<Rule> around(std::vector<Rule> before, std::vector<Rule> between = {})
{
    std::vector<Rule> rules{lookup(0, RT_TABLE_LOCAL)};
    rules.insert(rules.end(), before.begin(), before.end());
    rules.push_back(lookup(9000, 1000));
    rules.insert(rules.end(), between.begin(), between.end());
    rules.push_back(lookup(9001, 2000));
    rules.push_back(lookup(32766, RT_TABLE_MAIN));
    rules.push_back(lookup(32767, RT_TABLE_DEFAULT));
    return rules;
}

// The rules ahead of the tunnel's are found in the kernel's order and weighed against what the tunnel
// carries (its default route and 10.77.0.0/16; the server's throw route is not carried) and the routes
// of the tables they look up: a lookup that finds a route elsewhere takes something, one that finds a
// refusing route refuses it, and so does a rule that refuses. The rules between the tunnel's rule and
// its guard's are weighed alike: they take what the tunnel's table does not answer.
TEST(RulesAheadTest, ARuleAheadTakesWhereItsTableRoutesWhatTheTunnelCarries)
{
    using Place = RuleAhead::Place;
    using Does = RuleAhead::Does;
    const std::vector<Route> carried{{"0.0.0.0/0", ""}, {"10.77.0.0/16", ""}, {"203.0.113.5/32", "throw"}};
    const std::vector<Route> mainRoutes{{"0.0.0.0/0", "", "eth0", "192.0.2.1"}, {"192.0.2.0/24", "", "eth0"}};
    // The kernel's own routes of the host's addresses (192.0.2.2/24 on eth0, 10.77.0.1/16 on the
    // tunnel's device, 127.0.0.1/8 on lo), which send nothing elsewhere.
    const std::vector<IpPrefix> addresses{*IpPrefix::parse("192.0.2.2/24"), *IpPrefix::parse("10.77.0.1/16"),
                                          *IpPrefix::parse("127.0.0.1/8")};
    const auto kernels = [](Route r, std::string source) {
        r.protocol = RTPROT_KERNEL;
        r.preferredSource = std::move(source);
        return r;
    };
    const std::vector<Route> localRoutes{kernels({"192.0.2.2/32", "local", "eth0"}, "192.0.2.2"),
                                         kernels({"192.0.2.255/32", "broadcast", "eth0"}, "192.0.2.2"),
                                         kernels({"10.77.0.1/32", "local", ""}, "10.77.0.1"),
                                         kernels({"127.0.0.0/8", "local", "lo"}, "127.0.0.1")};
    const auto local = [&](std::vector<Route> more) {
        auto routes = localRoutes;
        routes.insert(routes.end(), more.begin(), more.end());
        return std::map<unsigned, std::vector<Route>>{{RT_TABLE_LOCAL, routes}};
    };
    Rule marked = lookup(50, 7);
    marked.fwmark = std::pair{1u, 0xffu};
    Rule passesDefaults = lookup(100, RT_TABLE_MAIN);
    passesDefaults.suppressPrefixLength = 0;
    Rule ofUser = lookup(100, RT_TABLE_MAIN);
    ofUser.uids = std::pair{1000u, 1000u};
    // Inverted: of a destination alone, it takes what lies outside it; of another selector, what it
    // does not match cannot be weighed.
    Rule notTo = lookup(100, 7, "10.77.0.0/16");
    notTo.invert = true;
    Rule notMarked = lookup(100, 7);
    notMarked.fwmark = std::pair{1u, 0xffffffffu};
    notMarked.invert = true;
    Rule notAtAll = lookup(100, RT_TABLE_MAIN);
    notAtAll.invert = true;
    // A flow label: a selector the host does not weigh.
    Rule labelled = lookup(100, RT_TABLE_MAIN);
    labelled.flowLabel = std::pair{0x12345u, 0xfffffu};
    const std::vector<Route> table7{{"10.0.0.0/8", "", "eth0"}, {"10.77.0.0/16", "", "eth0"}};
    struct Case {
        const char* name;
        std::vector<Rule> rules;
        std::map<unsigned, std::vector<Route>> tables;
        std::vector<RuleAhead> ahead;
        bool all = false;  // the first takes all the tunnel carries
    };
    const Case cases[] = {
        {"a destination sent to the main table", around({lookup(100, RT_TABLE_MAIN, "10.77.0.0/16")}),
         {{RT_TABLE_MAIN, mainRoutes}},
         {{"pref 100 to 10.77.0.0/16 lookup main", "10.77.0.0/16"}}},
        {"destinations not on a byte's edge",
         around({lookup(100, RT_TABLE_MAIN, "10.76.0.0/15"), lookup(101, RT_TABLE_MAIN, "10.78.0.0/15")}),
         {{RT_TABLE_MAIN, mainRoutes}},
         {{"pref 100 to 10.76.0.0/15 lookup main", "10.76.0.0/15, 10.77.0.0/16"},
          {"pref 101 to 10.78.0.0/15 lookup main", "10.78.0.0/15"}}},
        {"everything marked, to a table of its own", around({marked}), {{7, {{"0.0.0.0/0", "", "eth0"}}}},
         {{"pref 50 fwmark 0x1/0xff lookup 7", "0.0.0.0/0, 10.77.0.0/16"}}},
        {"a user's packets, all of them", around({ofUser}), {{RT_TABLE_MAIN, mainRoutes}},
         {{"pref 100 uidrange 1000-1000 lookup main", "0.0.0.0/0, 10.77.0.0/16, 192.0.2.0/24"}}},
        {"a lookup that passes over default routes finds the LAN alone", around({passesDefaults}),
         {{RT_TABLE_MAIN, mainRoutes}}, {{"pref 100 lookup main suppress_prefixlen 0", "192.0.2.0/24"}}},
        {"a single address, its length left out", around({lookup(100, RT_TABLE_MAIN, "10.77.0.9/32")}),
         {{RT_TABLE_MAIN, mainRoutes}}, {{"pref 100 to 10.77.0.9 lookup main", "10.77.0.9/32"}}},
        {"the table routes none of the rule's destination", around({lookup(100, RT_TABLE_MAIN, "10.77.0.0/16")}),
         {{RT_TABLE_MAIN, {{"192.0.2.0/24", "", "eth0"}}}}, {}},
        {"its table refuses, throws back or sends into the tunnel", around({lookup(100, 7)}),
         {{7, {{"10.77.0.0/16", "unreachable"}, {"0.0.0.0/0", "throw"}, {"10.0.0.0/8", ""}}}},
         {{"pref 100 lookup 7", "10.77.0.0/16", Place::ahead, Does::refuses}}},
        {"an action that refuses, a goto that lands before the tunnel's rule",
         around({action(100, FR_ACT_UNREACHABLE), action(101, FR_ACT_GOTO, 200), lookup(200, 7)}), {{RT_TABLE_MAIN, mainRoutes}},
         {{"pref 100 unreachable", "0.0.0.0/0, 10.77.0.0/16", Place::ahead, Does::refuses}}, true},
        {"the tunnel's own tables", around({lookup(100, 1000), lookup(101, 2000)}),
         {{RT_TABLE_MAIN, mainRoutes}}, {}},
        // The kernel lists a rule after those of its priority already there: one added before the
        // tunnel's rule at its own priority is tried first.
        {"a rule of the tunnel's priority listed before its rule", around({lookup(9000, RT_TABLE_MAIN)}),
         {{RT_TABLE_MAIN, mainRoutes}},
         {{"pref 9000 lookup main", "0.0.0.0/0, 10.77.0.0/16, 192.0.2.0/24", Place::atTunnelPriority}}, true},
        // Between the tunnel's rule and its guard's: what the tunnel's table does not answer.
        {"a rule of its priority listed after its rule", around({}, {lookup(9000, RT_TABLE_MAIN)}), {{RT_TABLE_MAIN, mainRoutes}},
         {{"pref 9000 lookup main", "0.0.0.0/0, 10.77.0.0/16, 192.0.2.0/24", Place::beforeGuard}}, true},
        {"a rule of the guard's priority listed before its rule, and a refusal there",
         around({}, {lookup(9001, RT_TABLE_MAIN, "10.77.0.0/16"), action(9001, FR_ACT_BLACKHOLE)}), {{RT_TABLE_MAIN, mainRoutes}},
         {{"pref 9001 to 10.77.0.0/16 lookup main", "10.77.0.0/16", Place::beforeGuard}}},
        {"a goto from between them past the guard", around({}, {action(9000, FR_ACT_GOTO, 32766)}), {{RT_TABLE_MAIN, mainRoutes}},
         {{"pref 9000 goto 32766", "0.0.0.0/0, 10.77.0.0/16, 192.0.2.0/24", Place::beforeGuard}}, true},
        // A goto jumps past the tunnel's rules to the main table's: all it matches leaves by that.
        {"a goto past the tunnel's rules", around({action(100, FR_ACT_GOTO, 32766)}), {{RT_TABLE_MAIN, mainRoutes}},
         {{"pref 100 goto 32766", "0.0.0.0/0, 10.77.0.0/16, 192.0.2.0/24"}}, true},
        // A goto past the tunnel's rule onto its guard's: the guard refuses what the tunnel carries.
        {"a goto to the guard's rule", around({action(100, FR_ACT_GOTO, 9001)}), {{RT_TABLE_MAIN, mainRoutes}},
         {{"pref 100 goto 9001", "0.0.0.0/0, 10.77.0.0/16", Place::ahead, Does::refuses}}, true},
        {"a goto to a lookup before the guard's rule", around({action(100, FR_ACT_GOTO, 9001)}, {lookup(9001, 7)}),
         {{7, {{"10.77.0.0/16", "", "eth0"}}}},
         {{"pref 100 goto 9001", "10.77.0.0/16"}, {"pref 100 goto 9001", "0.0.0.0/0, 10.77.0.0/16", Place::ahead, Does::refuses},
          {"pref 9001 lookup 7", "10.77.0.0/16", Place::beforeGuard}}},
        {"an inverted rule of a destination", around({notTo}), {{7, table7}},
         {{"pref 100 not to 10.77.0.0/16 lookup 7", "10.128.0.0/9, 10.0.0.0/10, 10.96.0.0/11, 10.80.0.0/12 and 4 more"}}},
        {"an inverted rule of a mark", around({notMarked}), {{7, table7}},
         {unweighed({"pref 100 not fwmark 0x1 lookup 7", "10.0.0.0/8, 10.77.0.0/16"})}},
        {"an inverted rule of no selector", around({notAtAll}), {{RT_TABLE_MAIN, mainRoutes}}, {}},
        {"a rule of a flow label", around({labelled}), {{RT_TABLE_MAIN, mainRoutes}},
         {unweighed({"pref 100 flowlabel 0x12345 lookup main", "0.0.0.0/0, 10.77.0.0/16, 192.0.2.0/24"})}},
        // The local table, looked up before everything, takes what any route of it takes, whatever its
        // type, but for the kernel's own routes of the host's addresses.
        // Each such route is named by itself, as `ip route` writes it, for whoever removes it.
        {"a route of the local table", around({}), local({{"10.77.0.0/16", "", "eth0", "192.0.2.1"}}),
         {localRoute("10.77.0.0/16 via 192.0.2.1 dev eth0 table local", "10.77.0.0/16")}},
        {"anycast, multicast and local routes of another program in the local table", around({}),
         local({{"10.77.1.0/24", "anycast", "eth0"}, {"10.77.2.0/24", "multicast", "eth0"}, {"10.77.3.0/24", "local", "lo"},
                kernels({"10.77.4.0/24", "broadcast", "eth0"}, "10.77.0.1")}),
         {localRoute("anycast 10.77.1.0/24 dev eth0 table local", "10.77.1.0/24"),
          localRoute("multicast 10.77.2.0/24 dev eth0 table local", "10.77.2.0/24"),
          localRoute("local 10.77.3.0/24 dev lo table local", "10.77.3.0/24"),
          localRoute("broadcast 10.77.4.0/24 dev eth0 src 10.77.0.1 table local", "10.77.4.0/24")}},
        {"the local table's own routes", around({}), local({}), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = rulesAhead(c.rules, c.tables, kAheadOf, carried, addresses);
        EXPECT_EQ(found, c.ahead);
        if (!found.empty())
            EXPECT_EQ(found.front().all, c.all);
    }
    // The tables that rules ahead look up: the local one and those after a goto's target, not the
    // tunnel's own or those behind its guard.
    EXPECT_EQ(tablesAhead(around({lookup(100, RT_TABLE_MAIN), lookup(101, 7), lookup(102, 1000), action(103, FR_ACT_UNREACHABLE),
                                  action(104, FR_ACT_GOTO, 9500), lookup(9500, 8)}),
                          kAheadOf),
              (std::set<unsigned>{7, 8, RT_TABLE_LOCAL, RT_TABLE_MAIN}));
    // Between the tunnel's rule and its guard's too.
    EXPECT_EQ(tablesAhead(around({}, {lookup(9000, 9)}), kAheadOf), (std::set<unsigned>{9, RT_TABLE_LOCAL}));
    // Without the tunnel's rule, those up to its guard's count.
    auto withoutItsRule = around({}, {lookup(9000, 9)});
    withoutItsRule.erase(withoutItsRule.begin() + 1);
    EXPECT_EQ(tablesAhead(withoutItsRule, kAheadOf), (std::set<unsigned>{9, RT_TABLE_LOCAL}));

    // IPv6 alike: a rule of part of the destinations, one inverted, a route of the local table.
    Rule six = lookup(100, RT_TABLE_MAIN, "2001:db8::/32");
    six.family = AF_INET6;
    EXPECT_EQ(rulesAhead({six}, {{RT_TABLE_MAIN, {{"::/0", "", "eth0", "fe80::1"}}}}, kAheadOf, {{"::/0", ""}}),
              (std::vector<RuleAhead>{{"pref 100 to 2001:db8::/32 lookup main", "2001:db8::/32"}}));
    Rule notSix = lookup(100, RT_TABLE_MAIN, "2001:db8::/32");
    notSix.family = AF_INET6;
    notSix.invert = true;
    EXPECT_EQ(rulesAhead({notSix}, {{RT_TABLE_MAIN, {{"2001:db8::/31", "", "eth0", "fe80::1"}}}}, kAheadOf, {{"::/0", ""}}),
              (std::vector<RuleAhead>{{"pref 100 not to 2001:db8::/32 lookup main", "2001:db9::/32"}}));
    Rule localSix = lookup(0, RT_TABLE_LOCAL);
    localSix.family = AF_INET6;
    EXPECT_EQ(rulesAhead({localSix}, {{RT_TABLE_LOCAL, {{"2001:db8:5::/64", "anycast", "eth0"}}}}, kAheadOf, {{"2001:db8::/32", ""}}),
              (std::vector<RuleAhead>{localRoute("anycast 2001:db8:5::/64 dev eth0 table local", "2001:db8:5::/64")}));
}

}  // namespace
}  // namespace platform::ne
