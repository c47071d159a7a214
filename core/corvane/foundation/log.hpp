#pragma once
// The core's logging hooks. Every core message is one newline-terminated line handed to the receiver of
// the thread that produced it (Log::global_log); a thread without a receiver logs nothing, and no lock
// is taken on the way. Classes with adjustable verbosity carry a static Logger (through LoggingMixin)
// whose level gates their messages before anything is formatted, so disabled logging costs one
// thread-local read or one integer comparison.

#include <atomic>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "core/corvane/foundation/log_receiver.hpp"

namespace corvane::Log {

// This thread's receiver (not owned); null drops the thread's lines. The client facade points it at
// itself on the thread that runs a connection and clears it when the connection returns.
inline thread_local ClientAPI::LogReceiver* global_log = nullptr;

// Appends one newline to text and hands the line to this thread's receiver; nothing without one. An
// exception from the receiver is dropped: logging never ends the caller's work.
void write_line(std::string_view text) noexcept;

}  // namespace corvane::Log

namespace corvane::logging {

// Verbosity and prefix of one class's messages. The level may be read on any thread (a relaxed
// atomic); the prefix is set during setup, before other threads log through the logger.
class Logger {
public:
    constexpr explicit Logger(int level) noexcept : level_(level) {}

    int level() const noexcept { return level_.load(std::memory_order_relaxed); }
    // Stored as given: the declared maximum documents the owner's levels but does not clamp.
    void set_level(int level) noexcept { level_.store(level, std::memory_order_relaxed); }

    const std::string& prefix() const noexcept { return prefix_; }
    void set_prefix(std::string prefix) { prefix_ = std::move(prefix); }

    // True when a message of this verbosity would reach a receiver (level 0 silences every message);
    // test it before building a message.
    bool log_enabled(int verbosity = 1) const noexcept
    {
        const int l = level();
        return Log::global_log != nullptr && l > 0 && l >= verbosity;
    }

    // Hands prefix + text + newline to this thread's receiver when the level is above 0. An exception
    // from the receiver is dropped: logging never ends the caller's work.
    void log(std::string_view text) const noexcept;

private:
    std::atomic<int> level_;
    std::string prefix_;
};

// Gives its owner a class-wide logger `log_` that starts at DEFAULT_LEVEL with an empty prefix.
// MAX_LEVEL is the highest level the owner's messages use.
template <int DEFAULT_LEVEL, int MAX_LEVEL, typename Owner>
class LoggingMixin {
public:
    static constexpr int default_log_level = DEFAULT_LEVEL;
    static constexpr int max_log_level = MAX_LEVEL;

    // Constant-initialised where the compiler can (the constructor is constexpr), so it is ready before
    // any dynamic initialiser logs; not marked constinit because clang 14 cannot evaluate the
    // std::string member at compile time.
    static inline Logger log_{DEFAULT_LEVEL};
};

}  // namespace corvane::logging

// Streams `args` (operator<< chain) into one line for this thread's receiver. The arguments are neither
// evaluated nor formatted when the thread has no receiver.
#define CRVN_LOG(args)                                        \
    do {                                                      \
        if (::corvane::Log::global_log != nullptr) {          \
            std::ostringstream crvn_log_os_;                  \
            crvn_log_os_ << args;                             \
            ::corvane::Log::write_line(crvn_log_os_.str());   \
        }                                                     \
    } while (0)

// Streams `args` into one line through `logger` when its level is at least `verbosity` and the thread
// has a receiver; otherwise the arguments are neither evaluated nor formatted.
#define CRVN_LOG_AT(logger, verbosity, args)                  \
    do {                                                      \
        if ((logger).log_enabled(verbosity)) {                \
            std::ostringstream crvn_log_os_;                  \
            crvn_log_os_ << args;                             \
            (logger).log(crvn_log_os_.str());                 \
        }                                                     \
    } while (0)
