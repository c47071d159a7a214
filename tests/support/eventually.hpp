#pragma once
// A wait in real time for state that nothing signals (another thread's or another process's progress):
// `done` is checked every millisecond until it holds or the deadline passes. Header-only.

#include <chrono>
#include <thread>

namespace corvane::test {

// True once `done` holds; false when the deadline passed first.
template <typename Done>
bool eventually(Done&& done, std::chrono::milliseconds deadline = std::chrono::seconds(20))
{
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace corvane::test
