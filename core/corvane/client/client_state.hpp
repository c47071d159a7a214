#pragma once
// The private state of a CorvaneClient: what evaluation and credential submission stored for connect,
// the event loop and connection driver of the running connect, the adapters that carry the core's
// callbacks to the facade, and the stop machinery. Only the facade and its subclasses' hooks use it.

#include <asio/io_context.hpp>
#include <atomic>
#include <memory>
#include <mutex>

#include "core/corvane/client/client_adapters.hpp"
#include "core/corvane/client/client_api_records.hpp"
#include "core/corvane/client/my_session_stats.hpp"
#include "core/corvane/config/client_creds.hpp"
#include "core/corvane/config/client_options.hpp"
#include "core/corvane/foundation/asio_stop_scope.hpp"
#include "core/corvane/foundation/option_list.hpp"
#include "core/corvane/foundation/stop.hpp"
#include "core/corvane/init_process.hpp"
#include "core/corvane/protocol/compress_context.hpp"
#include "core/corvane/protocol/peer_info.hpp"
#include "core/corvane/transport/http_proxy_options.hpp"

namespace corvane {
class ClientConnect;
}

namespace corvane::ClientAPI::Private {

class ClientState {
public:
    ClientState();
    ~ClientState();
    ClientState(const ClientState&) = delete;
    ClientState& operator=(const ClientState&) = delete;

    // Binds the state to `client` for its one connect: the event loop (`io_context`, or an own one with
    // concurrency hint 1), the external stop (may be null), fresh statistics and events, the adapters'
    // parent. Throws Exception on a second call.
    void attach(CorvaneClient* client, asio::io_context* io_context, Stop* external_stop);

    asio::io_context& io_context() noexcept { return *io_context_; }

    // The current credentials (may be null). Any thread.
    ClientCreds::Ptr creds() const
    {
        const std::lock_guard lock(creds_mutex_);
        return creds_;
    }
    void set_creds(ClientCreds::Ptr creds)
    {
        const std::lock_guard lock(creds_mutex_);
        creds_ = std::move(creds);
    }
    // The driver, once connect has made one (a counted reference: the caller may use it without a
    // lock, and the driver may call back into the facade meanwhile). Any thread.
    RCPtr<ClientConnect> driver() const;

    // Filled by evaluation on the client.
    OptionList options;
    EvalResult eval;
    ClientOptions::Settings saved;
    ProtoContextCompressionOptions::Ptr compression;
    PeerInfo::Set::Ptr peer_info;
    HTTPProxyTransport::Options::Ptr http_proxy;

    // Made by attach.
    MySocketProtect socket_protect;
    MyReconnectNotify reconnect_notify;
    MyRemoteOverride remote_override;
    MySessionStats::Ptr stats;
    MyClientEvents::Ptr events;

    // Made by connect's setup.
    std::unique_ptr<MyClockTick> clock_tick;
    Stop async_stop;
    Stop* external_stop = nullptr;
    std::unique_ptr<AsioStopScope> stop_scope;
    std::unique_ptr<AsioStopScope> external_stop_scope;
    // Set at the end of setup, after the driver; entry points check it first (acquire).
    std::atomic<bool> connect_started{false};
    bool attached = false;

    // Replaces the driver (the previous one is released). Connect thread.
    void set_driver(RCPtr<ClientConnect> driver);

private:
    mutable std::mutex creds_mutex_;
    ClientCreds::Ptr creds_;
    mutable std::mutex driver_mutex_;
    RCPtr<ClientConnect> connect_;
    std::unique_ptr<asio::io_context> owned_io_context_;
    asio::io_context* io_context_ = nullptr;
    InitProcess::Init init_;
};

}  // namespace corvane::ClientAPI::Private
