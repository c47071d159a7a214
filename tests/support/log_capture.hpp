#pragma once
// Collects the lines the core logs on the calling thread while it lives (it becomes the thread's log
// receiver and restores the previous one afterwards).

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

    std::vector<std::string> lines;

private:
    ClientAPI::LogReceiver* previous_;
};

}  // namespace corvane::test
