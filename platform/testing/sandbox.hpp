#pragma once
// One per test: an isolated platform. While it lives,
// - the clock is a ManualClock and the log sink a CaptureSink;
// - a thread of its own runs the main queue;
// - files live under a fresh temporary root (removed at the end): the home folder, the group
//   containers and the runtime directories, which are trusted as if they belonged to root when they
//   belong to the test's effective user;
// - the console user comes from a FakeConsoleUser (nobody at first) and notifications from a memory bus
//   that also hears posts of other processes made into its directory.
// The destructor puts every default back. Only one sandbox may live at a time.

#include <filesystem>
#include <memory>
#include <thread>

#include "platform/testing/capture_sink.hpp"
#include "platform/testing/manual_clock.hpp"

namespace platform::testing {

class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::filesystem::path& root() const { return root_; }
    ManualClock& clock() { return *clock_; }
    CaptureSink& log() { return *log_; }

private:
    std::filesystem::path root_;
    std::shared_ptr<ManualClock> clock_;
    std::shared_ptr<dispatch::Clock> previousClock_;
    std::shared_ptr<CaptureSink> log_;
    std::shared_ptr<log::Sink> previousSink_;
    std::thread mainQueueThread_;
};

}  // namespace platform::testing
