#pragma once
// A log sink that keeps every record, debug included, for a test to look at.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/sink.hpp"

namespace platform::testing {

class CaptureSink : public log::Sink {
public:
    bool accepts(log::Level) const override { return true; }
    void write(const log::Record& record) override;

    std::vector<log::Record> records() const;
    // The messages of every record, in order.
    std::vector<std::string> messages() const;
    // Whether any record's message contains `text`.
    bool contains(std::string_view text) const;
    // Waits until a record's message contains `text`, at most `timeout`; whether one does. For lines
    // written at the end of a chain of queues the test cannot drain one by one.
    bool waitFor(std::string_view text, std::chrono::milliseconds timeout) const;
    void clear();

private:
    bool containsLocked(std::string_view text) const;

    mutable std::mutex mutex_;
    mutable std::condition_variable written_;
    std::vector<log::Record> records_;
};

}  // namespace platform::testing
