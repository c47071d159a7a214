#pragma once
// What the kernel says of the listener on a Unix stream socket, asked without waiting on it: whether
// anything listens, whether its queue of connections not yet accepted is full, and which process
// holds it and whether that process is stopped. crvn-hostctl asks it to say why host control did not
// answer and what to do: a tunnelext stopped (SIGSTOP, a debugger), one that accepts no connection any
// more, or another program that holds the socket.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace hostctl {

// A process that holds a socket.
struct SocketHolder {
    pid_t pid = 0;
    // Its command name (/proc/PID/comm), empty when unread.
    std::string command;
    // Its state letter in /proc/PID/stat ('T' stopped, 't' stopped by a tracer), 0 when unread.
    char state = 0;
};

struct ListenerProbe {
    enum class State {
        noSocket,  // nothing at the path
        refused,   // a socket nobody listens on (its listener was killed), or one gone since the look
        queueFull, // a listener whose queue of unaccepted connections is full: a connect would wait
        listening, // a listener that took the probe's connection into its queue
        unknown,   // the probe itself failed
    };
    State state = State::unknown;
    // Who holds the listener: the process that listens (from the probe's connection: the kernel keeps
    // the listener's credentials) or, when the queue is full, the processes whose descriptors hold the
    // listening socket at the path; empty when unknown.
    std::vector<SocketHolder> holders;
};

// Probes the socket at `path` with a connect that never blocks; the probe's connection, when the
// listener queued it, is closed at once.
ListenerProbe probeListener(const std::filesystem::path& path);

// The line that says a listener did not answer in `seconds`, from `probe`: whom it blames (tunnelext, or
// host control where another program holds the socket), why where the kernel says so (its queue full,
// its process stopped), and what to do (kill -CONT a stopped one, end a program that is not tunnelext).
std::string noAnswerLine(const ListenerProbe& probe, const std::filesystem::path& path, double seconds);

}  // namespace hostctl
