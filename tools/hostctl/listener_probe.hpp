#pragma once
// What the kernel says of the listener on a Unix stream socket, asked without waiting on it: whether
// anything listens, whether its queue of connections not yet accepted is full, and which process
// listens and whether that process is stopped. crvn-hostctl asks it to say why host control did not
// answer: a tunnelext stopped (SIGSTOP, a debugger) or one that accepts no connection any more.

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace hostctl {

struct ListenerProbe {
    enum class State {
        noSocket,  // nothing at the path
        refused,   // a socket nobody listens on (its listener was killed), or one gone since the look
        queueFull, // a listener whose queue of unaccepted connections is full: a connect would wait
        listening, // a listener that took the probe's connection into its queue
        unknown,   // the probe itself failed
    };
    State state = State::unknown;
    // The process that listens (from the probe's connection: the kernel keeps the listener's
    // credentials), 0 when unknown.
    pid_t pid = 0;
    // Its state letter in /proc/PID/stat ('T' stopped, 't' stopped by a tracer), 0 when unread.
    char processState = 0;
};

// Probes the socket at `path` with a connect that never blocks; the probe's connection, when the
// listener queued it, is closed at once.
ListenerProbe probeListener(const std::filesystem::path& path);

// What `probe` tells of a listener that does not answer, as words after "tunnelext did not answer in N s":
// its queue full or its process stopped; empty when the kernel says neither.
std::string whyNoAnswer(const ListenerProbe& probe, const std::filesystem::path& path);

}  // namespace hostctl
