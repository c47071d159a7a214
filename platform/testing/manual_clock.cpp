/*
 * Keeps time as an elapsed duration and the pending alarms and timed waits in one map ordered by
 * deadline. `advanceTo` takes out the earliest due entry, sets the time to its deadline, fires it
 * and waits for its activity before looking again. Alarms and waits differ in `isWait`, which
 * decides what `retire` fires and what it drops. Lock order matters: `waitUntil` takes the clock's
 * mutex while holding the waiter's, so entries, which take the waiter's, must be fired with the
 * clock's released.
 */
#include "platform/testing/manual_clock.hpp"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "platform/dispatch/activity.hpp"

namespace platform::testing {

using dispatch::Activity;
using dispatch::Time;

struct ManualClock::State {
    struct Entry {
        AlarmFunction fire;
        bool isWait = false;
    };
    // Deadline, then order of arrival: equal deadlines fire in the order they were set.
    using Key = std::pair<Time, std::uint64_t>;

    Time nowLocked() const { return kOrigin + elapsed; }

    Key insert(Time deadline, Entry entry)
    {
        // The number also keeps keys unique: with the deadline alone, emplace would drop the
        // second of two entries due at the same time.
        const Key key{deadline, nextSeq++};
        entries.emplace(key, std::move(entry));
        return key;
    }

    bool remove(const Key& key)
    {
        std::lock_guard lock(mutex);
        // The result settles who owns the entry. True means it will not fire; false means that it
        // was already taken out, and its function has run or is about to.
        return entries.erase(key) > 0;
    }

    std::mutex mutex;
    dispatch::Duration elapsed{0};
    std::uint64_t nextSeq = 0;
    std::map<Key, Entry> entries;
    bool retired = false;
};

class ManualClock::EntryAlarm : public dispatch::Alarm {
public:
    EntryAlarm(std::weak_ptr<State> state, State::Key key) : state_(std::move(state)), key_(key) {}
    void cancel() override
    {
        // Does nothing once the state is gone or the entry was taken out. It does not wait for an
        // alarm that is already firing.
        if (auto s = state_.lock())
            s->remove(key_);
    }

private:
    std::weak_ptr<State> state_;
    State::Key key_;
};

ManualClock::ManualClock() : state_(std::make_shared<State>()) {}

ManualClock::~ManualClock()
{
    retire();
}

Time ManualClock::now() const
{
    std::lock_guard lock(state_->mutex);
    return state_->nowLocked();
}

dispatch::WallTime ManualClock::wallNow() const
{
    std::lock_guard lock(state_->mutex);
    // Derived from the same `elapsed` as `now`, so both clocks move together: after an advance of
    // 90 s, wall time reads 00:01:30 and `now` reads `kOrigin` + 90 s.
    return kStart + std::chrono::duration_cast<dispatch::WallTime::duration>(state_->elapsed);
}

std::shared_ptr<dispatch::Alarm> ManualClock::setAlarm(Time deadline, AlarmFunction fire)
{
    std::lock_guard lock(state_->mutex);
    // Null means the deadline has already come; nothing is stored and `fire` is not called from
    // here.
    if (state_->retired || deadline <= state_->nowLocked())
        return nullptr;
    return std::make_shared<EntryAlarm>(state_, state_->insert(deadline, State::Entry{std::move(fire), false}));
}

std::size_t ManualClock::timedWaits() const
{
    std::lock_guard lock(state_->mutex);
    return static_cast<std::size_t>(
        std::count_if(state_->entries.begin(), state_->entries.end(), [](const auto& entry) { return entry.second.isWait; }));
}

bool ManualClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Time deadline,
                            const std::function<bool()>& ready)
{
    // Checked before the deadline, so a condition that already holds wins even if the deadline has
    // passed or the clock is retired. The caller must hold `lock`.
    if (ready())
        return true;
    // Set by the clock, under the waiter's own mutex, when the deadline comes.
    struct Timeout {
        bool fired = false;
        std::shared_ptr<Activity> activity;
    } timeout;
    std::mutex* const waiterMutex = lock.mutex();
    std::optional<State::Key> key;
    {
        std::lock_guard clockLock(state_->mutex);
        if (state_->retired || deadline <= state_->nowLocked())
            return false;
        // A wait without end gets no entry: `timedWaits` does not count it, and neither moving nor
        // retiring the clock ends it, only `ready`.
        if (deadline != dispatch::kForever)
            key = state_->insert(deadline, State::Entry{[&timeout, waiterMutex, &cv](const std::shared_ptr<Activity>& a) {
                                                             // The waiter holds this mutex from before the entry
                                                             // exists until it sleeps in `cv.wait`, so the
                                                             // timeout cannot slip in between and be lost.
                                                             std::lock_guard g(*waiterMutex);
                                                             if (a)
                                                                 a->join();
                                                             timeout.activity = a;
                                                             timeout.fired = true;
                                                             // Notifying under the mutex keeps the waiter from
                                                             // returning, and its frame from going, before this
                                                             // call is done.
                                                             cv.notify_all();
                                                         },
                                                         true});
    }
    {
        // Only now, with the deadline set, may the clock move on without this thread.
        dispatch::detail::ParkScope parked;
        cv.wait(lock, [&] { return ready() || timeout.fired; });
    }
    if (!timeout.fired) {
        // Satisfied before the deadline. The entry refers to this frame: it must be gone, or have run,
        // before we return.
        if (!key || state_->remove(*key))
            return true;
        // The entry was already taken out, so its function will still write to `timeout`. Waiting
        // releases the mutex that function needs.
        cv.wait(lock, [&] { return timeout.fired; });
    }
    // Takes over the share joined above, so the advance goes on waiting for this thread until it
    // returns or parks again.
    dispatch::detail::adoptActivity(std::move(timeout.activity));
    // Asked again, because the condition may have come true between the timeout and this thread's
    // waking.
    return ready();
}

