/*
 * Checks how a server list is built from profile text, from single values or from an override, and
 * how its position, resolved addresses and host prefixes change in use. Tests typically build a
 * list through the fixture, set addresses directly so that nothing has to be resolved, run an
 * operation and compare the items rendered as text. Caching decides much of the outcome: with it
 * off, moving to another server drops that server's addresses and, where prefixes are in use,
 * draws a new one. Random values are scripted, so they must be pushed before the call that
 * consumes them, and a remaining count of zero shows that all of them were drawn.
 */
#include "core/corvane/transport/remote_list.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <vector>

#include "tests/core/transport/remote_list_fixture.hpp"
#include "tests/support/expect_what.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/scripted_random.hpp"

namespace corvane {
namespace {

using test::addresses_of;
using test::give_addresses;
using test::hosts_of;
using test::list_from_profile;
using test::ScriptedRandom;

// host:port:protocol of every item, joined by blanks.
std::string items_of(const RemoteList& list)
{
    std::string s;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const RemoteList::Item& item = *list.get_item(i);
        // An item without a port leaves two colons in a row, as in "/run/vpn.sock::UnixStream", so
        // a missing port shows up in the comparison.
        s += (s.empty() ? "" : " ") + item.server_host + ":" + item.server_port + ":" +
             item.transport_protocol.name();
    }
    return s;
}

TEST(RemoteList, FromProfile)
{
    struct Case {
        const char* profile;
        const char* items;
    };
    // With nothing else given, port 1194 and UDPv4 apply. Of several top-level "proto" lines the
    // last one wins, and their place does not matter: in the last case "first" and the first block
    // both get TCP and port 99 although those lines come after them. Socket paths carry no port at
    // all.
    const Case cases[] = {
        {"remote a.example\n", "a.example:1194:UDPv4"},
        {"remote a.example 443 tcp\n", "a.example:443:TCP"},
        {"remote /run/vpn.sock unix-stream\n", "/run/vpn.sock::UnixStream"},
        {"remote /run/vpn.sock Named-Pipe\n", "/run/vpn.sock::NamedPipe"},
        {"proto udp\nport 8443\nremote a\nremote b 53 tcp6-client\n", "a:8443:UDP b:53:TCPv6"},
        {"proto adaptive\nremote a\n", "a:1194:UNDEF_PROTO"},
        {"proto tcp\nproto udp6\nremote a\n", "a:1194:UDPv6"},
        // Top-level entries come first; a block inherits the top-level protocol and port.
        {"remote first\n<connection>\nremote in-block\n</connection>\nproto tcp\nport 99\n"
         "<connection>\nremote second-block 1195\nproto udp4\n</connection>\nremote last\n",
         "first:99:TCP last:99:TCP in-block:99:TCP second-block:1195:UDPv4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        const RemoteList::Ptr list = list_from_profile(c.profile);
        EXPECT_EQ(items_of(*list), c.items);
        EXPECT_EQ(list->item_index(), 0u);
        // A freshly parsed list starts at its first server, with nothing resolved and therefore no
        // expiry time running.
        EXPECT_EQ(list->get_item(0)->decay_time, RemoteList::DECAY_NEVER);
        EXPECT_FALSE(list->get_item(0)->res_addr_list_defined());
    }
}

TEST(RemoteList, ProfileErrors)
{
    // Forty short remotes add up to 550 bytes between the tags, which is enough to make the block
    // itself be refused before its servers count for anything.
    std::string big_block = "<connection>\n";
    for (int i = 0; i < 40; ++i)
        big_block += "remote host" + std::to_string(i) + "\n";
    big_block += "</connection>\n";

    struct Case {
        std::string profile;
        const char* what;
    };
    // Length is checked before value: the 17-digit port is reported as too long, not as a bad port
    // number. Errors raised while reading a block carry the prefix "connection_block: ". A block
    // holding only a port adds no server, so that profile ends with the same error as one without
    // any remote.
    const Case cases[] = {
        {"proto udp\n", "ERR_INVALID_CONFIG: option_error: remote option not specified"},
        {"remote\n", "ERR_INVALID_OPTION_VAL: option_error: option 'remote' must have at least 1 arguments"},
        {"remote a 70000\n", "host_port_error: bad port port number: 70000"},
        {"port 0\nremote a\n", "host_port_error: bad port port number: 0"},
        {"remote a 1194 sctp\n", "ERR_INVALID_OPTION_VAL: option_error: error parsing protocol: sctp"},
        {"remote a 12345678901234567\n", "ERR_INVALID_OPTION_VAL: option_error: option 'remote' is too long"},
        {"remote " + std::string(257, 'h') + "\n",
         "ERR_INVALID_OPTION_VAL: option_error: option 'remote' is too long"},
        {"<connection>\nremote a 0\n</connection>\n",
         "connection_block: host_port_error: bad port port number: 0"},
        {"<connection>\nproto bogus\nremote a\n</connection>\n",
         "connection_block: ERR_INVALID_OPTION_VAL: option_error: error parsing protocol: bogus"},
        {"<connection>\nport 1\n</connection>\n",
         "ERR_INVALID_CONFIG: option_error: remote option not specified"},
        {big_block, "connection_block: ERR_INVALID_CONFIG: option_error: <connection> block is too large"},
    };
    for (const Case& c : cases) {
        // The trace is cut to 60 characters because the long host and the large block would
        // otherwise fill the failure output.
        SCOPED_TRACE(c.profile.substr(0, 60));
        EXPECT_EQ(test::what_of<Exception>([&] { list_from_profile(c.profile); }), c.what);
    }
}

TEST(RemoteList, MarksWhatItRead)
{
    OptionList opt = test::profile_options(
        "proto tcp\nproto udp\nremote a\nremote-random-hostname\n<connection>\nremote b\n</connection>\n");
    // Built directly rather than through list_from_profile, whose option list is local: the
    // touched marks have to be read from the very options the constructor was given. The block
    // counts as one option, which makes five entries.
    const RemoteList list(opt, "", false, {});
    std::vector<int> touched;
    for (const Option& o : opt)
        touched.push_back(o.touched());
    // The first "proto" was only looked at; everything else was used.
    EXPECT_EQ(touched, (std::vector<int>{1, 2, 2, 2, 2}));
    // The flag follows the directive alone; it is set here although no random source was passed.
    EXPECT_TRUE(list.random_hostname());
}

TEST(RemoteList, NotesProxyDirectivesInBlocksWhenAskedTo)
{
    const std::string profile = "<connection>\nremote b\nhttp-proxy p 8080\nhttp-proxy-option AGENT x\n"
                                "</connection>\n";
    {
        // The inner scope ends this capture before the next one starts, so the second half begins
        // with an empty log.
        test::LogCapture log;
        const RemoteList::Ptr list = list_from_profile(profile, {}, true);
        const std::string note = " directive is not currently supported in <connection> blocks\n";
        EXPECT_EQ(log.lines,
                  (std::vector<std::string>{"NOTE: http-proxy" + note, "NOTE: http-proxy-option" + note}));
        // The proxy directives are noted and then ignored; the server in the block is still taken,
        // with the default port and protocol.
        EXPECT_EQ(items_of(*list), "b:1194:UDPv4");
    }
    test::LogCapture log;
    list_from_profile(profile, {}, false);
    EXPECT_TRUE(log.lines.empty());
}

TEST(RemoteList, OneServerAndOverrideConstructors)
{
    // The last argument is the label used in error texts: the bad port below is reported as a
    // "remote-override port number", where a profile gives "port port number".
    const RemoteList one("h.example", "443", Protocol(Protocol::TCP), "remote-override");
    EXPECT_EQ(items_of(one), "h.example:443:TCP");
    test::expect_what<Exception>([] { RemoteList("h", "0", Protocol(Protocol::UDP), "remote-override"); },
                                 "host_port_error: bad remote-override port number: 0");

    // An override with nothing to offer gives an empty list instead of an error. The error comes
    // later, from the calls that need a current server. The object is declared before the list, so
    // it outlives the pointer handed over.
    struct NoServer : RemoteList::RemoteOverride {
        RemoteList::Item::Ptr get() override { return {}; }
    } none;
    const RemoteList empty(&none);
    EXPECT_TRUE(empty.empty());
    const std::string undefined = "remote_list_error: current remote server item is undefined";
    test::expect_what<RemoteList::remote_list_error>([&] { empty.current_index(); }, undefined);
    // The missing server is expected to be reported first, which is why null arguments will do
    // here.
    test::expect_what<RemoteList::remote_list_error>(
        [&] { empty.endpoint_available(nullptr, nullptr, nullptr); }, undefined);
}

// Position and address lists after each advance, over a list whose first server has three addresses.
TEST(RemoteList, Advance)
{
    // Holds the kind of advance together with the state expected after it: server index, address
    // index and both address lists as text.
    struct Step {
        RemoteList::Advance kind;
        std::size_t item, addr;
        const char* addresses_a;
        const char* addresses_b;
    };
    struct Case {
        bool cache;
        std::vector<Step> steps;
    };
    using A = RemoteList::Advance;
    // With caching, Addr walks 0, 1, 2 through the first server's addresses, then goes to the
    // second server, and from its only address wraps to the first. Remote skips the addresses that
    // are left: from server 0, address 1 it goes straight to server 1, address 0. Without caching
    // only the server being entered loses its list, so the first one keeps its three addresses
    // until the wrap returns to it.
    const Case cases[] = {
        {true,
         {{A::None, 0, 0, "10.0.0.1 10.0.0.2 10.0.0.3", "10.0.0.9"},
          {A::Addr, 0, 1, "10.0.0.1 10.0.0.2 10.0.0.3", "10.0.0.9"},
          {A::Addr, 0, 2, "10.0.0.1 10.0.0.2 10.0.0.3", "10.0.0.9"},
          {A::Addr, 1, 0, "10.0.0.1 10.0.0.2 10.0.0.3", "10.0.0.9"},
          {A::Addr, 0, 0, "10.0.0.1 10.0.0.2 10.0.0.3", "10.0.0.9"},  // wraps
          {A::Addr, 0, 1, "10.0.0.1 10.0.0.2 10.0.0.3", "10.0.0.9"},
          {A::Remote, 1, 0, "10.0.0.1 10.0.0.2 10.0.0.3", "10.0.0.9"}}},
        {false,
         {{A::Addr, 0, 1, "10.0.0.1 10.0.0.2 10.0.0.3", "10.0.0.9"},
          {A::Addr, 0, 2, "10.0.0.1 10.0.0.2 10.0.0.3", "10.0.0.9"},
          {A::Addr, 1, 0, "10.0.0.1 10.0.0.2 10.0.0.3", "-"},  // the next server is resolved afresh
          {A::Addr, 0, 0, "-", "-"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cache ? "cache" : "no cache");
        const RemoteList::Ptr list = list_from_profile("remote a\nremote b\n");
        list->set_enable_cache(c.cache);
        give_addresses(*list->get_item(0), {"10.0.0.1", "10.0.0.2", "10.0.0.3"});
        give_addresses(*list->get_item(1), {"10.0.0.9"});
        // The steps of a case run on one list, so each expectation builds on the position left by
        // the step before.
        for (const Step& s : c.steps) {
            list->advance(s.kind);
            EXPECT_EQ(list->item_index(), s.item);
            EXPECT_EQ(list->addr_index(), s.addr);
            EXPECT_EQ(addresses_of(*list->get_item(0)), s.addresses_a);
            EXPECT_EQ(addresses_of(*list->get_item(1)), s.addresses_b);
        }
    }
}

TEST(RemoteList, HostPrefixesAreDrawnWhenAServerIsResolvedAfresh)
{
    const ScriptedRandom::Ptr rng(new ScriptedRandom());
    // Six bytes become twelve hex digits, with leading zeros kept. Two draws are enough for four
    // servers because the two literal addresses take no prefix.
    rng->push_bytes({0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f});
    rng->push_bytes({0x00, 0x01, 0x02, 0x03, 0x04, 0xff});
    const RemoteList::Ptr list =
        list_from_profile("remote-random-hostname\nremote a.example\nremote 10.0.0.1\nremote 2001:db8::1\n"
                          "remote b\n",
                          rng);
    EXPECT_EQ(list->get_item(0)->random_host, "0a1b2c3d4e5f.a.example");
    EXPECT_EQ(list->get_item(0)->actual_host(), "0a1b2c3d4e5f.a.example");
    EXPECT_EQ(list->current_server_host(), "0a1b2c3d4e5f.a.example");
    EXPECT_EQ(list->get_item(1)->actual_host(), "10.0.0.1");  // literal addresses keep their text
    EXPECT_EQ(list->get_item(2)->actual_host(), "2001:db8::1");
    EXPECT_EQ(list->get_item(3)->random_host, "0001020304ff.b");
    // Nothing is left over, so both prefixes were drawn while the list was being built.
    EXPECT_EQ(rng->remaining(), 0u);

    // With caching, moving on draws nothing; without, the new current server gets a fresh prefix.
    list->set_enable_cache(true);
    // Three moves lead from server 0 to server 3. No bytes are scripted for them, and the prefix
    // drawn at construction is still there.
    list->advance(RemoteList::Advance::Remote);
    list->advance(RemoteList::Advance::Remote);
    list->advance(RemoteList::Advance::Remote);
    EXPECT_EQ(list->get_item(3)->random_host, "0001020304ff.b");
    list->set_enable_cache(false);
    rng->push_bytes({1, 2, 3, 4, 5, 6});
    // Wraps from server 3 to server 0, which is now entered without caching and so takes the six
    // bytes pushed just before.
    list->advance(RemoteList::Advance::Remote);
    EXPECT_EQ(list->get_item(0)->random_host, "010203040506.a.example");

    // reset_current_item does the same for the current server.
    give_addresses(*list->get_item(0), {"10.0.0.5"});
    rng->push_bytes({9, 9, 9, 9, 9, 9});
    // The position stays where it is, but the current server loses its address and gets a new
    // prefix.
    list->reset_current_item();
    EXPECT_EQ(list->get_item(0)->random_host, "090909090909.a.example");
    EXPECT_FALSE(list->get_item(0)->res_addr_list_defined());
}

TEST(RemoteList, RandomizeShufflesWithUniformOffsets)
{
    const ScriptedRandom::Ptr rng(new ScriptedRandom());
    const RemoteList::Ptr list = list_from_profile("remote a\nremote b\nremote c\nremote d\n", rng);
    // Moves off the first server so that the index of 0 checked below shows that shuffling starts
    // the list over.
    list->advance(RemoteList::Advance::Remote);
    // Position 0 draws from [0, 4), 1 from [0, 3), 2 from [0, 2). 0xffffffff lies at or above the
    // largest multiple of 3 and is drawn again.
    rng->push_u32(4 * 5 + 2);  // offset 2: a <-> c
    rng->push_u32(0xffffffff);
    // 21 modulo 3 is 0, so the entry at position 1 is swapped with itself and the order stays c b
    // a d.
    rng->push_u32(3 * 7 + 0);  // offset 0
    // 1 modulo 2 is 1, which swaps positions 2 and 3 and gives c b d a. The last position has
    // nothing left to swap with and draws nothing.
    rng->push_u32(1);          // offset 1: a <-> d
    list->randomize();
    EXPECT_EQ(hosts_of(*list), "c b d a");
    EXPECT_TRUE(list->random());
    EXPECT_EQ(list->item_index(), 0u);
    EXPECT_EQ(rng->remaining(), 0u);

    // Without a random source nothing is shuffled.
    const RemoteList::Ptr plain = list_from_profile("remote a\nremote b\n");
    // The list stays in profile order, and random() stays false although randomize() was called.
    plain->randomize();
    EXPECT_EQ(hosts_of(*plain), "a b");
    EXPECT_FALSE(plain->random());
}

TEST(RemoteList, RemoteOverrideReplacesTheListAtEveryAdvance)
{
    // Hands out its hosts one at a time from the front and a null pointer once they are used up.
    // Each call creates a new item without resolved addresses.
    struct Offers : RemoteList::RemoteOverride {
        std::vector<std::string> hosts;
        RemoteList::Item::Ptr get() override
        {
            if (hosts.empty())
                return {};
            RemoteList::Item::Ptr item(new RemoteList::Item());
            item->server_host = hosts.front();
            item->server_port = "1194";
            hosts.erase(hosts.begin());
            return item;
        }
    } offers;
    offers.hosts = {"o1", "o2"};

    const RemoteList::Ptr list = list_from_profile("remote a\nremote b\n");
    // Leaves the index at 1, so that the 0 after the override has been applied proves a reset.
    list->advance(RemoteList::Advance::Remote);
    list->set_remote_override(&offers);
    // The override is asked even for an advance that would otherwise not move, and the item it
    // offers becomes the whole list.
    list->advance(RemoteList::Advance::None);
    EXPECT_EQ(hosts_of(*list), "o1");
    EXPECT_EQ(list->item_index(), 0u);
    list->advance(RemoteList::Advance::Addr);
    EXPECT_EQ(hosts_of(*list), "o2");
    // Nothing more on offer: the ordinary advance goes on over what is there.
    give_addresses(*list->get_item(0), {"10.0.0.1", "10.0.0.2"});
    list->set_enable_cache(true);
    // The override now returns null, so the list keeps "o2" and moves on to its second address.
    list->advance(RemoteList::Advance::Addr);
    EXPECT_EQ(list->addr_index(), 1u);

    offers.hosts = {"first"};
    // The constructor asks the override itself; no advance is needed to get the first server.
    const RemoteList from_override(&offers);
    EXPECT_EQ(hosts_of(from_override), "first");
}

// One six-byte host prefix per value, each byte that value.
void push_prefixes(ScriptedRandom& rng, std::initializer_list<unsigned char> values)
{
    for (const unsigned char v : values)
        rng.push_bytes({v, v, v, v, v, v});
}

TEST(RemoteList, ApplicationOverrides)
{
    const ScriptedRandom::Ptr rng(new ScriptedRandom());
    // Three servers with prefixes and addresses, the second one current.
    const auto make = [&] {
        // The constructor draws one prefix per server in profile order, so the values must be in
        // place before the profile is parsed. The socket path gets one as well.
        push_prefixes(*rng, {1, 2, 7});
        const RemoteList::Ptr list = list_from_profile(
            "remote-random-hostname\nremote a 1 udp\nremote b 2 tcp6\nremote /s unix-dgram\n", rng);
        for (std::size_t i = 0; i < list->size(); ++i)
            give_addresses(*list->get_item(i), {"10.0.0.1"});
        // Caching has to be on before the move, or entering the second server would drop its
        // address and ask for a prefix that is not scripted.
        list->set_enable_cache(true);
        list->advance(RemoteList::Advance::Remote);
        return list;
    };

    {
        const RemoteList::Ptr list = make();
        // An empty host means no override: the position is left alone.
        list->apply_server_override("");
        EXPECT_EQ(list->item_index(), 1u);
        // Replaces the host of all three servers, the socket path included, and keeps their ports
        // and protocols.
        list->apply_server_override("srv.example");
        EXPECT_EQ(items_of(*list), "srv.example:1:UDP srv.example:2:TCPv6 srv.example::UnixDGram");
        EXPECT_FALSE(list->random_hostname());  // and no prefix is drawn any more
        EXPECT_EQ(list->get_item(0)->actual_host(), "srv.example");
        EXPECT_EQ(addresses_of(*list->get_item(2)), "-");
        EXPECT_EQ(list->item_index(), 0u);
        EXPECT_EQ(rng->remaining(), 0u);
    }
    {
        const RemoteList::Ptr list = make();
        // Changing the port resolves everything afresh, and as random host names stay on, that
        // takes three more prefixes.
        push_prefixes(*rng, {3, 4, 8});
        list->apply_port_override("8080");
        EXPECT_EQ(items_of(*list), "a:8080:UDP b:8080:TCPv6 /s:8080:UnixDGram");
        EXPECT_EQ(list->get_item(0)->random_host, "030303030303.a");  // a fresh prefix for each
        EXPECT_EQ(list->get_item(1)->random_host, "040404040404.b");
        EXPECT_EQ(addresses_of(*list->get_item(0)), "-");
        EXPECT_EQ(list->item_index(), 0u);
        EXPECT_EQ(rng->remaining(), 0u);
    }

    struct Case {
        int preference;
        const char* items;
    };
    // 1 turns the IP protocols into their IPv4 forms and 2 into their IPv6 forms. 3 leaves them as
    // they were but, like the other two, drops the addresses, draws new prefixes and returns to
    // the first server. The socket protocol is untouched throughout.
    const Case cases[] = {
        {1, "a:1:UDPv4 b:2:TCPv4 /s::UnixDGram"},
        {2, "a:1:UDPv6 b:2:TCPv6 /s::UnixDGram"},
        {3, "a:1:UDP b:2:TCPv6 /s::UnixDGram"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.preference);
        const RemoteList::Ptr list = make();
        push_prefixes(*rng, {5, 6, 9});
        list->apply_proto_version_override(c.preference);
        EXPECT_EQ(items_of(*list), c.items);
        EXPECT_EQ(addresses_of(*list->get_item(0)), "-");
        EXPECT_EQ(list->get_item(2)->random_host, "090909090909./s");
        EXPECT_EQ(list->item_index(), 0u);
    }
    const RemoteList::Ptr list = make();
    // Unlike 3, 0 does nothing at all: addresses and position are both kept.
    list->apply_proto_version_override(0);
    EXPECT_EQ(addresses_of(*list->get_item(0)), "10.0.0.1");
    EXPECT_EQ(list->item_index(), 1u);

    // Both versions of every kind, from the IP-neutral forms too.
    const RemoteList::Ptr tls = list_from_profile("remote a 1 tls\nremote b 1 tls4\nremote c 1 tcp\n");
    tls->apply_proto_version_override(2);
    EXPECT_EQ(items_of(*tls), "a:1:TLS/TCPv6 b:1:TLS/TCPv6 c:1:TCPv6");
}

TEST(RemoteList, PushedCacheLifetimeStartsTheDecayOnce)
{
    test::ManualClock clock(std::chrono::seconds(1'700'000'000));
    const RemoteList::Ptr list = list_from_profile("remote a\nremote b\n");
    list->set_enable_cache(true);
    // The first server must have an address before the lifetime arrives, since only servers with
    // addresses start to decay.
    list->get_item(0)->set_ip_addr(IP::Addr::from_string("10.0.0.1"));

    OptionList push = test::profile_options("remote-cache-lifetime 300\n");
    list->set_cache_lifetime(push);
    EXPECT_EQ(list->cache_lifetime(), 300);
    // 1'700'000'000 plus 300 seconds.
    EXPECT_EQ(list->get_item(0)->decay_time, 1'700'000'300);
    EXPECT_EQ(list->get_item(1)->decay_time, RemoteList::DECAY_NEVER);  // nothing resolved there

    clock.advance(std::chrono::seconds(50));
    OptionList second = test::profile_options("remote-cache-lifetime 0x258\n");
    list->set_cache_lifetime(second);
    // 0x258 is 600, so hexadecimal is accepted. The new lifetime is stored, but the expiry already
    // running stays at 1'700'000'300 instead of moving to 1'700'000'650.
    EXPECT_EQ(list->cache_lifetime(), 600);
    EXPECT_EQ(list->get_item(0)->decay_time, 1'700'000'300);

    // A lifetime from the profile itself is set before anything is resolved.
    const RemoteList::Ptr profile = list_from_profile("remote-cache-lifetime 30\nremote a\n");
    EXPECT_EQ(profile->cache_lifetime(), 30);
    // Text that is not a number is refused with an error naming the option and the position of the
    // argument.
    OptionList bad = test::profile_options("remote-cache-lifetime soon\n");
    test::expect_what<option_error>([&] { profile->set_cache_lifetime(bad); },
                                    "ERR_INVALID_OPTION_VAL: option_error: option 'remote-cache-lifetime'[1] "
                                    "must be a number");
}

}  // namespace
}  // namespace corvane
