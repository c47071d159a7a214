#pragma once
// Log handles by subsystem and category, the way the extension and the agent log: one handle per
// (subsystem, category), four levels, printf-style formats with privacy annotations (format.hpp).
// Records go to the process's sink (sink.hpp) stamped with the installed clock's calendar time; a
// level the sink does not accept costs no formatting.
//
// Every record is written as displayText shows text (display_text.hpp): whatever its arguments carry
// (a server's pushed domains, a proxy's name, text of another process), its control and format
// characters reach the sink escaped, a line feed among them, so that a record is one line that no
// argument can forge another beside; and no record runs past kRecordLimit bytes.

#include <string>
#include <string_view>

#include "platform/log/format.hpp"
#include "platform/log/sink.hpp"

namespace platform::log {

// The most one record keeps; the rest is cut, its length said ("... [N bytes]").
inline constexpr std::size_t kRecordLimit = 8192;

class Logger {
public:
    // The handle for (subsystem, category), created on first use and kept for the process's life.
    // Callable on any thread.
    static const Logger& get(std::string_view subsystem, std::string_view category);

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    template <typename... A>
    void log(std::string_view format, const A&... args) const
    {
        emit(Level::Default, format, {Arg(args)...});
    }
    template <typename... A>
    void info(std::string_view format, const A&... args) const
    {
        emit(Level::Info, format, {Arg(args)...});
    }
    template <typename... A>
    void debug(std::string_view format, const A&... args) const
    {
        emit(Level::Debug, format, {Arg(args)...});
    }
    template <typename... A>
    void error(std::string_view format, const A&... args) const
    {
        emit(Level::Error, format, {Arg(args)...});
    }

    void emit(Level level, std::string_view format, std::initializer_list<Arg> args) const;

    Logger(std::string subsystem, std::string category)
        : subsystem_(std::move(subsystem)), category_(std::move(category))
    {
    }

private:
    const std::string subsystem_;
    const std::string category_;
};

}  // namespace platform::log
