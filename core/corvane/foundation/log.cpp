#include "core/corvane/foundation/log.hpp"

namespace corvane {

namespace {

// Hands one line to the receiver. A log line must never end a connection: whatever the receiver (or
// building the line) throws is dropped here instead of unwinding into the code that logged.
template <typename Build>
void deliver(ClientAPI::LogReceiver* receiver, Build&& build) noexcept
{
    try {
        receiver->on_log(ClientAPI::LogLine(build()));
    } catch (...) {
    }
}

}  // namespace

void Log::write_line(std::string_view text) noexcept
{
    ClientAPI::LogReceiver* receiver = global_log;
    if (receiver == nullptr)
        return;
    deliver(receiver, [&] {
        std::string line;
        line.reserve(text.size() + 1);
        line.append(text);
        line.push_back('\n');
        return line;
    });
}

void logging::Logger::log(std::string_view text) const noexcept
{
    ClientAPI::LogReceiver* receiver = Log::global_log;
    if (receiver == nullptr || level() <= 0)
        return;
    deliver(receiver, [&] {
        std::string line;
        line.reserve(prefix_.size() + text.size() + 1);
        line.append(prefix_);
        line.append(text);
        line.push_back('\n');
        return line;
    });
}

}  // namespace corvane
