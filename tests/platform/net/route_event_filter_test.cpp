// A socket that takes no route event filter (what each filter keeps is tried on real sockets in
// tests/platform/netns/route_event_filter_test.cpp).

#include "platform/net/route_event_filter.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "platform/testing/sandbox.hpp"

namespace platform::net {
namespace {

// What takes no filter (here a pipe) is said, once for each socket's job however often it is tried
// again, and the reader goes on unfiltered.
TEST(RouteEventFilterTest, AFilterTheKernelDoesNotTakeIsSaidOnceForEachJob)
{
    testing::Sandbox sandbox;
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    for (const char* what : {"first watch", "first watch", "second watch"})
        EXPECT_NE(filterRouteEvents(ends[0], {{1000}}, what), "");
    const auto messages = sandbox.log().messages();
    const auto said = [&](const std::string& what) {
        const std::string line = "the kernel takes no filter for the route events of the " + what + " (";
        return std::count_if(messages.begin(), messages.end(), [&](const std::string& m) { return m.find(line) == 0; });
    };
    EXPECT_EQ(said("first watch"), 1);
    EXPECT_EQ(said("second watch"), 1);
    for (const int fd : ends)
        ::close(fd);
}

}  // namespace
}  // namespace platform::net
