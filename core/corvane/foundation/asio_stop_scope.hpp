#pragma once
// A stop scope for work that lives on an event loop: when the Stop runs, the scope's function is posted
// onto the loop rather than run on the stopping thread, so that the loop's objects are only ever touched
// by the loop's own thread.

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <functional>
#include <utility>

#include "core/corvane/foundation/stop.hpp"

namespace corvane {

class AsioStopScope : public Stop::Scope {
public:
    // Registers with `stop` (null: never runs); `method` runs later on `io_context`'s thread. The loop
    // must outlive the scope. Throws corvane_stop_limit as Stop::Scope does.
    AsioStopScope(asio::io_context& io_context, Stop* stop, std::function<void()> method)
        : Stop::Scope(stop, post_method(io_context, std::move(method)))
    {
    }

private:
    static std::function<void()> post_method(asio::io_context& io_context, std::function<void()> method)
    {
        return [&io_context, method = std::move(method)]() { asio::post(io_context, method); };
    }
};

}  // namespace corvane
