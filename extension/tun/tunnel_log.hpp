#pragma once
// The two log outlets of the extension's tunnel glue. `logCore` carries the configuration the client
// applies (addresses, routes, DNS, MTU, the tun-persist line, the captured options) as newline-ended
// text, the same stream as the core's own log lines; `logTunnel` writes one entry of the "ne.tunnel"
// category per tun-client and builder call, at the default level or at debug level. The process plugs
// its sinks in at start-up (the unified log, the core-log buffer forwarded to the agent); until then, and
// after a sink is cleared, entries are dropped.
//
// Callable from any thread. A sink runs without any lock held and may be called by several threads at
// once; what it throws is dropped, so logging never fails towards its caller.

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

// How much of a text the server chose the log keeps: of an event's text (INFO messages run to 64 KiB,
// and a server may send them without pause) and of a dump of the pushed options (which may run to the
// push's whole budget, at every update).
inline constexpr std::size_t kEventTextLogLimit = 1024;
inline constexpr std::size_t kOptionsLogLimit = 4096;

// `text` for the log: whole when it has at most `limit` bytes; otherwise its first `limit` bytes (less
// a UTF-8 sequence the cut would split) followed by "... [N bytes]" with its whole length, and by a
// line feed when `text` ended with one.
std::string logExcerpt(std::string_view text, std::size_t limit);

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
