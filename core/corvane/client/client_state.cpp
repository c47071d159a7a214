#include "core/corvane/client/client_state.hpp"

#include "core/corvane/client/client_connect.hpp"
#include "core/corvane/client/corvane_client.hpp"
#include "core/corvane/foundation/exception.hpp"

namespace corvane::ClientAPI::Private {

ClientState::ClientState() : compression(new ProtoContextCompressionOptions()) {}

// The stop scopes go first (their functions post onto the loop), then every parent pointer, so that a
// handler still running while the loop is destroyed reaches no facade; the clock tick's timer and the
// driver go before the loop they belong to.
ClientState::~ClientState()
{
    stop_scope.reset();
    external_stop_scope.reset();
    socket_protect.set_parent(nullptr);
    remote_override.set_parent(nullptr);
    reconnect_notify.set_parent(nullptr);
    if (clock_tick)
        clock_tick->set_parent(nullptr);
    if (stats)
        stats->set_parent(nullptr);
    if (events)
        events->set_parent(nullptr);
    clock_tick.reset();
    set_driver({});
    owned_io_context_.reset();
}

void ClientState::attach(CorvaneClient* client, asio::io_context* io_context, Stop* external_stop_arg)
{
    if (attached)
        throw Exception("ClientState::attach() can only be called once per ClientState instantiation");
    attached = true;

    external_stop = external_stop_arg;
    if (io_context) {
        io_context_ = io_context;
    } else {
        owned_io_context_ = std::make_unique<asio::io_context>(1);
        io_context_ = owned_io_context_.get();
    }

    stats.reset(new MySessionStats(client));
    events.reset(new MyClientEvents());
    events->set_parent(client);

    socket_protect.set_parent(client);
    reconnect_notify.set_parent(client);
    remote_override.set_parent(client);
}

RCPtr<ClientConnect> ClientState::driver() const
{
    const std::lock_guard lock(driver_mutex_);
    return connect_;
}

void ClientState::set_driver(RCPtr<ClientConnect> driver)
{
    RCPtr<ClientConnect> previous;
    {
        const std::lock_guard lock(driver_mutex_);
        previous = std::move(connect_);
        connect_ = std::move(driver);
    }
    // The previous driver is released outside the lock: its destruction may take a while.
}

}  // namespace corvane::ClientAPI::Private
