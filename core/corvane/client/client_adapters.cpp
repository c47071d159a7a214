/*
 * Carries the core's callbacks to the client facade and turns the application's answers back into
 * core types. An event is rendered into a plain record before it is delivered, except a control
 * message, which takes its own path. The clock tick arms one wait at a time and re-arms only after
 * a delivery, so it ends by itself once the parent is gone.
 */
#include "core/corvane/client/client_adapters.hpp"

#include <exception>

#include "core/corvane/client/client_api_records.hpp"
#include "core/corvane/client/corvane_client.hpp"
#include "core/corvane/foundation/exception.hpp"
#include "core/corvane/foundation/host_port.hpp"
#include "core/corvane/foundation/ip_addr.hpp"
#include "core/corvane/protocol/protocol.hpp"

namespace corvane::ClientAPI {

bool MySocketProtect::socket_protect(int socket, const IP::Addr& endpoint)
{
    if (!parent_)
        return true;
    return parent_->socket_protect(socket, endpoint.to_string(), endpoint.version() == IP::Addr::V6);
}

bool MyReconnectNotify::pause_on_connection_timeout()
{
    return parent_ ? parent_->pause_instead_of_timeout() : false;
}

RemoteList::Item::Ptr MyRemoteOverride::get()
{
    if (!parent_)
        return {};
    RemoteOverrideInfo info;
    try {
        // A callback that throws and one that fills in info.error end the same way: the text lands
        // in error, and the check below throws it.
        parent_->override_remote(info);
    } catch (const std::exception& e) {
        info.error = e.what();
    }
    RemoteList::Item::Ptr item(new RemoteList::Item());  // never decays: no lookup replaces it
    if (!info.error.empty())
        throw Exception("remote override exception: " + info.error);
    if (!info.ip.empty())
        item->set_ip_addr(IP::Addr::from_string(info.ip, "remote-override"));
    // With only ip given, its text doubles as the host, so both forms pass the same host check.
    item->server_host = info.host.empty() ? info.ip : info.host;
    HostPort::validate_host(item->server_host, "remote-override");
    HostPort::validate_port(info.port, "remote-override");
    item->server_port = info.port;
    item->transport_protocol = Protocol::parse_with_title(info.proto, Protocol::CLIENT_SUFFIX, "remote-override");
    return item;
}

void MyClientEvents::add_event(ClientEvent::Base::Ptr event)
{
    CorvaneClient* parent = parent_.load(std::memory_order_acquire);
    if (!parent || !event)
        return;
    if (event->id() == ClientEvent::CUSTOM_CONTROL) {
        const auto& msg = static_cast<const ClientEvent::AppCustomControlMessage&>(*event);
        parent->on_app_control_message(AppControlMessage{msg.protocol, msg.message});
        return;
    }
    Event ev;
    ev.name = event->name();
    ev.info = event->render();
    ev.error = event->is_error();
    ev.fatal = event->is_fatal();
    if (event->id() == ClientEvent::DISCONNECTED) {
        parent->cancel_clock_tick_here();
    } else if (event->id() == ClientEvent::CONNECTED) {
        const std::lock_guard lock(connected_mutex_);
        // The event is kept, and the lock released, before on_event() runs, so a handler that asks
        // for the connection facts at once gets this event and does not deadlock.
        last_connected_.reset(dynamic_cast<ClientEvent::Connected*>(event.get()));
    }
    parent->on_event(ev);
}

RCPtr<ClientEvent::Connected> MyClientEvents::last_connected() const
{
    const std::lock_guard lock(connected_mutex_);
    return last_connected_;
}

void MyClockTick::schedule()
{
    pending_ = true;
    timer_.expires_after(period_);
    // The handler holds a bare this, so the object has to outlive the wait.
    timer_.async_wait([this](const std::error_code& error) { expired(error); });
}

void MyClockTick::cancel()
{
    pending_ = false;
    timer_.cancel();
}

void MyClockTick::expired(const std::error_code& error)
{
    // pending_ catches a cancel that came after the timer expired, when the queued handler still
    // sees no error.
    if (error || !pending_)
        return;
    pending_ = false;
    if (!parent_)
        return;
    try {
        parent_->on_clock_tick();
    } catch (...) {
        // A failing tick callback is the application's; the ticking goes on.
    }
    schedule();
}

}  // namespace corvane::ClientAPI
