#include "core/corvane/foundation/stop.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/corvane/foundation/asio_stop_scope.hpp"
#include "tests/support/expect_what.hpp"

namespace corvane {
namespace {

// Stop runs the registered functions from the last registered to the first, each once; a dropped scope
// is skipped, and a scope registered after the stop runs at once on the registering thread.
TEST(Stop, RunsScopesLastFirstOnceAndLateScopesAtOnce)
{
    Stop stop;
    std::vector<std::string> ran;
    Stop::Scope a(&stop, [&] { ran.push_back("a"); });
    auto b = std::make_unique<Stop::Scope>(&stop, [&] { ran.push_back("b"); });
    Stop::Scope c(&stop, [&] { ran.push_back("c"); });
    b.reset();
    EXPECT_FALSE(stop.is_stopped());

    stop.stop();
    EXPECT_EQ(ran, (std::vector<std::string>{"c", "a"}));
    stop.stop();  // nothing left to run
    EXPECT_EQ(ran.size(), 2u);

    Stop::Scope late(&stop, [&] { ran.push_back("late"); });
    EXPECT_EQ(ran.back(), "late");
    EXPECT_TRUE(stop.is_stopped());

    Stop::Scope unbound(nullptr, [&] { ran.push_back("never"); });
    EXPECT_EQ(ran.back(), "late");
}

// A function may register and drop scopes of the same Stop while it runs (the mutex is recursive): a
// scope it registers runs at once, one it drops before its turn never runs.
TEST(Stop, FunctionsMayRegisterAndDropScopesWhileStopping)
{
    Stop stop;
    std::vector<std::string> ran;
    std::unique_ptr<Stop::Scope> first;
    std::unique_ptr<Stop::Scope> nested;
    first = std::make_unique<Stop::Scope>(&stop, [&] { ran.push_back("first"); });
    Stop::Scope second(&stop, [&] {
        ran.push_back("second");
        first.reset();
        nested = std::make_unique<Stop::Scope>(&stop, [&] { ran.push_back("nested"); });
    });
    stop.stop();
    EXPECT_EQ(ran, (std::vector<std::string>{"second", "nested"}));
}

// A list of more than 1000 slots refuses the next scope; dropping the last one makes room again.
TEST(Stop, RefusesScopesBeyondTheLimit)
{
    Stop stop;
    std::vector<std::unique_ptr<Stop::Scope>> scopes;
    for (std::size_t i = 0; i <= Stop::MAX_SCOPES; ++i)
        scopes.push_back(std::make_unique<Stop::Scope>(&stop, [] {}));
    test::expect_what<corvane_stop_limit>([&] { Stop::Scope extra(&stop, [] {}); },
                                          "corvane_stop_limit: Stop count limit exceeded");
    EXPECT_THROW(Stop::Scope(&stop, [] {}), std::range_error);
    scopes.pop_back();
    EXPECT_NO_THROW(Stop::Scope(&stop, [] {}));
}

// The event-loop scope does not run its function on the stopping thread: it posts it onto the loop.
TEST(Stop, AsioScopePostsOntoTheLoop)
{
    asio::io_context io;
    Stop stop;
    std::thread::id ran_on;
    AsioStopScope scope(io, &stop, [&] { ran_on = std::this_thread::get_id(); });
    std::thread stopper([&] { stop.stop(); });
    stopper.join();
    EXPECT_EQ(ran_on, std::thread::id());
    io.run();
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace corvane