void ManualClock::advance(dispatch::Duration d)
{
    advanceTo(dispatch::time(now(), d));
}

void ManualClock::advanceTo(Time t)
{
    assert(!dispatch::detail::inBlock() && "a queue cannot wait for the clock it is moving");
    // Looks at the map afresh each round, because fired work may add entries inside the window.
    // Advancing from 0 to 10 s with an alarm at 4 s that sets another for 7 s stops at 4, 7 and
    // then 10.
    for (;;) {
        State::Entry entry;
        {
            std::lock_guard lock(state_->mutex);
            auto first = state_->entries.begin();
            if (first == state_->entries.end() || first->first.first > t) {
                // A target in the past leaves the time alone; the clock never runs backwards.
                if (t > state_->nowLocked())
                    state_->elapsed = t - kOrigin;
                return;
            }
            if (first->first.first > state_->nowLocked())
                state_->elapsed = first->first.first - kOrigin;
            // Taken out before it fires, so that it fires once and a late cancel finds nothing.
            entry = std::move(first->second);
            state_->entries.erase(first);
        }
        auto activity = std::make_shared<Activity>();
        // This thread's own share keeps the activity from ending before the fired work has had a
        // chance to join it.
        activity->join();
        entry.fire(activity);
        activity->leave();
        activity->wait();
    }
}

void ManualClock::settle()
{
    assert(!dispatch::detail::inBlock() && "a queue cannot wait for the queues to settle");
    dispatch::detail::waitUntilIdle();
}

void ManualClock::retire()
{
    std::vector<State::Entry> waits;
    {
        std::lock_guard lock(state_->mutex);
        // Set under the lock that also covers the clearing, so no later wait or alarm can enter
        // the map and stay there.
        state_->retired = true;
        for (auto& [key, entry] : state_->entries)
            if (entry.isWait)
                waits.push_back(std::move(entry));
        state_->entries.clear();
    }
    for (auto& w : waits)
        w.fire(nullptr);
}

}  // namespace platform::testing
