#include "platform/ne/standing_sayings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::ne {
namespace {

using namespace std::chrono_literals;

StandingItem ruleTaking(const std::string& name, const std::string& takes)
{
    StandingItem item;
    item.key = name;
    item.text = "rule " + name + " takes " + takes;
    item.saying = item.text + " around the tunnel";
    return item;
}

std::vector<std::string> said(const std::vector<StandingSayings::Saying>& sayings)
{
    std::vector<std::string> out;
    for (const auto& s : sayings)
        out.push_back((s.comes ? "WARN " : "INFO ") + s.text);
    return out;
}

// What stands ahead of a tunnel is followed by its key: one that stays is not said again when what it
// takes changes (status shows that). Its coming and its going are said at once; a thing that flaps
// past that is held until the interval allows, then said once with how many changes were held; and
// past a few sayings an interval for the tunnel, one line counts the rest. So churn of any rate costs
// a few lines an interval.
TEST(StandingSayingsTest, WhatComesAndGoesIsSaidAtABoundedRate)
{
    StandingSayings sayings(10s, 3);
    const dispatch::Time t = dispatch::Time{} + 1000s;
    using Said = std::vector<std::string>;

    EXPECT_EQ(said(sayings.found({ruleTaking("a", "10.0.0.0/8")}, true, t)), (Said{"WARN rule a takes 10.0.0.0/8 around the tunnel"}));
    EXPECT_EQ(said(sayings.found({ruleTaking("a", "10.0.0.0/8 and 3 more")}, true, t + 1s)), Said{});
    ASSERT_EQ(sayings.standing().size(), 1u);
    EXPECT_EQ(sayings.standing().front().text, "rule a takes 10.0.0.0/8 and 3 more");
    EXPECT_EQ(said(sayings.found({}, true, t + 2s)), (Said{"INFO no longer so: rule a takes 10.0.0.0/8 and 3 more"}));
    EXPECT_FALSE(sayings.nextDue());

    // Added and deleted ten times a second: held, then said once.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(said(sayings.found(i % 2 ? std::vector<StandingItem>{} : std::vector{ruleTaking("a", "10.0.0.0/8")}, true,
                                     t + 3s + i * 100ms)),
                  Said{});
    ASSERT_TRUE(sayings.nextDue());
    EXPECT_EQ(*sayings.nextDue(), t + 10s);
    EXPECT_EQ(said(sayings.due(t + 10s)), (Said{"INFO it came and went: rule a takes 10.0.0.0/8 (10 changes since it was last said)"}));
    EXPECT_FALSE(sayings.nextDue());

    // A look that did not ask the kernel leaves where it sent packets as the last look found it.
    StandingItem packet;
    packet.kind = StandingItem::Kind::packetElsewhere;
    packet.key = "IPv4 leaves by table 7";
    packet.text = "a packet to 10.1.0.1 leaves by table 7";
    packet.saying = packet.text + " around the tunnel";
    EXPECT_EQ(said(sayings.found({packet}, true, t + 11s)), (Said{"WARN a packet to 10.1.0.1 leaves by table 7 around the tunnel"}));
    EXPECT_EQ(said(sayings.found({}, false, t + 12s)), Said{});
    EXPECT_EQ(sayings.standing().size(), 1u);
    EXPECT_EQ(said(sayings.found({}, true, t + 13s)), (Said{"INFO no longer so: a packet to 10.1.0.1 leaves by table 7"}));

    // Eight rules at once: three said, the rest held; of those, three said when the interval allows, and
    // one line counts the other two.
    std::vector<StandingItem> eight;
    for (char name = 'b'; name < 'j'; ++name)
        eight.push_back(ruleTaking(std::string(1, name), "10.0.0.0/8"));
    EXPECT_EQ(said(sayings.found(eight, true, t + 30s)).size(), 3u);
    ASSERT_TRUE(sayings.nextDue());
    EXPECT_EQ(*sayings.nextDue(), t + 40s);
    const auto due = said(sayings.due(t + 40s));
    ASSERT_EQ(due.size(), 4u);
    EXPECT_EQ(due.back(), "INFO 2 more changes of what stands ahead of the tunnel not said one by one; status shows what stands now");
    EXPECT_FALSE(sayings.nextDue());
    EXPECT_EQ(sayings.standing().size(), 8u);
}

}  // namespace
}  // namespace platform::ne
