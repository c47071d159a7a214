#pragma once
// Where the core's log lines leave it. The embedding application's client object implements
// LogReceiver; the core hands it every line produced on the thread whose Log::global_log points at it,
// synchronously and on that thread.

#include <string>
#include <utility>

namespace corvane::ClientAPI {

// One log line as the application receives it; the text ends in a line feed.
struct LogLine {
    LogLine() = default;
    explicit LogLine(std::string text_arg) : text(std::move(text_arg)) {}

    std::string text;
};

class LogReceiver {
public:
    // Called on the logging thread; must not throw back into the core.
    virtual void on_log(const LogLine& line) = 0;
    virtual ~LogReceiver() = default;
};

}  // namespace corvane::ClientAPI
