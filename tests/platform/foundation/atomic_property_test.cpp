/*
 * Checks that a value held in a property goes to exactly one of several racing threads, and that
 * replacing a value destroys the old one only when the property can be read again.
 */
#include "platform/foundation/atomic_property.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace platform::foundation {
namespace {

TEST(AtomicProperty, EachHeldCompletionIsTakenOnce)
{
    AtomicProperty<std::function<void()>> pending;
    std::atomic<int> calls{0};
    constexpr int kRounds = 200;
    for (int round = 0; round < kRounds; ++round) {
        pending.set([&] { ++calls; });
        std::vector<std::thread> takers;
        for (int t = 0; t < 4; ++t)
            takers.emplace_back([&] {
                // The exchange takes the old value and leaves null in one step, so one of the four
                // threads gets the callable and the others an empty function. With a separate get
                // and set, two threads could run the same completion and calls would pass 200.
                if (auto completion = pending.exchange(nullptr))
                    completion();
            });
        for (auto& t : takers)
            t.join();
    }
    EXPECT_EQ(calls, kRounds);
    EXPECT_FALSE(pending.get());
}

TEST(AtomicProperty, ReplacedValueIsDestroyedOutsideTheLock)
{
    // A value whose destruction reads the property that held it, as a block releasing its owner may.
    struct ReadsBack {
        explicit ReadsBack(AtomicProperty<std::shared_ptr<ReadsBack>>* p) : property(p) {}
        ~ReadsBack() { EXPECT_EQ(property->get(), nullptr); }
        AtomicProperty<std::shared_ptr<ReadsBack>>* property;
    };
    AtomicProperty<std::shared_ptr<ReadsBack>> holder;
    holder.set(std::make_shared<ReadsBack>(&holder));
    // Drops the last reference, so the destructor runs inside this call. It must already read
    // null, and it must not need a lock that its own thread still holds.
    holder.set(nullptr);
}

}  // namespace
}  // namespace platform::foundation
