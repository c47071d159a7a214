#pragma once
// Collects the core's log lines of the calling thread for the lifetime of the object: installs itself
// as the thread's receiver and puts the previous one back when it goes away.

#include <string>
#include <vector>

#include "core/corvane/foundation/log.hpp"

namespace corvane::test {

class LogCapture : public ClientAPI::LogReceiver {
public:
    LogCapture() : previous_(Log::global_log) { Log::global_log = this; }
    ~LogCapture() override { Log::global_log = previous_; }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    void on_log(const ClientAPI::LogLine& line) override { lines.push_back(line.text); }
    // All lines joined, each with its own line feed.
    std::string text() const
    {
        std::string all;
        for (const auto& l : lines)
            all += l;
        return all;
    }

    std::vector<std::string> lines;

private:
    ClientAPI::LogReceiver* previous_;
};

}  // namespace corvane::test
