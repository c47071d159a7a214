/*
 * Checks which observers a notification reaches and what removing an observer guarantees. Posting
 * runs the matching observers on the posting thread before it returns, so the first test needs no
 * locking around its results. Removal from another thread waits for a running delivery, after
 * which whatever the observer captured may go away.
 */
#include "platform/foundation/notification_center.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace platform::foundation {
namespace {

TEST(NotificationCenter, DeliversOnThePostingThreadByNameAndObject)
{
    NotificationCenter center;
    int service = 0, other = 0;
    std::vector<std::string> seen;
    // A null object matches any sender, while the two observers below receive only what their own
    // object posts.
    auto any = center.addObserver("ready", nullptr, [&](const Notification& n) {
        EXPECT_EQ(n.object, &service);
        seen.push_back("any");
    });
    auto fromOther = center.addObserver("ready", &other, [&](const Notification&) { seen.push_back("other"); });
    auto fromService = center.addObserver("ready", &service, [&](const Notification& n) {
        seen.push_back("service:" + *n.userInfo.getString("k"));
    });
    center.post(Notification{"ready", &service, Dictionary{{"k", Value("v")}}});
    center.post("unrelated", &service);
    EXPECT_EQ(seen, (std::vector<std::string>{"any", "service:v"}));

    center.removeObserver(any);
    center.removeObserver(fromService);
    seen.clear();
    center.post("ready", &other);
    EXPECT_EQ(seen, (std::vector<std::string>{"other"}));
    center.removeObserver(fromOther);
}

TEST(NotificationCenter, RemovalWaitsForADeliveryRunningElsewhere)
{
    NotificationCenter center;
    std::promise<void> entered, release;
    auto releaseFuture = release.get_future().share();
    bool finished = false;
    auto token = center.addObserver("slow", nullptr, [&](const Notification&) {
        entered.set_value();
        releaseFuture.wait();
        finished = true;
    });
    std::thread poster([&] { center.post("slow", nullptr); });
    // Wait until the observer is running; otherwise the removal could come before the delivery and
    // have nothing to wait for.
    entered.get_future().wait();
    auto removal = std::async(std::launch::async, [&] { center.removeObserver(token); });
    // Still blocked after 20 ms, because the observer cannot finish until release is set.
    EXPECT_EQ(removal.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    release.set_value();
    removal.wait();
    // Read before the poster is joined: the return of removeObserver alone must mean that the
    // observer has finished.
    EXPECT_TRUE(finished);
    poster.join();
    // An observer that removes itself while it runs does not wait for itself.
    NotificationCenter::Token self;
    // Captured by reference because the token exists only once addObserver has returned. The first
    // post removes the observer from inside its own call, and the second finds it gone.
    self = center.addObserver("self", nullptr, [&](const Notification&) { center.removeObserver(self); });
    center.post("self", nullptr);
    center.post("self", nullptr);
}

}  // namespace
}  // namespace platform::foundation
