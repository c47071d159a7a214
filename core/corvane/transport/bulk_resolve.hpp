#pragma once
// Resolving every server of a list ahead of the first connection attempt, when address caching is on:
// the connection driver starts it and is told once the run is over, then connects using the cached
// addresses. Servers are looked up one at a time off the event loop (async_resolve.hpp); a server whose
// addresses are still fresh is skipped, and one lookup serves every server with the same host. At the
// end, servers that resolved to nothing are dropped, provided at least one resolved.
//
// Everything runs on the client's event-loop thread.

#include <cstddef>
#include <string>
#include <system_error>

#include "core/corvane/foundation/session_stats.hpp"
#include "core/corvane/transport/async_resolve.hpp"
#include "core/corvane/transport/remote_list.hpp"

namespace corvane {

class RemoteList::BulkResolve : public RC<thread_unsafe_refcount>, public AsyncResolvableTCP {
public:
    using Ptr = RCPtr<BulkResolve>;

    // Told when a run is over.
    class NotifyCallback {
    public:
        virtual ~NotifyCallback() = default;
        // Once per start, on the event loop: when the run ends, or at once when there is nothing to run.
        virtual void bulk_resolve_done() = 0;
    };

    // Resets the list's position to its first server. `io_context` must outlive this resolver.
    BulkResolve(asio::io_context& io_context, RemoteList::Ptr remote_list, SessionStats::Ptr stats);

    // Starts a run that ends with `notify_callback` (not owned; it must stay valid until told or until
    // cancel). A null callback does nothing. While a run is in progress, or when the list is empty or
    // does not cache addresses, the callback is told at once and nothing else happens.
    void start(NotifyCallback* notify_callback);

    // Ends a run without telling its callback: the pending lookup is dropped and the loop let go.
    void cancel();

    // Whether a run is in progress.
    bool is_started() const noexcept { return notify_callback_ != nullptr; }

    void resolve_done(const std::error_code& error, const results_type& results) override;

private:
    // Looks up the next server that needs it, or ends the run.
    void resolve_next();
    // A failed lookup of `item`: logged and counted; the item keeps what it had.
    void lookup_failed(const Item& item, const std::string& message);
    // Stores a successful lookup in every server of that host that needs addresses.
    void store_results(const Item& looked_up, const results_type& results);
    // Keeps only the servers with addresses; the current one keeps being current.
    void prune_unresolved();

    NotifyCallback* notify_callback_ = nullptr;  // not owned; null while idle
    RemoteList::Ptr remote_list_;
    SessionStats::Ptr stats_;
    std::size_t index_ = 0;  // next server to examine
};

}  // namespace corvane
