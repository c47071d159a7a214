/*
 * Hands out one shared Logger per name pair from a locked map, and passes each accepted message
 * through rendering and escaping to the current sink.
 */
#include "platform/log/logger.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/log/display_text.hpp"

namespace platform::log {

const Logger& Logger::get(std::string_view subsystem, std::string_view category)
{
    // Never destroyed: handles are used until the process ends, also from its last threads.
    static auto* const mutex = new std::mutex;
    static auto* const loggers = new std::map<std::pair<std::string, std::string>, std::unique_ptr<Logger>, std::less<>>;
    // Covers lookup and insertion together, so two threads asking for a new pair get the same
    // Logger.
    std::lock_guard lock(*mutex);
    auto key = std::make_pair(std::string(subsystem), std::string(category));
    auto it = loggers->find(key);
    if (it == loggers->end())
        it = loggers->emplace(key, std::make_unique<Logger>(key.first, key.second)).first;
    return *it->second;
}

void Logger::emit(Level level, std::string_view format, std::initializer_list<Arg> args) const
{
    // The shared pointer keeps this sink alive until write returns, even if another is installed
    // meanwhile.
    const auto target = sink();
    if (!target->accepts(level))
        return;
    Record record{subsystem_, category_, level, displayText(render(format, args), kRecordLimit), dispatch::wallNow()};
    target->write(record);
}

}  // namespace platform::log
