#include "core/corvane/transport/async_resolve.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/support/scripted_lookup.hpp"

namespace corvane {
namespace {

using test::ScriptedLookup;
using namespace std::chrono_literals;

// An owner that writes down its completions as "error" or the endpoints ("addr port", blank-joined).
// With `hold`, it keeps the loop alive until its first completion, like the owners that must not let
// the loop run dry.
template <typename RESOLVER>
class Recorder : public AsyncResolvable<RESOLVER> {
public:
    using Base = AsyncResolvable<RESOLVER>;
    explicit Recorder(asio::io_context& io, bool hold = true) : Base(io)
    {
        if (hold)
            this->hold_loop();
    }

    void resolve_done(const std::error_code& error, const typename Base::results_type& results) override
    {
        std::string s;
        if (error) {
            s = "error";
            EXPECT_TRUE(results.empty());
        }
        for (const auto& e : results)
            s += (s.empty() ? "" : " ") + e.endpoint().address().to_string() + " " +
                 std::to_string(e.endpoint().port());
        done.push_back(s);
        this->cancel_lookup();  // lets the loop go
    }

    std::vector<std::string> done;
};

using UdpRecorder = Recorder<asio::ip::udp::resolver>;
using TcpRecorder = Recorder<asio::ip::tcp::resolver>;

TEST(AsyncResolve, SystemResolver)
{
    asio::io_context io;
    UdpRecorder loopback(io);
    loopback.start_lookup("::1", "domain");
    TcpRecorder local(io);
    local.start_lookup("localhost", "1194");
    TcpRecorder bad_service(io);
    bad_service.start_lookup("127.0.0.1", "no-such-service");
    io.run_for(30s);

    EXPECT_EQ(loopback.done, std::vector<std::string>{"::1 53"});
    ASSERT_EQ(local.done.size(), 1u);
    EXPECT_NE(local.done[0].find("127.0.0.1 1194"), std::string::npos) << local.done[0];
    EXPECT_EQ(bad_service.done, std::vector<std::string>{"error"});
}

TEST(AsyncResolve, ScriptedResultsKeepTheirOrderAndPort)
{
    ScriptedLookup lookup;
    lookup.answer_now("dual.example", {{}, {"2001:db8::1", "192.0.2.1"}});
    lookup.answer_now("gone.example", {ScriptedLookup::host_not_found(), {}});
    asio::io_context io;
    TcpRecorder dual(io);
    dual.start_lookup("dual.example", "443");
    UdpRecorder gone(io);
    gone.start_lookup("gone.example", "443");
    io.run_for(30s);
    EXPECT_EQ(dual.done, std::vector<std::string>{"2001:db8::1 443 192.0.2.1 443"});
    EXPECT_EQ(gone.done, std::vector<std::string>{"error"});
}

TEST(AsyncResolve, OnlyTheNewestLookupCompletes)
{
    ScriptedLookup lookup;
    asio::io_context io;
    TcpRecorder owner(io);
    owner.start_lookup("first.example", "1");
    owner.start_lookup("second.example", "2");
    ASSERT_TRUE(lookup.wait_blocked(2));
    lookup.release_all({{}, {"192.0.2.1"}});
    io.run_for(30s);
    EXPECT_EQ(owner.done, std::vector<std::string>{"192.0.2.1 2"});  // the port of the second lookup
}

TEST(AsyncResolve, StoppedOwnerHearsNothing)
{
    ScriptedLookup lookup;
    asio::io_context io;
    TcpRecorder owner(io);
    owner.start_lookup("slow.example", "1");
    ASSERT_TRUE(lookup.wait_blocked(1));
    owner.cancel_lookup();
    lookup.release({{}, {"192.0.2.1"}});
    ASSERT_TRUE(ScriptedLookup::wait_records_alive_at_most(0));
    io.run_for(30s);  // returns at once: the stop let go of the loop, and nothing is posted
    EXPECT_TRUE(owner.done.empty());
}

TEST(AsyncResolve, RecordOutlivesADestroyedOwner)
{
    ScriptedLookup lookup;
    asio::io_context io;
    auto owner = std::make_unique<TcpRecorder>(io);
    owner->start_lookup("slow.example", "1");
    ASSERT_TRUE(lookup.wait_blocked(1));
    const auto before = detail::resolve_records_alive.load();
    owner.reset();
    EXPECT_EQ(detail::resolve_records_alive.load(), before);  // the blocked thread still holds it
    lookup.release({{}, {"192.0.2.1"}});
    EXPECT_TRUE(ScriptedLookup::wait_records_alive_at_most(0));
    io.run_for(30s);
}

TEST(AsyncResolve, NothingIsPostedToALoopThatIsGone)
{
    ScriptedLookup lookup;
    {
        auto io = std::make_unique<asio::io_context>();
        auto owner = std::make_unique<TcpRecorder>(*io);
        owner->start_lookup("slow.example", "1");
        ASSERT_TRUE(lookup.wait_blocked(1));
        owner.reset();
        io.reset();
    }
    lookup.release({{}, {"192.0.2.1"}});
    EXPECT_TRUE(ScriptedLookup::wait_records_alive_at_most(0));
}

TEST(AsyncResolve, HoldKeepsTheLoopRunningUntilCancel)
{
    ScriptedLookup lookup;
    asio::io_context io;
    TcpRecorder owner(io, false);
    // Started from inside run(): without the hold, run() would return as soon as this handler is done.
    asio::post(io, [&] {
        owner.hold_loop();
        owner.start_lookup("slow.example", "1");
    });
    auto running = std::async(std::launch::async, [&] { io.run(); });
    ASSERT_TRUE(lookup.wait_blocked(1));
    bool cancelled = false;
    asio::post(io, [&] {
        owner.cancel_lookup();
        cancelled = true;
    });
    if (running.wait_for(30s) != std::future_status::ready) {
        io.stop();
        FAIL() << "run() did not return after cancel";
    }
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(owner.done.empty());
}

// Many lookups racing with early stops, repeated starts and owners going away: every kept owner hears
// exactly once, no other owner hears anything, and every record goes.
TEST(AsyncResolve, StressWithEarlyStopsAndDestructions)
{
    constexpr int lookups = 1000;
    ScriptedLookup lookup;
    lookup.answer_now("stress.example", {{}, {"192.0.2.1"}});
    asio::io_context io;
    // The owners do not hold the loop; this does, so that polling a loop that ran dry does not stop it.
    auto work = asio::make_work_guard(io);
    std::mt19937 pick(22);
    std::vector<std::unique_ptr<TcpRecorder>> kept;
    std::vector<std::unique_ptr<TcpRecorder>> stopped;
    for (int i = 0; i < lookups; ++i) {
        auto owner = std::make_unique<TcpRecorder>(io, false);
        owner->start_lookup("stress.example", "1194");
        switch (pick() % 4) {
        case 0:
            kept.push_back(std::move(owner));
            break;
        case 1:
            owner->cancel_lookup();
            stopped.push_back(std::move(owner));
            break;
        case 2:
            owner.reset();
            break;
        case 3:
            owner->start_lookup("stress.example", "1195");
            kept.push_back(std::move(owner));
            break;
        }
        if (i % 7 == 0)
            io.poll();
    }

    const auto heard = [&] {
        std::size_t n = 0;
        for (const auto& o : kept)
            n += o->done.size();
        return n;
    };
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (heard() < kept.size() && std::chrono::steady_clock::now() < deadline) {
        if (io.poll() == 0)
            std::this_thread::sleep_for(1ms);
    }
    for (const auto& o : kept)
        ASSERT_EQ(o->done.size(), 1u);
    for (const auto& o : stopped)
        EXPECT_TRUE(o->done.empty());
    kept.clear();
    stopped.clear();
    EXPECT_TRUE(ScriptedLookup::wait_records_alive_at_most(0, 60s));
    work.reset();
    io.poll();
}

}  // namespace
}  // namespace corvane
