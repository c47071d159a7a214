/*
 * Runs a client as a series of connection attempts on one event loop. new_client() replaces the
 * session and arms the timers; when a session ends, session_terminated() turns its error into an
 * event, a count and either a stop or a timed restart, which leads back to new_client(). Each
 * attempt has a generation number, and timer handlers that carry an older one do nothing. stop()
 * is final, while pause() ends the session but leaves the client able to resume. State is changed
 * on the loop, so calls from other threads are posted to it.
 */
#include "core/corvane/client/client_connect.hpp"

#include <asio/post.hpp>

#include <optional>
#include <type_traits>
#include <utility>

#include "core/corvane/foundation/log.hpp"
#include "core/corvane/transport/attempt_texts.hpp"

namespace corvane
{

namespace
{

// Server entries cannot restart quicker than this after a plain end.
constexpr std::int64_t default_restart_ms = 2000;
// Transport, tun and server-requested restarts.
constexpr std::int64_t error_restart_ms = 5000;

// What a session end leads to.
struct EndRule {
    ClientEvent::Base::Ptr event;  // null: none
    Error::Type counted = Error::SUCCESS;
    std::int64_t restart_ms = -1;  // -1: stop
    bool relay = false;            // hand the live transport over first
};

// Builds a rule that ends the client. The text reaches the event only if its type derives from
// ReasonBase; for other types it is dropped.
template <typename Event>
EndRule stop_with(Error::Type counted, const std::string& text)
{
    // The branch has to be chosen at compile time, because an event type without a reason need not
    // have a constructor that takes a string.
    if constexpr (std::is_base_of_v<ClientEvent::ReasonBase, Event>)
        return {ClientEvent::Base::Ptr(new Event(text)), counted, -1, false};
    else
        return {ClientEvent::Base::Ptr(new Event()), counted, -1, false};
}

// Builds a rule that tries again after 5000 ms. The event type must be constructible from the
// text.
template <typename Event>
EndRule restart_with(const std::string& text)
{
    return {ClientEvent::Base::Ptr(new Event(text)), Error::TUN_ERROR, error_restart_ms, false};
}

// The rule for an end with an error type other than SUCCESS, AUTH_FAILED and SESSION_EXPIRED; none for
// a type without a rule.
std::optional<EndRule> end_rule(Error::Type type, const std::string& text)
{
    using namespace ClientEvent;
    switch (type) {
        case Error::COMPRESS_ERROR:
            return stop_with<CompressError>(type, text);
        // Both types give the application the same event, but the counter still tells them apart
        // because the type is passed on.
        case Error::TUN_SETUP_FAILED:
        case Error::TUN_REGISTER_RINGS_ERROR:
            return stop_with<TunSetupFailed>(type, text);
        case Error::TUN_IFACE_CREATE:
            return stop_with<TunIfaceCreate>(type, text);
        case Error::TUN_IFACE_DISABLED:
            return restart_with<TunIfaceDisabled>(text);
        case Error::TUN_ERROR:
            return restart_with<TunError>(text);
        case Error::TRANSPORT_ERROR:
            return restart_with<TransportError>(text);
        case Error::SSL_CA_MD_TOO_WEAK:
            return stop_with<SSLCAMDTooWeak>(type, text);
        case Error::SSL_CA_KEY_TOO_SMALL:
            return stop_with<SSLCAKeyTooSmall>(type, text);
        case Error::INACTIVE_TIMEOUT:
            return stop_with<InactiveTimeout>(type, text);
        case Error::TLS_VERSION_MIN:
            return stop_with<TLSVersionMinFail>(type, text);
        case Error::CERT_VERIFY_FAIL:
            return stop_with<CertVerifyFail>(type, text);
        case Error::TLS_SIGALG_DISALLOWED_OR_UNSUPPORTED:
            return stop_with<TLSSigAlgDisallowedOrUnsupported>(type, text);
        case Error::TLS_ALERT_PROTOCOL_VERSION:
            return stop_with<TLSAlertProtocolVersion>(type, text);
        case Error::TLS_ALERT_UNKNOWN_CA:
            return stop_with<TLSAlertProtocolUnknownCA>(type, text);
        case Error::TLS_ALERT_HANDSHAKE_FAILURE:
            return stop_with<TLSAlertHandshakeFailure>(type, text);
        case Error::TLS_ALERT_CERTIFICATE_EXPIRED:
            return stop_with<TLSAlertCertificateExpire>(type, text);
        case Error::TLS_ALERT_CERTIFICATE_REVOKED:
            return stop_with<TLSAlertCertificateRevoked>(type, text);
        case Error::TLS_ALERT_BAD_CERTIFICATE:
            return stop_with<TLSAlertBadCertificate>(type, text);
        case Error::TLS_ALERT_UNSUPPORTED_CERTIFICATE:
            return stop_with<TLSAlertUnsupportedCertificate>(type, text);
        case Error::TLS_ALERT_MISC:
            return stop_with<TLSAlertMisc>(type, text);
        case Error::CLIENT_HALT:
            return stop_with<ClientHalt>(type, text);
        case Error::CLIENT_RESTART:
            return restart_with<ClientRestart>(text);
        case Error::TUN_HALT:
            return stop_with<TunHalt>(type, text);
        case Error::RELAY:
            // A delay of 0 is still a restart, since only a negative value stops. The relay flag
            // makes session_terminated() save the live transport first.
            return EndRule{ClientEvent::Base::Ptr(new Relay()), Error::TUN_ERROR, 0, true};
        case Error::RELAY_ERROR:
            return stop_with<RelayError>(type, text);
        case Error::PROXY_ERROR:
            return stop_with<ProxyError>(type, text);
        case Error::PROXY_NEED_CREDS:
            return stop_with<ProxyNeedCreds>(type, text);
        case Error::NTLM_MISSING_CRYPTO:
            return stop_with<NtlmMissingCryptoError>(type, text);
        case Error::NEED_CREDS:
            return stop_with<NeedCreds>(type, text);
        default:
            return std::nullopt;
    }
}

// Whether an AUTH_FAILED reason is a dynamic challenge (the exact, case-sensitive prefix).
bool is_dynamic_challenge(const std::string& reason)
{
    // For example, "CRV1:abc" matches, while "crv1:abc" and the four-character "CRV1" do not.
    return reason.size() >= 5 && reason.compare(0, 5, "CRV1:") == 0;
}

}  // namespace

// Members are initialised in the order the class declares them, not in the order of this list, so
// connect_timeout_ has to be declared before client_options_, which moves the pointer away.
ClientConnect::ClientConnect(asio::io_context& io_context, ClientOptions::Ptr client_options)
    : connect_timeout_(client_options->settings().clientconf.connect_timeout),
      io_context_(io_context),
      client_options_(std::move(client_options)),
      server_poll_timer_(io_context),
      restart_timer_(io_context),
      conn_timer_(io_context)
{
}

// stop() does nothing if it has already run. An exception that left a destructor would end the
// process, so it is swallowed.
ClientConnect::~ClientConnect()
{
    try {
        stop();
    } catch (...) {
    }
}

// Hands the failure kept by guarded() to the caller. It is not cleared, so a second call throws it
// again.
void ClientConnect::rethrow_failure() const
{
    if (failure_)
        std::rethrow_exception(failure_);
}

// Wraps the work of timer handlers, posted calls and session callbacks so that no exception
// reaches the event loop or the session. The first failure is kept for rethrow_failure() and the
// client is stopped; later failures, including one from that stop, do not replace it.
template <typename F>
void ClientConnect::guarded(F&& f) noexcept
{
    try {
        f();
    } catch (...) {
        if (!failure_)
            failure_ = std::current_exception();
        try {
            stop();
        } catch (...) {
        }
    }
}

// The halt check here only saves a useless post. The client may halt before the handler runs, so
// the posted function has to check again on the loop. The handler's Ptr keeps the object alive
// until then.
template <typename F>
void ClientConnect::post_guarded(F&& f)
{
    if (is_halted())
        return;
    asio::post(io_context_,
               [self = Ptr(this), f = std::forward<F>(f)]() mutable { self->guarded([&] { f(*self); }); });
}

void ClientConnect::add_event(ClientEvent::Base::Ptr event)
{
    if (client_options_->events())
        client_options_->events()->add_event(std::move(event));
}

// Takes ownership of the raw pointer, so callers can pass a new event directly; it is released
// even when there is no event queue.
void ClientConnect::add_event(ClientEvent::Base* event)
{
    add_event(ClientEvent::Base::Ptr(event));
}

void ClientConnect::count(Error::Type type)
{
    if (client_options_->stats())
        client_options_->stats()->error(type);
}

// --- start and stop ---

void ClientConnect::start()
{
    // A session that already exists, or an earlier stop, makes this call a no-op.
    if (session_ || is_halted())
        return;
    // A proxy list with caching enabled is resolved in place of the server list.
    const HTTPProxyTransport::Options::Ptr& proxy = client_options_->http_proxy_options();
    RemoteList::Ptr list = proxy && proxy->proxy_list && proxy->proxy_list->enable_cache()
                               ? proxy->proxy_list
                               : client_options_->remote_list();
    RemoteList::BulkResolve::Ptr resolver(
        new RemoteList::BulkResolve(io_context_, list, client_options_->stats()));
    if (!list->empty() && list->enable_cache()) {
        add_event(new ClientEvent::Resolve());
        // The resolver is kept only on this path, so session_renegotiated() resolves again only if
        // the first start did. The first attempt then waits for bulk_resolve_done().
        bulk_resolver_ = resolver;
        bulk_resolver_->start(this);
    } else {
        new_client();
    }
}

void ClientConnect::stop()
{
    // The exchange lets one call through. The flag is set before the session is stopped, so a
    // session_terminated() that arrives during the teardown returns at once instead of queueing a
    // restart.
    if (halted_.exchange(true, std::memory_order_acq_rel))
        return;
    if (bulk_resolver_)
        bulk_resolver_->cancel();
    if (session_) {
        // The tun client exists only once the session's options were complete.
        if (const TunClient::Ptr& tun = session_->tun_client())
            tun->set_disconnect();
        session_->stop(false);
    }
    server_poll_timer_.cancel();
    restart_timer_.cancel();
    conn_timer_cancel();
    // With the guard gone and the timers cancelled, these no longer keep the loop running after a
    // pause.
    loop_work_guard_.reset();
    // A transport parked for a relay hand-over would keep the loop busy; nothing will take it now.
    relay_factory_.reset();
    // true marks the final end; restart_notice() passes false for an end that another attempt may
    // follow.
    if (const TunClientFactory::Ptr& tun_factory = client_options_->tun_factory())
        tun_factory->notify_session_end(true);
    // Raised last, when the session and the timers have already been dealt with.
    add_event(new ClientEvent::Disconnected());
}

// --- attempts ---

void ClientConnect::restart_notice()
{
    // pause(), queue_restart() and new_client() can all pass here for the same session. If
    // queue_restart() has given the notice, the new_client() that follows its wait does not repeat
    // it. new_client() clears the flag for the next session.
    if (restart_notice_sent_)
        return;
    restart_notice_sent_ = true;
    if (const TunClientFactory::Ptr& tun_factory = client_options_->tun_factory())
        tun_factory->notify_session_end(false);
}

void ClientConnect::refresh_current_entry()
{
    client_options_->remote_list()->reset_current_item();
}

// Starts the next attempt: stops the old session, picks the server entry, builds the new session
// and arms its timers. The old session's results have to be read before it is replaced.
void ClientConnect::new_client()
{
    // Raising the number first makes waits of earlier attempts stale. 0 is skipped on a wrap
    // because bulk_resolve_done() takes it to mean that no attempt has been made.
    if (++generation_ == 0)
        generation_ = 1;
    loop_work_guard_.reset();

    std::uint32_t advance_mode = 1;
    bool previous_connected = false;
    if (session_) {
        advance_mode = session_->list_advance_mode();
        previous_connected = session_->reached_connected();
        session_->stop(false);
        restart_notice();
    }

    // A held relay factory means this attempt continues over the transport of the last one, so no
    // reconnect is announced and the server list does not move.
    const bool first_leg = !relay_factory_;
    if (generation_ >= 2 && first_leg) {
        add_event(new ClientEvent::Reconnecting());
        count(Error::N_RECONNECT);
        // A session that had connected goes back to its own entry. One that had not moves the list
        // on, and the transport factory is made anew after that move.
        if (previous_connected) {
            refresh_current_entry();
        } else {
            client_options_->remote_list()->advance(static_cast<RemoteList::Advance>(advance_mode));
            client_options_->make_transport_factory();
        }
    }

    ClientProto::SessionConfig::Ptr config = client_options_->session_config(first_leg);
    // The hook can still change the configuration here, because the session is built from it on
    // the next line.
    if (session_config_hook_)
        session_config_hook_(*config);
    session_.reset(new ClientProto::Session(io_context_, *config, this));
    restart_notice_sent_ = false;
    if (relay_factory_) {
        session_->set_transport_factory(relay_factory_);
        // The factory serves one attempt. Left in place, it would make the next one look like a
        // relay leg too.
        relay_factory_.reset();
    }

    // An older restart wait would fail the generation check anyway; cancelling it lets go of its
    // handler, and of the reference that handler holds, without waiting for the expiry.
    restart_timer_.cancel();
    // Through an HTTP proxy no server poll wait is armed, so only the connection timer limits the
    // attempt.
    if (!client_options_->http_proxy_options()) {
        server_poll_timer_.expires_after(Time::seconds(client_options_->server_poll_timeout()));
        server_poll_timer_.async_wait([self = Ptr(this), gen = generation_](const std::error_code& error) {
            self->guarded([&] { self->server_poll_done(gen, error); });
        });
    }
    // This has no effect while the timer is pending, so the limit spans attempts. With a 30 s
    // limit and a first attempt given up after 10 s, the second has 20 s left, not 30.
    conn_timer_start(connect_timeout_);
    // Started last, so that a session which ends straight away finds the timers armed and can have
    // them cancelled.
    session_->start();
}

void ClientConnect::bulk_resolve_done()
{
    guarded([&] {
        // Only the first resolve starts an attempt. One started by a renegotiation finishes with
        // generation_ above 0 and leaves the running session alone.
        if (!is_halted() && generation_ == 0)
            new_client();
    });
}

void ClientConnect::session_renegotiated()
{
    guarded([&] {
        if (bulk_resolver_)
            bulk_resolver_->start(this);
    });
}

// --- session end ---

void ClientConnect::session_terminated()
{
    // Runs inside the session's stop, under the session's own catch blocks: nothing may be thrown
    // through it.
    guarded([&] {
        if (is_halted())
            return;
        // Here the session's own error is neither counted nor announced; the application sees just
        // the Disconnected event from stop().
        if (no_restart_.load(std::memory_order_relaxed)) {
            stop();
            return;
        }
        const Error::Type type = session_->fatal_error();
        // The text stays usable for the whole call, because a restart only arms a timer and
        // session_ is not replaced here.
        const std::string& text = session_->fatal_text();

        if (type == Error::SUCCESS) {
            const std::int64_t delay = session_->restart_delay_ms();
            // A positive delay from the session is used as it is, for example 500 gives 500 ms; 0
            // or less gives 2000 ms.
            queue_restart(delay > 0 ? delay : default_restart_ms);
            return;
        }
        if (type == Error::AUTH_FAILED || type == Error::SESSION_EXPIRED) {
            // A challenge needs an answer from the user, so the client stops even when
            // retry_on_auth_failed is set, and nothing is counted as an error.
            if (is_dynamic_challenge(text)) {
                add_event(new ClientEvent::DynamicChallenge(text));
                stop();
                return;
            }
            if (type == Error::SESSION_EXPIRED)
                add_event(new ClientEvent::SessionExpired(text));
            else
                add_event(new ClientEvent::AuthFailed(text));
            count(type);
            if (client_options_->settings().clientconf.retry_on_auth_failed)
                queue_restart(error_restart_ms);
            else
                stop();
            return;
        }

        std::optional<EndRule> rule = end_rule(type, text);
        // The throw lands in the surrounding guarded(), which keeps it for rethrow_failure() and
        // stops the client.
        if (!rule)
            throw client_connect_unhandled_exception();
        // This has to come before the restart is queued, since new_client() recognises a relay by
        // the factory made here.
        if (rule->relay)
            hand_over_transport();
        add_event(std::move(rule->event));
        count(rule->counted);
        if (rule->restart_ms < 0)
            stop();
        else
            queue_restart(rule->restart_ms);
    });
}

// Moves the live transport out of the ending session and into a factory for the next one. A null
// client takes its place, so the session's remaining teardown does not act on the live connection.
// Without a transport no factory is made, and the restart becomes an ordinary attempt.
void ClientConnect::hand_over_transport()
{
    TransportClient::Ptr& slot = session_->transport();
    if (!slot)
        return;
    // A second reference is needed before the slot is reset, or the transport could be destroyed
    // with the slot's own.
    const TransportClient::Ptr live = slot;
    slot.reset(new TransportRelayFactory::TransportClientNull(*live));
    relay_factory_.reset(new TransportRelayFactory(io_context_, live, session_->carries_tunnel_protocol()));
}

void ClientConnect::queue_restart(std::int64_t milliseconds)
{
    CRVN_LOG("Client terminated, restarting in " << milliseconds << " ms...");
    // A poll expiry during the wait would start the next attempt too early. The connection timer
    // is left running, so time spent waiting counts towards its limit.
    server_poll_timer_.cancel();
    restart_notice();
    restart_timer_.expires_after(Time::milliseconds(static_cast<Time::base_type>(milliseconds)));
    restart_timer_.async_wait([self = Ptr(this), gen = generation_](const std::error_code& error) {
        self->guarded([&] { self->restart_wait_done(gen, error); });
    });
}

void ClientConnect::restart_wait_done(std::uint32_t gen, const std::error_code& error)
{
    if (error || gen != generation_ || is_halted())
        return;
    // pause() cancels the restart timer, but reconnect() can arm it again during a pause. resume()
    // then starts the attempt itself, so going on would start two.
    if (paused_) {
        resume();
        return;
    }
    // After reconnect() the session may still be running, and the server is told before it is
    // replaced. A session that ended by itself is already halted and is skipped.
    if (session_ && !session_->is_halted())
        session_->send_explicit_exit_notify();
    new_client();
}

void ClientConnect::server_poll_done(std::uint32_t gen, const std::error_code& error)
{
    // Once a first packet has arrived the server has answered, and the connection timer alone
    // decides how long the attempt may take.
    if (error || gen != generation_ || is_halted() || (session_ && session_->first_packet_received()))
        return;
    CRVN_LOG(attempt_text::kServerPollTimeout);
    new_client();
}

// --- connection timer ---

void ClientConnect::conn_timer_start(int seconds)
{
    // Zero or a negative number means no limit. A pending wait keeps its deadline, so a caller
    // that wants a new one has to cancel first.
    if (seconds <= 0 || conn_timer_pending_)
        return;
    conn_timer_.expires_after(Time::seconds(static_cast<Time::base_type>(seconds)));
    conn_timer_.async_wait([self = Ptr(this), gen = conn_timer_gen_](const std::error_code& error) {
        self->guarded([&] { self->conn_timer_done(gen, error); });
    });
    conn_timer_pending_ = true;
}

// A cancel cannot reach an expiry whose handler is already queued; the generation tells that handler
// that the wait it belongs to was cancelled or replaced.
void ClientConnect::conn_timer_cancel()
{
    conn_timer_.cancel();
    conn_timer_pending_ = false;
    ++conn_timer_gen_;
}

void ClientConnect::conn_timer_done(std::uint32_t gen, const std::error_code& error)
{
    if (error || gen != conn_timer_gen_ || is_halted())
        return;
    // Cleared because this wait is used up; otherwise conn_timer_start() would refuse to arm the
    // next one.
    conn_timer_pending_ = false;
    count(Error::CONNECTION_TIMEOUT);
    ReconnectNotify* notify = client_options_->reconnect_notify();
    // If the application prefers a pause, the client stays alive and no ConnectionTimeout event is
    // raised, though the time-out has been counted above.
    if (!paused_ && notify && notify->pause_on_connection_timeout()) {
        pause("");
        return;
    }
    add_event(new ClientEvent::ConnectionTimeout());
    stop();
}

void ClientConnect::session_connected()
{
    // The limit covers only the time until connected. With the pending flag cleared, a later
    // reconnect gets the full time again.
    guarded([&] { conn_timer_cancel(); });
}

void ClientConnect::auth_pending_extend(int seconds)
{
    guarded([&] {
        if (!conn_timer_pending_)
            return;
        // Whole seconds left, truncated toward zero.
        const auto left = conn_timer_.expiry() - AsioTimeClock::now();
        const std::int64_t remaining = left.count() / Time::prec;
        // The deadline is only ever moved later. With 20.7 s left, remaining is 20: a request for
        // 15 changes nothing, and one for 60 starts a new wait of 60 s from now.
        if (remaining >= seconds)
            return;
        CRVN_LOG("Extending connection timeout from " << remaining << " to " << seconds
                                                      << " for pending authentication");
        conn_timer_cancel();
        conn_timer_start(seconds);
    });
}

// --- pause, resume, reconnect ---

void ClientConnect::pause(const std::string& reason)
{
    if (is_halted() || paused_)
        return;
    paused_ = true;
    if (session_) {
        // The notice has to go out before the stop, while the session can still send.
        if (!session_->is_halted())
            session_->send_explicit_exit_notify();
        session_->stop(false);
        restart_notice();
    }
    server_poll_timer_.cancel();
    restart_timer_.cancel();
    conn_timer_cancel();
    // With the session stopped and the timers cancelled, the loop could run out of work and
    // return. The guard keeps it running until new_client() or stop() releases it.
    loop_work_guard_.emplace(asio::make_work_guard(io_context_));
    add_event(new ClientEvent::Pause(reason));
    count(Error::N_PAUSE);
}

void ClientConnect::resume()
{
    if (is_halted() || !paused_)
        return;
    // Cleared before new_client(), so that the new attempt can be paused in turn.
    paused_ = false;
    add_event(new ClientEvent::Resume());
    refresh_current_entry();
    new_client();
}

void ClientConnect::reconnect(int seconds)
{
    if (is_halted())
        return;
    // Anything below 1 becomes 0, so -5 reconnects as soon as the loop runs the handler.
    const int n = seconds < 1 ? 0 : seconds;
    CRVN_LOG("Client terminated, reconnecting in " << n << "...");
    // The current session keeps running until the wait ends, and a poll expiry must not replace it
    // sooner.
    server_poll_timer_.cancel();
    restart_timer_.expires_after(Time::seconds(static_cast<Time::base_type>(n)));
    restart_timer_.async_wait([self = Ptr(this), gen = generation_](const std::error_code& error) {
        self->guarded([&] { self->restart_wait_done(gen, error); });
    });
}

// --- thread-safe entry points ---

void ClientConnect::thread_safe_stop()
{
    post_guarded([](ClientConnect& self) {
        // stop() sends no exit notice itself, so it is sent here while the session is still live.
        if (!self.is_halted() && self.session_ && !self.session_->is_halted())
            self.session_->send_explicit_exit_notify();
        self.stop();
    });
}

void ClientConnect::thread_safe_pause(const std::string& reason)
{
    // The reason is copied into the handler, because the caller's string may be gone when it runs.
    post_guarded([reason](ClientConnect& self) { self.pause(reason); });
}

void ClientConnect::thread_safe_resume()
{
    post_guarded([](ClientConnect& self) { self.resume(); });
}

void ClientConnect::thread_safe_reconnect(int seconds)
{
    post_guarded([seconds](ClientConnect& self) { self.reconnect(seconds); });
}

void ClientConnect::thread_safe_post_cc_msg(std::string msg)
{
    // Only exceptions derived from std::exception are absorbed here. Anything else reaches
    // guarded(), which stops the client.
    post_guarded([msg = std::move(msg)](ClientConnect& self) {
        // An application message that cannot be sent must not end the tunnel.
        try {
            if (!self.is_halted() && self.session_)
                self.session_->post_cc_msg(msg);
        } catch (const std::exception& e) {
            CRVN_LOG("Client exception in thread_safe_post_cc_msg: " << e.what());
        }
    });
}

void ClientConnect::thread_safe_send_app_control_channel_msg(std::string protocol, std::string msg)
{
    // Both strings are moved into the handler, and a failed send is logged just as in
    // thread_safe_post_cc_msg().
    post_guarded([protocol = std::move(protocol), msg = std::move(msg)](ClientConnect& self) {
        try {
            if (!self.is_halted() && self.session_)
                self.session_->send_app_control(protocol, msg);
        } catch (const std::exception& e) {
            CRVN_LOG("Client exception in thread_safe_send_app_control_channel_msg: " << e.what());
        }
    });
}

}  // namespace corvane
