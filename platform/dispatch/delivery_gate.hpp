#pragma once
// Guards the calls into a callback that its owner may retract at any time (a notification
// registration, a store's watch, an observer). Once `close()` has returned no call starts, and no call
// is still running on another thread, so the owner may destroy what the callback points to. A call
// that closes its own gate is not waited for.

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::dispatch {

class DeliveryGate {
public:
    // Runs `f` unless the gate is closed. Returns whether it ran.
    template <typename F>
    bool run(F&& f)
    {
        if (!enter())
            return false;
        struct Exit {
            DeliveryGate& gate;
            ~Exit() { gate.exit(); }
        } exit{*this};
        f();
        return true;
    }

    void close();
    bool isClosed() const;

private:
    bool enter();
    void exit();

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool closed_ = false;
    std::vector<std::thread::id> running_;
};

}  // namespace platform::dispatch
