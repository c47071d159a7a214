#pragma once
// Where log records go. One sink serves the whole process: by default a StderrSink without debug
// records; tests install a capture. A sink sees only rendered text, so private arguments never reach
// it.

#include <memory>
#include <string>

#include "platform/dispatch/clock.hpp"

namespace platform::log {

enum class Level { Default, Info, Debug, Error };

// "default", "info", "debug" or "error".
const char* levelName(Level level);

struct Record {
    std::string subsystem;
    std::string category;
    Level level = Level::Default;
    std::string message;
    dispatch::WallTime time;
};

class Sink {
public:
    virtual ~Sink() = default;
    // Whether records of `level` are wanted; loggers do not even format the others.
    virtual bool accepts(Level level) const = 0;
    // Called on the logging thread, possibly by several threads at once.
    virtual void write(const Record& record) = 0;
};

// A calendar instant as the log and the status give it: UTC to the millisecond,
// "2026-12-17T18:20:01.123Z".
std::string utcText(dispatch::WallTime time);

// One line per record on stderr, written with one call so that lines of different threads do not mix:
// UTC time with milliseconds, subsystem, category, level, message.
class StderrSink : public Sink {
public:
    explicit StderrSink(bool debug = false) : debug_(debug) {}
    bool accepts(Level level) const override { return debug_ || level != Level::Debug; }
    void write(const Record& record) override;

private:
    bool debug_;
};

// The installed sink (a StderrSink without debug until one is installed). Callable on any thread.
std::shared_ptr<Sink> sink();
// Installs `sink` (null restores the default) and returns the one installed before.
std::shared_ptr<Sink> installSink(std::shared_ptr<Sink> sink);

}  // namespace platform::log
