#pragma once
// The platform's one asio event loop, on its own thread "platform.io". It watches descriptors (inotify,
// signals, later sockets) and runs the system clock's alarms; its handlers do nothing but hand work to
// dispatch queues, so no block of the extension or the agent ever runs on it.

#include <asio/io_context.hpp>

#include "platform/dispatch/clock.hpp"

namespace platform::dispatch {

// Started on first use; runs until the process ends. A handler that throws is reported on stderr and
// the loop goes on.
asio::io_context& ioContext();

// Returns true once every handler posted to the loop before the call has run; false at `deadline`.
// For a process about to end right after handing the loop work (a listener removes its socket there).
// Never called on the loop's own thread.
bool drainIoContext(Time deadline);

}  // namespace platform::dispatch
