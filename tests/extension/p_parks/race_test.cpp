// The parks' claims racing: a deadline, the notification that resumes the park, the application's
// commands and a teardown, each on its own thread, round after round. Whoever wins, the held start
// completion runs at most once and every command is answered exactly once.
#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
#include <thread>

#include "platform/notify/notify.hpp"
#include "tests/extension/p_parks/parks_support.hpp"

namespace p_parks {
namespace {

using namespace std::chrono_literals;
using provider_test::eventually;

constexpr int kRounds = 1000;
// The rounds stop early once this much time has gone (after kMinRounds at least): on a machine whose
// every core is busy, 1000 rounds take longer than the test may run, and fewer still race.
constexpr int kMinRounds = 100;
constexpr auto kRoundsBudget = 45s;

class RaceTest : public ParksFixture {};

TEST_F(RaceTest, TicksNotificationsCommandsAndTeardownsRacing)
{
    connectAgent();
    agent->profileBody = passwordProfile();
    const auto budgetEnd = std::chrono::steady_clock::now() + kRoundsBudget;
    for (int round = 0; round < kRounds && (round < kMinRounds || std::chrono::steady_clock::now() < budgetEnd); ++round) {
        SCOPED_TRACE(round);
        const bool endpoint = round % 2 == 0;
        if (endpoint)
            agentWithheld();
        else
            agent->credsResult = CredsLoadResult::Locked;
        auto p = start(configuration("p1"));
        ASSERT_TRUE(eventually([&] { return endpoint ? Access::endpointPending(*p) : Access::lockPending(*p); }));

        // The park now holds a completion that counts its calls.
        auto completions = std::make_shared<std::atomic<int>>(0);
        p->startTunnelWithOptions(std::nullopt, [completions](std::optional<fd::Error>) { completions->fetch_add(1); });

        auto replies = std::make_shared<std::array<std::atomic<int>, 3>>();
        const auto counting = [replies](int i) {
            return [replies, i](Result) { (*replies)[i].fetch_add(1); };
        };
        std::barrier go(4);
        std::thread ticks([&] {
            go.arrive_and_wait();
            sandbox.clock().advance(endpoint ? 30s : 600s);
        });
        std::thread notifications([&] {
            go.arrive_and_wait();
            if (endpoint) {
                agentConsole();
                fd::NotificationCenter::defaultCenter().post(kUserAgentEndpointReadyNotification, service.get());
            } else {
                agent->credsResult = CredsLoadResult::Empty;
                platform::notify::notify_post("com.apple.screenIsUnlocked");
            }
        });
        std::thread commands([&] {
            go.arrive_and_wait();
            auto creds = std::make_shared<CRVNProvideCredsCommand>();
            creds->username = "ann";
            creds->password = "race-password-secret";
            p->provideCredentials(*service, creds, counting(0));
            p->dismissLastEventWithReply(*service, counting(1));
            p->pauseWithReply(*service, counting(2));
        });
        std::thread teardown([&] {
            go.arrive_and_wait();
            p->teardownSession();
        });
        for (auto* t : {&ticks, &notifications, &commands, &teardown})
            t->join();

        EXPECT_TRUE(eventually([&] {
            return std::all_of(replies->begin(), replies->end(), [](const auto& n) { return n.load() >= 1; });
        }));
        sandbox.host().stop();
        drainMainQueue();
        EXPECT_LE(completions->load(), 1);
        for (const auto& n : *replies)
            EXPECT_EQ(n.load(), 1);
        EXPECT_FALSE(p->isAwaitingExternalTakeover());
        if (HasFailure())
            break;
    }
    secrets.push_back("race-password-secret");
}

}  // namespace
}  // namespace p_parks
