#pragma once
// The platform's one asio event loop, on its own thread "platform.io". It watches descriptors (inotify,
// signals, later sockets) and runs the system clock's alarms; its handlers do nothing but hand work to
// dispatch queues, so no block of the extension or the agent ever runs on it.

#include <asio/io_context.hpp>

namespace platform::dispatch {

// Started on first use; runs until the process ends. A handler that throws is reported on stderr and
// the loop goes on.
asio::io_context& ioContext();

}  // namespace platform::dispatch
