// The rule by which an external-key request through the user agent is tried once more: only after the
// connection itself failed, only on a different connection, and with the error of the last attempt.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "extension/provider/system_tunnel_adapter.hpp"
#include "platform/xpc/connection.hpp"

namespace {

using Connection = AgentConnectionSource::Connection;

// What one scripted call of the request reports. `connectionFailed` is kept apart from `error`
// because the retry hangs on that flag alone: a time-out has a text but no failed connection, so
// it is final.
struct Attempt {
    std::optional<std::string> result;
    bool connectionFailed = false;
    std::string error;
};

// What the wait for a new connection yields: an empty connection, the one that just failed, or a
// different one.
enum class Replacement { None, Same, Other };

struct Case {
    const char* name;
    Attempt first;
    Replacement replacement;
    // Must be set in each row that expects a second call, since the request reads its answer from
    // here; it also decides which connections the row expects to be asked.
    std::optional<Attempt> second;  // the attempt on the other connection, when it is made
    std::optional<std::string> result;
    std::string error;
    bool waited;
};

TEST(AgentConnectionRetry, RetriesOnceOnAReplacementOnlyWhenTheConnectionFailed)
{
    const Attempt ok{"signature", false, {}};
    const Attempt broken{std::nullopt, true, "no agent connection"};
    // Rows that expect no wait still offer `Other`, so a needless retry would show up as an
    // additional wait or call instead of passing for want of a replacement.
    const Case cases[] = {
        {"first answer stands", ok, Replacement::Other, std::nullopt, "signature", "", false},
        {"a time-out is not repeated", {std::nullopt, false, "timed out"}, Replacement::Other, std::nullopt,
         std::nullopt, "timed out", false},
        {"an agent error without text gets the default", {std::nullopt, false, ""}, Replacement::Other, std::nullopt,
         std::nullopt, "keychain sign failed", false},
        {"replacement answers", broken, Replacement::Other, ok, "signature", "", true},
        {"replacement fails: its text", broken, Replacement::Other, Attempt{std::nullopt, true, "proxy error"},
         std::nullopt, "proxy error", true},
        {"replacement fails silently: the default, not the first text", broken, Replacement::Other,
         Attempt{std::nullopt, false, ""}, std::nullopt, "keychain sign failed", true},
        {"no replacement: the first text", broken, Replacement::None, std::nullopt, std::nullopt,
         "no agent connection", true},
        {"the same connection back: not repeated", broken, Replacement::Same, std::nullopt, std::nullopt,
         "no agent connection", true},
        {"no replacement and no text: the default", {std::nullopt, true, ""}, Replacement::None, std::nullopt,
         std::nullopt, "keychain sign failed", true},
    };
    const Connection current = platform::xpc::Connection::create("test.agent.one");
    const Connection other = platform::xpc::Connection::create("test.agent.two");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Connection> asked;
        std::vector<std::pair<Connection, double>> waits;
        AgentConnectionSource agents;
        agents.current = [&] { return current; };
        agents.waitReplacing = [&](const Connection& previous, double seconds) {
            waits.emplace_back(previous, seconds);
            switch (c.replacement) {
            case Replacement::None:
                return Connection();
            case Replacement::Same:
                return current;
            case Replacement::Other:
                return other;
            }
            return Connection();
        };
        // Both outputs must arrive cleared on each call. After a `broken` first attempt the second
        // must not see the old flag or text, or a silent failure would report "no agent
        // connection" instead of the default.
        const AgentRequest request = [&](const Connection& connection, bool* failed, std::string* error) {
            EXPECT_FALSE(*failed);
            EXPECT_TRUE(error->empty());
            // `asked` is still empty during the first call, so the answer has to be picked before
            // the connection is recorded.
            const Attempt& a = asked.empty() ? c.first : *c.second;
            asked.push_back(connection);
            *failed = a.connectionFailed;
            *error = a.error;
            return a.result;
        };
        // A marker that shows whether the error was written: success has to leave the caller's
        // string alone, even when the first attempt failed with a text.
        std::string error = "untouched";
        const auto result = withAgentConnectionRetry(agents, request, error, "keychain sign failed");
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(error, c.result ? "untouched" : c.error);
        const std::vector<Connection> expectedAsked =
            c.second ? std::vector<Connection>{current, other} : std::vector<Connection>{current};
        EXPECT_EQ(asked, expectedAsked);
        // The wait is counted even when it brings nothing usable, as with `None` and `Same`. This
        // one is an ASSERT because `waits[0]` is read next.
        ASSERT_EQ(waits.size(), c.waited ? 1u : 0u);
        if (c.waited) {
            EXPECT_EQ(waits[0].first, current);
            EXPECT_EQ(waits[0].second, 6.0);
        }
    }
}

}  // namespace
