/*
 * Holds the process's current sink, at first one that writes lines to stderr, and formats records
 * for it. sink and installSink both go through the same replaceable holder, which is created on
 * first use.
 */
#include "platform/log/sink.hpp"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "platform/dispatch/replaceable.hpp"

namespace platform::log {

namespace {

dispatch::Replaceable<Sink>& installedSink()
{
    // Never destroyed: threads may log while the process exits.
    static auto* const sink = new dispatch::Replaceable<Sink>(std::make_shared<StderrSink>());
    return *sink;
}

}  // namespace

const char* levelName(Level level)
{
    switch (level) {
    case Level::Default:
        return "default";
    case Level::Info:
        return "info";
    case Level::Debug:
        return "debug";
    case Level::Error:
        return "error";
    }
    // Reached only by a value outside the enumerators.
    return "default";
}

std::string utcText(dispatch::WallTime time)
{
    const auto sinceEpoch = time.time_since_epoch();
    // Rounds down rather than towards zero, so the milliseconds stay between 0 and 999 before 1970
    // too: -0.25 s becomes second -1 and 750 ms, shown as 1969-12-31T23:59:59.750Z.
    const auto secs = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - secs).count();
    const std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    char text[48];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(millis));
    return text;
}

void StderrSink::write(const Record& record)
{
    // The line is built whole and passed to one write call, so no other thread's output can fall
    // between separately written parts.
    std::string line;
    line.reserve(64 + record.message.size());
    line += utcText(record.time);
    line += ' ';
    line += record.subsystem;
    line += ' ';
    line += record.category;
    line += ' ';
    line += levelName(record.level);
    line += ": ";
    line += record.message;
    line += '\n';
    // A short write to stderr has nowhere to be reported; the rest of the line is dropped.
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

std::shared_ptr<Sink> sink()
{
    return installedSink().get();
}

std::shared_ptr<Sink> installSink(std::shared_ptr<Sink> sink)
{
    return installedSink().install(std::move(sink));
}

}  // namespace platform::log
