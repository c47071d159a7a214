#pragma once
// The two log outlets of the extension's tunnel glue. `logCore` carries the configuration the client
// applies (addresses, routes, DNS, MTU, the tun-persist line, the captured options) as newline-ended
// text, the same stream as the core's own log lines; `logTunnel` writes one entry of the "ne.tunnel"
// category per tun-client and builder call, at the default level or at debug level. The process plugs
// its sinks in at start-up (the unified log, the core-log buffer forwarded to the agent); until then, and
// after a sink is cleared, entries are dropped.
//
// Every text is shown as displayText (display_text.hpp) shows it, line feeds kept: whatever of the
// server's text a line carries, its control and format characters reach the log escaped, and no record
// runs past kLogRecordLimit.
//
// Callable from any thread. A sink runs without any lock held and may be called by several threads at
// once; what it throws is dropped, so logging never fails towards its caller.

#include <chrono>
#include <cstddef>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>

enum class TunnelLogLevel { Default, Debug };

using CoreLogSink = std::function<void(std::string_view text)>;
using TunnelLogSink = std::function<void(TunnelLogLevel level, std::string_view text)>;

// Installs the sink of logCore; null drops the text.
void setCoreLogSink(CoreLogSink sink);
// Installs the sink of the "ne.tunnel" entries; debug entries are formatted and passed on only while
// `debugEnabled` holds.
void setTunnelLogSink(TunnelLogSink sink, bool debugEnabled);
// Whether debug entries of "ne.tunnel" are wanted; test it before formatting one.
bool tunnelDebugEnabled() noexcept;

// Hands `text` (one or more lines, each ending in a line feed) to the core-log sink.
void logCore(std::string_view text);
// One "ne.tunnel" entry; a debug entry is dropped unless debug is enabled.
void logTunnel(TunnelLogLevel level, std::string_view text);

// How much of a dump of the pushed options the log keeps (a dump may run to the push's whole budget, at
// every update): bytes and lines (each line of the log carries its own stamp); and the most any one
// record keeps.
inline constexpr std::size_t kOptionsLogLimit = 2048;
inline constexpr std::size_t kOptionsLogLines = 24;
inline constexpr std::size_t kLogRecordLimit = 4096;

// Settings updates (a server's PUSH_UPDATE) may come a hundred times a second, and each would log its
// options, its configuration and its settings again. One is logged whole when it comes at least this
// long after the last one logged whole; those in between are only counted, and the next one logged says
// how many there were (platform::log::BurstSummary). So updates add a few records per interval to the
// log, whatever their rate, and an update after a quiet time is logged whole.
inline constexpr auto kUpdateLogInterval = std::chrono::seconds(15);

// A bound on what one piece of work adds to the core log, whatever the server sent it: while a budget
// lives, the core-log and default "ne.tunnel" entries its thread writes keep at most `bytes` in all, as
// written (escaped); the entries past that are counted, not written, and its end says in one line how
// many there were ("<what>: 4990 more log lines (312 KB) not logged"), unless `what` is empty (a
// budget of 0 bytes then silences its scope). One configuration of the tunnel (the builder's calls,
// the core's complaints about the pushed options it reads) runs inside one. Budgets nest: an entry is
// written only where each of them takes it. Lives on one thread, in one scope.
class LogBudget {
public:
    LogBudget(std::string what, std::size_t bytes);
    ~LogBudget();
    LogBudget(const LogBudget&) = delete;
    LogBudget& operator=(const LogBudget&) = delete;

    // Whether an entry of `size` bytes fits here and in the budgets around this one (and then counts
    // it); false counts it as not written.
    bool take(std::size_t size) noexcept;

private:
    const std::string what_;
    const std::size_t bytes_;
    LogBudget* const outer_;
    std::size_t used_ = 0;
    std::size_t droppedEntries_ = 0;
    std::size_t droppedBytes_ = 0;
};

// Streams `args` (an operator<< chain) into one debug entry of "ne.tunnel"; the arguments are neither
// evaluated nor formatted while debug is off.
#define CRVN_TUNNEL_DEBUG(args)                                       \
    do {                                                              \
        if (tunnelDebugEnabled()) {                                   \
            std::ostringstream crvn_tunnel_os_;                       \
            crvn_tunnel_os_ << args;                                  \
            logTunnel(TunnelLogLevel::Debug, crvn_tunnel_os_.str()); \
        }                                                             \
    } while (0)
