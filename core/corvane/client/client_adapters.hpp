#pragma once
// The small objects through which the core's callbacks reach the client facade: socket protection, the
// remote override, the event queue and the clock tick. Each holds a plain pointer to the facade
// (`parent`), set when connect attaches the client state and cleared first at teardown, so that a
// handler still running while the event loop goes away reaches no facade; without a parent every
// operation does nothing and gives the neutral answer.

#include <asio/io_context.hpp>
#include <atomic>
#include <mutex>
#include <system_error>

#include "core/corvane/client/reconnect_notify.hpp"
#include "core/corvane/foundation/asio_timer.hpp"
#include "core/corvane/foundation/client_event.hpp"
#include "core/corvane/foundation/rc.hpp"
#include "core/corvane/foundation/time.hpp"
#include "core/corvane/transport/remote_list.hpp"
#include "core/corvane/transport/socket_protect.hpp"

namespace corvane::ClientAPI {

class CorvaneClient;

// Asks slot 25 whether a transport socket may connect.
class MySocketProtect : public BaseSocketProtect {
public:
    void set_parent(CorvaneClient* parent) noexcept { parent_ = parent; }
    // No parent: true.
    bool socket_protect(int socket, const IP::Addr& endpoint) override;

private:
    CorvaneClient* parent_ = nullptr;
};

// Asks slot 26 what a connection time-out does.
class MyReconnectNotify : public ReconnectNotify {
public:
    void set_parent(CorvaneClient* parent) noexcept { parent_ = parent; }
    // No parent: false (stop).
    bool pause_on_connection_timeout() override;

private:
    CorvaneClient* parent_ = nullptr;
};

// Asks slots 32 and 33 for the next server (installed only when the application wants it).
class MyRemoteOverride : public RemoteList::RemoteOverride {
public:
    void set_parent(CorvaneClient* parent) noexcept { parent_ = parent; }
    // No parent: none. Otherwise the application's answer as a server entry that never needs resolving
    // again; throws Exception "remote override exception: <error>" for a refusal, host_port_error for a
    // bad host or port and option_error for a bad protocol.
    RemoteList::Item::Ptr get() override;

private:
    CorvaneClient* parent_ = nullptr;
};

// Hands each core event to the application on the raising thread, and keeps the last CONNECTED event for
// connection_info(), which other threads read.
class MyClientEvents : public ClientEvent::Queue {
public:
    using Ptr = RCPtr<MyClientEvents>;

    void set_parent(CorvaneClient* parent) noexcept { parent_.store(parent, std::memory_order_release); }
    // CUSTOM_CONTROL goes to slot 28 only; everything else to slot 27, after a DISCONNECTED has
    // cancelled the clock tick and a CONNECTED has been kept.
    void add_event(ClientEvent::Base::Ptr event) override;
    // The kept CONNECTED event, or null. Any thread.
    RCPtr<ClientEvent::Connected> last_connected() const;

private:
    std::atomic<CorvaneClient*> parent_{nullptr};
    mutable std::mutex connected_mutex_;
    RCPtr<ClientEvent::Connected> last_connected_;
};

// The periodic clock tick: slot 34 every `period`, on the event loop, until cancelled or it fails.
class MyClockTick {
public:
    MyClockTick(asio::io_context& io_context, CorvaneClient* parent, Time period)
        : timer_(io_context), parent_(parent), period_(period)
    {
    }

    void set_parent(CorvaneClient* parent) noexcept { parent_ = parent; }
    // Arms the timer one period from now. Event-loop thread.
    void schedule();
    // Cancels a pending wait. Event-loop thread.
    void cancel();

private:
    void expired(const std::error_code& error);

    AsioTimer timer_;
    CorvaneClient* parent_;
    Time period_;
    bool pending_ = false;
};

}  // namespace corvane::ClientAPI
