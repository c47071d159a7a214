#include "core/corvane/foundation/log.hpp"

namespace corvane {

void Log::write_line(std::string_view text)
{
    ClientAPI::LogReceiver* receiver = global_log;
    if (receiver == nullptr)
        return;
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    receiver->on_log(ClientAPI::LogLine(std::move(line)));
}

void logging::Logger::log(std::string_view text) const
{
    ClientAPI::LogReceiver* receiver = Log::global_log;
    if (receiver == nullptr || level() <= 0)
        return;
    std::string line;
    line.reserve(prefix_.size() + text.size() + 1);
    line.append(prefix_);
    line.append(text);
    line.push_back('\n');
    receiver->on_log(ClientAPI::LogLine(std::move(line)));
}

}  // namespace corvane
