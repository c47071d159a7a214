#include "platform/ne/rules_ahead.hpp"

#include <gtest/gtest.h>

namespace platform::ne {
namespace {

const IpTarget kAheadOf{"crvn3", 1000, 9000, 2000, 9001};

Json::Value parsed(const std::string& text)
{
    Json::Value out;
    EXPECT_TRUE(Json::Reader().parse(text, out)) << text;
    return out;
}

// Rules ahead of the tunnel's are weighed against what the tunnel carries (its default route and
// 10.77.0.0/16; the server's throw route is not carried) and the routes of the table each looks up:
// only a lookup that finds a route elsewhere takes something.
TEST(RulesAheadTest, ARuleAheadTakesWhereItsTableRoutesWhatTheTunnelCarries)
{
    const std::vector<IpFamilyState::Route> carried{{"0.0.0.0/0", ""}, {"10.77.0.0/16", ""}, {"203.0.113.5/32", "throw"}};
    const std::string mainDefault = R"([{"dst":"default","gateway":"192.0.2.1","dev":"eth0"},
                                        {"dst":"192.0.2.0/24","dev":"eth0","scope":"link"}])";
    struct Case {
        const char* name;
        std::string rules;
        std::string routes;
        std::vector<RuleAhead> ahead;
    };
    const Case cases[] = {
        {"a destination sent to the main table",
         R"([{"priority":0,"src":"all","table":"local"},{"priority":100,"src":"all","dst":"10.77.0.0","dstlen":16,"table":"main"},
             {"priority":9000,"src":"all","table":"1000"},{"priority":32766,"src":"all","table":"main"}])",
         mainDefault,
         {{"pref 100 to 10.77.0.0/16 lookup main", "10.77.0.0/16"}}},
        {"destinations not on a byte's edge",
         R"([{"priority":100,"src":"all","dst":"10.76.0.0","dstlen":15,"table":"main"},
             {"priority":101,"src":"all","dst":"10.78.0.0","dstlen":15,"table":"main"}])",
         mainDefault,
         {{"pref 100 to 10.76.0.0/15 lookup main", "10.76.0.0/15, 10.77.0.0/16"},
          {"pref 101 to 10.78.0.0/15 lookup main", "10.78.0.0/15"}}},
        {"everything marked, to a table of its own",
         R"([{"priority":50,"src":"all","fwmark":"0x1","fwmask":"0xff","table":"7"}])",
         R"([{"dst":"default","dev":"eth0","table":"7"}])",
         {{"pref 50 fwmark 0x1/0xff lookup 7", "0.0.0.0/0, 10.77.0.0/16"}}},
        {"a lookup that passes over default routes finds the LAN alone",
         R"([{"priority":100,"src":"all","table":"main","suppress_prefixlen":0}])", mainDefault,
         {{"pref 100 lookup main suppress_prefixlen 0", "192.0.2.0/24"}}},
        {"a single address, its length left out", R"([{"priority":100,"src":"all","dst":"10.77.0.9","table":"main"}])",
         mainDefault, {{"pref 100 to 10.77.0.9 lookup main", "10.77.0.9/32"}}},
        {"the table routes none of the rule's destination", R"([{"priority":100,"src":"all","dst":"10.77.0.0","dstlen":16,"table":"main"}])",
         R"([{"dst":"192.0.2.0/24","dev":"eth0"}])", {}},
        {"its table refuses or sends back into the tunnel",
         R"([{"priority":100,"src":"all","table":"7"}])",
         R"([{"type":"unreachable","dst":"10.77.0.0/16","table":"7"},{"type":"throw","dst":"default","table":"7"},
             {"dst":"10.0.0.0/8","dev":"crvn3","table":"7"}])",
         {}},
        {"an action that sends nowhere", R"([{"priority":100,"src":"all","action":"unreachable"},{"priority":101,"src":"all","goto":32766}])",
         mainDefault, {}},
        {"behind the tunnel's, or the tunnel's own tables",
         R"([{"priority":9500,"src":"all","table":"main"},{"priority":100,"src":"all","table":"1000"},{"priority":101,"src":"all","table":"2000"}])",
         mainDefault, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rulesAhead(parsed(c.rules), parsed(c.routes), false, kAheadOf, carried), c.ahead);
    }
    // The tables that rules ahead look up, but for the local one, the tunnel's and those of names
    // that are no numbers.
    EXPECT_EQ(tablesAhead(parsed(R"([{"priority":0,"table":"local"},{"priority":100,"table":"main"},{"priority":101,"table":"7"},
                                     {"priority":102,"table":"1000"},{"priority":103,"table":"custom"},
                                     {"priority":104,"action":"unreachable"},{"priority":9500,"table":"8"}])"),
                          kAheadOf),
              (std::set<unsigned>{7, 254}));

    // IPv6 alike.
    EXPECT_EQ(rulesAhead(parsed(R"([{"priority":100,"src":"all","dst":"2001:db8::","dstlen":32,"table":"main"}])"),
                         parsed(R"([{"dst":"default","gateway":"fe80::1","dev":"eth0","metric":1024}])"), true, kAheadOf,
                         {{"::/0", ""}}),
              (std::vector<RuleAhead>{{"pref 100 to 2001:db8::/32 lookup main", "2001:db8::/32"}}));
}

}  // namespace
}  // namespace platform::ne
