#include "core/corvane/transport/bulk_resolve.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <system_error>
#include <vector>

#include "core/corvane/client/my_session_stats.hpp"
#include "tests/core/transport/remote_list_fixture.hpp"
#include "tests/support/expect_what.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/scripted_lookup.hpp"
#include "tests/support/scripted_random.hpp"

namespace corvane {
namespace {

using test::addresses_of;
using test::give_addresses;
using test::hosts_of;
using test::list_from_profile;
using test::ScriptedLookup;
using test::ScriptedRandom;
using namespace std::chrono_literals;

constexpr std::chrono::seconds T0{1'700'000'000};

// Lookup results as the TCP resolver delivers them, port 1194.
asio::ip::tcp::resolver::results_type results_of(std::initializer_list<const char*> addresses)
{
    std::vector<asio::ip::tcp::endpoint> endpoints;
    for (const char* a : addresses)
        endpoints.emplace_back(asio::ip::make_address(a), 1194);
    return asio::ip::tcp::resolver::results_type::create(endpoints.begin(), endpoints.end(), "h", "1194");
}

TEST(ResolvedAddresses, KeepOnlyTheFamiliesTheProtocolAccepts)
{
    struct Case {
        const char* proto;
        const char* kept;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"udp4", "192.0.2.1",
         {"Endpoint address family (IPv6) is incompatible with transport protocol (udp4)\n"}},
        {"tls6", "2001:db8::1",
         {"Endpoint address family (IPv4) is incompatible with transport protocol (tls6)\n"}},
        {"udp", "2001:db8::1 192.0.2.1", {}},
        {"unix-stream", "2001:db8::1 192.0.2.1", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.proto);
        const RemoteList::Ptr list = list_from_profile(std::string("remote h 1 ") + c.proto + "\n");
        test::LogCapture log;
        list->get_item(0)->set_endpoint_range(results_of({"2001:db8::1", "192.0.2.1"}), nullptr, 0);
        EXPECT_EQ(addresses_of(*list->get_item(0)), c.kept);
        EXPECT_EQ(log.lines, c.lines);
    }
}

TEST(ResolvedAddresses, EmptyResultsAndDecay)
{
    test::ManualClock clock(T0);
    const RemoteList::Ptr list = list_from_profile("remote h 1 udp6\n");
    RemoteList::Item& item = *list->get_item(0);

    item.set_endpoint_range(results_of({}), nullptr, 0);
    EXPECT_TRUE(item.res_addr_list_defined());  // resolved to nothing
    EXPECT_EQ(addresses_of(item), "");
    EXPECT_EQ(item.decay_time, RemoteList::DECAY_NEVER);

    // Every address skipped still starts the decay.
    item.set_endpoint_range(results_of({"192.0.2.1"}), nullptr, 30);
    EXPECT_EQ(addresses_of(item), "");
    EXPECT_EQ(item.decay_time, T0.count() + 30);

    give_addresses(item, {"2001:db8::5"});
    clock.advance(10s);
    item.set_endpoint_range(results_of({}), nullptr, 30);
    EXPECT_EQ(addresses_of(item), "2001:db8::5");  // an existing list survives an empty result
    EXPECT_EQ(item.decay_time, T0.count() + 40);
}

TEST(ResolvedAddresses, ListShufflesAddressesOnlyWhenRandomAndDecaysOnlyWhenCaching)
{
    test::ManualClock clock(T0);
    const ScriptedRandom::Ptr rng(new ScriptedRandom());
    const RemoteList::Ptr list = list_from_profile("remote-cache-lifetime 60\nremote h\n", rng);
    list->set_endpoint_range(results_of({"192.0.2.1", "192.0.2.2", "192.0.2.3"}));
    EXPECT_EQ(addresses_of(*list->get_item(0)), "192.0.2.1 192.0.2.2 192.0.2.3");
    EXPECT_EQ(list->get_item(0)->decay_time, RemoteList::DECAY_NEVER);

    list->randomize();  // one server: nothing to draw
    list->set_enable_cache(true);
    list->advance(RemoteList::Advance::Addr);
    rng->push_u32(1);  // position 0 takes the second address
    rng->push_u32(1);  // position 1 takes the third
    list->set_endpoint_range(results_of({"192.0.2.1", "192.0.2.2", "192.0.2.3"}));
    EXPECT_EQ(addresses_of(*list->get_item(0)), "192.0.2.2 192.0.2.3 192.0.2.1");
    EXPECT_EQ(list->addr_index(), 0u);
    EXPECT_EQ(list->get_item(0)->decay_time, T0.count() + 60);
    EXPECT_EQ(rng->remaining(), 0u);
}

TEST(ResolvedAddresses, Endpoint)
{
    struct Case {
        const char* port;
        const char* what;  // null: the endpoint 192.0.2.1 with that port
    };
    const Case cases[] = {
        {"1194", nullptr},
        {"65535", nullptr},
        {"65536", "number_parse_exception: remote_port"},
        {"4294967297", "number_parse_exception: remote_port"},
        {"", "number_parse_exception: remote_port"},
        {"12a", "number_parse_exception: remote_port"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        const RemoteList::Ptr list = list_from_profile("remote h\n");
        list->get_item(0)->server_port = c.port;  // as an unvalidated port override leaves it
        list->get_item(0)->set_ip_addr(IP::Addr::from_string("192.0.2.1"));
        asio::ip::udp::endpoint udp;
        asio::ip::tcp::endpoint tcp;
        if (c.what) {
            test::expect_what<Exception>([&] { list->get_endpoint(udp); }, c.what);
            continue;
        }
        list->get_endpoint(udp);
        list->get_endpoint(tcp);
        EXPECT_EQ(udp.address().to_string(), "192.0.2.1");
        EXPECT_EQ(std::to_string(tcp.port()), c.port);
    }

    const RemoteList::Ptr list = list_from_profile("remote h\n");
    asio::ip::tcp::endpoint ep;
    test::expect_what<Exception>([&] { list->get_endpoint(ep); },
                                 "remote_list_error: current remote server endpoint is undefined");
    list->get_item(0)->set_ip_addr(IP::Addr::from_string("192.0.2.1"));
    EXPECT_TRUE(list->endpoint_available(nullptr, nullptr, nullptr));
    list->set_enable_cache(true);
    list->advance(RemoteList::Advance::Addr);  // past the only address: wraps to it again
    EXPECT_TRUE(list->endpoint_available(nullptr, nullptr, nullptr));
}

class Notified : public RemoteList::BulkResolve::NotifyCallback {
public:
    void bulk_resolve_done() override { ++count; }
    int count = 0;
};

// A bulk resolver over a caching list, its statistics and a stand-in resolver.
struct Bulk {
    test::ManualClock clock{T0};
    ScriptedLookup lookup;
    asio::io_context io;
    ClientAPI::MySessionStats::Ptr stats{new ClientAPI::MySessionStats()};
    RemoteList::Ptr list;
    RemoteList::BulkResolve::Ptr bulk;
    Notified notified;

    explicit Bulk(const std::string& profile, RandomAPI::Ptr rng = {})
        : list(list_from_profile(profile, std::move(rng)))
    {
        list->set_enable_cache(true);
        bulk.reset(new RemoteList::BulkResolve(io, list, stats));
    }
    ~Bulk() { bulk.reset(); }

    std::uint64_t resolve_errors() const { return stats->get_error_count(Error::RESOLVE_ERROR); }
};

TEST(BulkResolve, OneLookupServesEveryServerOfThatHost)
{
    const ScriptedRandom::Ptr rng(new ScriptedRandom());
    for (const unsigned char v : {1, 2, 3})
        rng->push_bytes({v, v, v, v, v, v});
    Bulk b("remote-random-hostname\nremote same.example 1\nremote same.example 2\nremote same.example 3\n",
           rng);
    b.list->get_item(2)->set_ip_addr(IP::Addr::from_string("10.9.9.9"));  // still fresh
    b.lookup.answer_now("010101010101.same.example", {{}, {"192.0.2.1", "192.0.2.2"}});

    b.bulk->start(&b.notified);
    b.io.run_for(30s);
    EXPECT_EQ(b.notified.count, 1);
    EXPECT_EQ(b.lookup.hosts(), std::vector<std::string>{"010101010101.same.example"});
    EXPECT_EQ(addresses_of(*b.list->get_item(0)), "192.0.2.1 192.0.2.2");
    EXPECT_EQ(addresses_of(*b.list->get_item(1)), "192.0.2.1 192.0.2.2");
    EXPECT_EQ(b.list->get_item(1)->random_host, "010101010101.same.example");
    EXPECT_EQ(addresses_of(*b.list->get_item(2)), "10.9.9.9");
    EXPECT_EQ(b.list->get_item(2)->random_host, "030303030303.same.example");
    EXPECT_EQ(b.resolve_errors(), 0u);
}

TEST(BulkResolve, PrunesUnresolvedServersAndKeepsTheCurrentOne)
{
    Bulk b("remote-cache-lifetime 100\nremote a.example\nremote b.example\nremote c.example\n"
           "remote fresh.example\nremote stale.example\n");
    give_addresses(*b.list->get_item(3), {"10.0.0.4"});
    b.list->get_item(3)->decay_time = T0.count() + 1;
    give_addresses(*b.list->get_item(4), {"10.0.0.5"});
    b.list->get_item(4)->decay_time = T0.count();  // decays now: looked up again
    b.list->advance(RemoteList::Advance::Remote);
    b.list->advance(RemoteList::Advance::Remote);  // c.example is current
    b.lookup.answer_now("a.example", {ScriptedLookup::host_not_found(), {}});
    b.lookup.answer_now("b.example", {{}, {"192.0.2.2"}});
    b.lookup.answer_now("c.example", {{}, {"192.0.2.3"}});
    b.lookup.answer_now("stale.example", {{}, {"192.0.2.5"}});

    test::LogCapture log;
    b.bulk->start(&b.notified);
    b.io.run_for(30s);
    EXPECT_EQ(b.notified.count, 1);
    EXPECT_EQ(b.lookup.hosts(),
              (std::vector<std::string>{"a.example", "b.example", "c.example", "stale.example"}));
    EXPECT_EQ(log.lines, std::vector<std::string>{"DNS bulk-resolve error on a.example: " +
                                                  ScriptedLookup::host_not_found().message() + "\n"});
    EXPECT_EQ(b.resolve_errors(), 1u);
    EXPECT_EQ(hosts_of(*b.list), "b.example c.example fresh.example stale.example");
    EXPECT_EQ(b.list->current_server_host(), "c.example");
    EXPECT_EQ(b.list->get_item(1)->decay_time, T0.count() + 100);
    EXPECT_EQ(addresses_of(*b.list->get_item(3)), "192.0.2.5");
}

TEST(BulkResolve, AllLookupsFailingChangesNothing)
{
    Bulk b("remote a.example\nremote b.example\n");
    b.lookup.answer_now("a.example", {ScriptedLookup::host_not_found(), {}});
    b.lookup.answer_now("b.example", {ScriptedLookup::host_not_found(), {}});
    b.bulk->start(&b.notified);
    b.io.run_for(30s);
    EXPECT_EQ(b.notified.count, 1);
    EXPECT_EQ(hosts_of(*b.list), "a.example b.example");
    EXPECT_FALSE(b.list->get_item(0)->res_addr_list_defined());
    EXPECT_EQ(b.resolve_errors(), 2u);
}

TEST(BulkResolve, NotifiesAtOnceWhenThereIsNothingToRun)
{
    {
        Bulk b("remote a.example\n");
        b.bulk->start(nullptr);  // ignored
        b.bulk->start(&b.notified);
        ASSERT_TRUE(b.lookup.wait_blocked(1));
        Notified second;
        b.bulk->start(&second);  // a run is in progress
        EXPECT_EQ(second.count, 1);
        EXPECT_EQ(b.notified.count, 0);
        b.lookup.release({{}, {"192.0.2.1"}});
        b.io.run_for(30s);
        EXPECT_EQ(b.notified.count, 1);
    }

    // Without caching, at once and without a lookup.
    Bulk plain("remote a.example\n");
    plain.list->set_enable_cache(false);
    plain.bulk->start(&plain.notified);
    EXPECT_EQ(plain.notified.count, 1);
    EXPECT_TRUE(plain.lookup.hosts().empty());
}

TEST(BulkResolve, AThreadThatCannotStartCountsAsAFailedLookup)
{
    class NoThreadFor : public RemoteList::BulkResolve {
    public:
        using BulkResolve::BulkResolve;
        void start_lookup(const std::string& host, const std::string& port) override
        {
            if (host == "nothread.example")
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                        "thread constructor failed");
            BulkResolve::start_lookup(host, port);
        }
    };
    Bulk b("remote nothread.example\nremote b.example\n");
    b.bulk.reset(new NoThreadFor(b.io, b.list, b.stats));
    b.lookup.answer_now("b.example", {{}, {"192.0.2.2"}});
    test::LogCapture log;
    b.bulk->start(&b.notified);
    b.io.run_for(30s);
    EXPECT_EQ(b.notified.count, 1);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].rfind("DNS bulk-resolve error on nothread.example: thread constructor failed", 0),
              0u);
    EXPECT_EQ(b.resolve_errors(), 1u);
    EXPECT_EQ(hosts_of(*b.list), "b.example");
}

TEST(BulkResolve, CancelDropsTheRunAndLetsTheLoopGo)
{
    Bulk b("remote a.example\n");
    b.bulk->start(&b.notified);
    ASSERT_TRUE(b.lookup.wait_blocked(1));
    b.bulk->cancel();
    EXPECT_FALSE(b.bulk->is_started());
    b.lookup.release({{}, {"192.0.2.1"}});
    ASSERT_TRUE(ScriptedLookup::wait_records_alive_at_most(0));
    b.io.run_for(30s);  // returns at once: no hold, nothing posted
    EXPECT_EQ(b.notified.count, 0);
    EXPECT_FALSE(b.list->get_item(0)->res_addr_list_defined());

    // A later start runs afresh.
    b.lookup.answer_now("a.example", {{}, {"192.0.2.1"}});
    b.bulk->start(&b.notified);
    b.io.restart();
    b.io.run_for(30s);
    EXPECT_EQ(b.notified.count, 1);
}

}  // namespace
}  // namespace corvane
