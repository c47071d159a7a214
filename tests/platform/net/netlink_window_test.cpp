// The walkers over netlink datagrams: every message and attribute handed on in order, a visitor that
// stops them, and lengths that lie stop them before they read past the datagram.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/net/netlink_window.hpp"

namespace platform::net {
namespace {

using Bytes = std::vector<std::uint8_t>;

void append(Bytes& out, const void* p, std::size_t n)
{
    const auto* b = static_cast<const std::uint8_t*>(p);
    out.insert(out.end(), b, b + n);
    out.resize(netlinkAlign(out.size()));
}

// A message of `type` whose body is `body`; `length` overrides its length field.
void message(Bytes& out, std::uint16_t type, const Bytes& body, std::uint32_t length = 0)
{
    nlmsghdr header{};
    header.nlmsg_len = length != 0 ? length : static_cast<std::uint32_t>(sizeof header + body.size());
    header.nlmsg_type = type;
    append(out, &header, sizeof header);
    append(out, body.data(), body.size());
}

// An attribute of `type` holding a u32; `length` overrides its length field.
void attribute(Bytes& out, std::uint16_t type, std::uint32_t value, std::uint16_t length = 0)
{
    rtattr a{};
    a.rta_len = length != 0 ? length : static_cast<std::uint16_t>(sizeof a + sizeof value);
    a.rta_type = type;
    append(out, &a, sizeof a);
    append(out, &value, sizeof value);
}

TEST(NetlinkWindow, MessagesAreHandedOnInOrderUntilTheVisitorStopsOrALengthLies)
{
    struct Case {
        const char* name;
        Bytes datagram;
        bool stopAtSecond;
        bool whole;
        std::vector<std::uint16_t> seen;
    };
    Bytes three, lying, short_, stop;
    message(three, 20, {1, 2, 3});
    message(three, 21, {});
    message(three, 22, {4, 5, 6, 7, 8});
    message(lying, 20, {1});
    message(lying, 21, {1, 2}, 4096);  // longer than what is left
    message(short_, 20, {});
    short_.insert(short_.end(), {1, 2, 3, 4});  // less than a header
    message(stop, 20, {});
    message(stop, 21, {});
    message(stop, 22, {}, 1);  // never reached
    const Case cases[] = {
        {"three messages", three, false, true, {20, 21, 22}},
        {"a length past the end", lying, false, false, {20}},
        {"a header cut short", short_, false, false, {20}},
        {"the visitor stops", stop, true, true, {20, 21}},
        {"nothing", {}, false, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint16_t> seen;
        const bool whole = forEachNetlinkMessage(NetlinkWindow(c.datagram.data(), c.datagram.size()),
                                                 [&](const nlmsghdr& header, const NetlinkWindow& body) {
                                                     EXPECT_EQ(body.size(), header.nlmsg_len - sizeof(nlmsghdr));
                                                     seen.push_back(header.nlmsg_type);
                                                     return !(c.stopAtSecond && seen.size() == 2);
                                                 });
        EXPECT_EQ(whole, c.whole);
        EXPECT_EQ(seen, c.seen);
    }
}

TEST(NetlinkWindow, AttributesAreHandedOnFromTheirOffsetWithoutTheirFlagsUntilALengthLies)
{
    Bytes body(8, 0xee);  // a fixed header the walk starts after
    attribute(body, RTA_TABLE, 7);
    // The kernel may flag any attribute (nested, network byte order): the type is without its flags.
    attribute(body, RTA_OIF | NLA_F_NESTED | NLA_F_NET_BYTEORDER, 9);
    std::vector<std::pair<unsigned short, std::uint32_t>> seen;
    const auto collect = [&](unsigned short type, const NetlinkWindow& value) {
        std::uint32_t number = 0;
        EXPECT_TRUE(value.read(0, number));
        seen.emplace_back(type, number);
        return true;
    };
    EXPECT_TRUE(forEachNetlinkAttribute(NetlinkWindow(body.data(), body.size()), 8, collect));
    EXPECT_EQ(seen, (std::vector<std::pair<unsigned short, std::uint32_t>>{{RTA_TABLE, 7}, {RTA_OIF, 9}}));

    for (const std::uint16_t length : {std::uint16_t(2), std::uint16_t(200)}) {
        SCOPED_TRACE(length);
        Bytes bad(8, 0xee);
        attribute(bad, RTA_TABLE, 7);
        attribute(bad, RTA_OIF, 9, length);
        seen.clear();
        EXPECT_FALSE(forEachNetlinkAttribute(NetlinkWindow(bad.data(), bad.size()), 8, collect));
        EXPECT_EQ(seen.size(), 1u);
    }
}

}  // namespace
}  // namespace platform::net
