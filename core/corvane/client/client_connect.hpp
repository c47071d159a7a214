#pragma once
// The connection driver: runs one connect of the client from its first server lookup to the final stop.
// It makes a new ClientProto::Session for every attempt and, when a session ends, decides from the
// session's error type whether to restart (after which delay, on which server entry) or to stop for
// good, and raises the matching events. Three timers: the server poll (a server that sends nothing is
// given up for the next entry), the restart wait, and the connection time-out, which runs once from the
// first attempt across every restart until a session connects. A RELAY end hands the live transport to
// the next session.
//
// Threads: everything runs on the connection's event-loop thread except the thread_safe_* entry points,
// which may be called from any thread while the caller holds a reference to the driver. They read the
// halted flag (atomic) on the calling thread and only post their work onto the loop, where it checks the
// flag again. The reference count is the thread-safe one for the same reason.
//
// No exception leaves a handler of the loop: a failure inside one is kept (see failure()), the driver
// stops, and the client facade reports the kept failure once the loop has returned.
//
// The virtual operations are declared in this order on purpose: embedders rely on the slot order.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "core/corvane/client/notify_callback.hpp"
#include "core/corvane/client/reconnect_notify.hpp"
#include "core/corvane/client/session.hpp"
#include "core/corvane/config/client_options.hpp"
#include "core/corvane/foundation/asio_timer.hpp"
#include "core/corvane/foundation/exception.hpp"
#include "core/corvane/foundation/rc.hpp"
#include "core/corvane/transport/bulk_resolve.hpp"
#include "core/corvane/transport/transport_relay_factory.hpp"

namespace corvane
{

class ClientConnect : public ClientProto::NotifyCallback,
                      public RemoteList::BulkResolve::NotifyCallback,
                      public RC<thread_safe_refcount>
{
public:
    using Ptr = RCPtr<ClientConnect>;

    // A session ended with an error type that has no rule: the connect fails with this text.
    CRVN_SIMPLE_EXCEPTION(client_connect_unhandled_exception);  // "client_connect_unhandled_exception"

    // Nothing starts yet. `io_context` must outlive the driver.
    ClientConnect(asio::io_context& io_context, ClientOptions::Ptr client_options);
    // Runs stop() first (a driver dropped without a stop still cancels its work and raises DISCONNECTED).
    ~ClientConnect() override;
    ClientConnect(const ClientConnect&) = delete;
    ClientConnect& operator=(const ClientConnect&) = delete;

    // Loop thread. Bulk resolution (when the server list caches addresses) or the first attempt; does
    // nothing once a session exists or after stop. Throws what building the first attempt throws.
    void start();
    // Loop thread. The final stop: cancels everything outstanding, stops the session and raises
    // DISCONNECTED, once. Afterwards nothing keeps the event loop busy.
    void stop();

    // Any thread: post the matching work onto the loop (nothing once halted).
    void thread_safe_stop();
    void thread_safe_pause(const std::string& reason);
    void thread_safe_resume();
    void thread_safe_reconnect(int seconds);
    void thread_safe_post_cc_msg(std::string msg);
    void thread_safe_send_app_control_channel_msg(std::string protocol, std::string msg);

    // --- ClientProto::NotifyCallback ---
    void session_terminated() override;
    void session_connected() override;
    void auth_pending_extend(int seconds) override;
    void session_renegotiated() override;
    // --- RemoteList::BulkResolve::NotifyCallback ---
    void bulk_resolve_done() override;

    // --- What the client facade reads and sets ---
    // Any thread.
    bool is_halted() const noexcept { return halted_.load(std::memory_order_acquire); }
    // The next session end stops instead of restarting, whatever its error type (any thread).
    void set_no_restart() noexcept { no_restart_.store(true, std::memory_order_relaxed); }
    // Loop thread: the current attempt (null before the first), kept stopped after it ended.
    const ClientProto::Session::Ptr& session() const noexcept { return session_; }
    // Loop thread: the failure that ended the connect from inside a handler (an error type without a
    // rule, or an exception), null when there was none. rethrow_failure() throws it, if any.
    std::exception_ptr failure() const noexcept { return failure_; }
    void rethrow_failure() const;

    // Test hook (loop thread): adjusts each attempt's configuration before its session is made.
    void set_session_config_hook(std::function<void(ClientProto::SessionConfig&)> hook)
    {
        session_config_hook_ = std::move(hook);
    }

private:
    using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

    void new_client();
    void queue_restart(std::int64_t milliseconds);
    void pause(const std::string& reason);
    void resume();
    void reconnect(int seconds);
    void conn_timer_start(int seconds);
    void conn_timer_cancel();
    // The relay hand-over: parks the ending session's live transport for the next attempt.
    void hand_over_transport();
    // The restart notice to the tun factory, once per attempt.
    void restart_notice();
    // The current server entry is resolved afresh (unless the list caches addresses).
    void refresh_current_entry();
    void add_event(ClientEvent::Base::Ptr event);
    void add_event(ClientEvent::Base* event);  // takes the new event over
    void count(Error::Type type);

    // Timer and posted-handler bodies.
    void restart_wait_done(std::uint32_t gen, const std::error_code& error);
    void server_poll_done(std::uint32_t gen, const std::error_code& error);
    void conn_timer_done(std::uint32_t gen, const std::error_code& error);
    // Runs `f`; an exception is kept as the connect's failure (the first one wins) and the driver stops.
    template <typename F>
    void guarded(F&& f) noexcept;
    // Posts `f` (run guarded, with a counted reference) onto the loop unless halted.
    template <typename F>
    void post_guarded(F&& f);

    std::uint32_t generation_ = 0;
    std::atomic<bool> halted_{false};
    bool paused_ = false;
    bool restart_notice_sent_ = false;
    std::atomic<bool> no_restart_{false};
    int connect_timeout_;
    asio::io_context& io_context_;
    ClientOptions::Ptr client_options_;
    ClientProto::Session::Ptr session_;
    TransportRelayFactory::Ptr relay_factory_;
    AsioTimer server_poll_timer_;
    AsioTimer restart_timer_;
    AsioTimer conn_timer_;
    bool conn_timer_pending_ = false;
    std::uint32_t conn_timer_gen_ = 0;  // the wait whose expiry counts
    std::optional<WorkGuard> loop_work_guard_;
    RemoteList::BulkResolve::Ptr bulk_resolver_;

    std::exception_ptr failure_;
    std::function<void(ClientProto::SessionConfig&)> session_config_hook_;
};

}  // namespace corvane
