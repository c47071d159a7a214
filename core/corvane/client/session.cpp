/*
 * Joins a transport client, the protocol engine and a tun client into one client session. Bytes
 * from the server enter transport_recv, where the engine decrypts data for the tun client and
 * hands control text to control_recv, which classifies and dispatches it; packets from the tun
 * client go the other way through tun_recv. start() creates the transport on which the rest
 * depends. Four timers drive housekeeping, push requests, the inactivity limit and the release of
 * held info events. Errors that end the session record a reason and go through stop to halt, whose
 * halted_ flag turns later timer callbacks into no-ops.
 */
#include "core/corvane/client/session.hpp"

#include <asio/post.hpp>

#include <algorithm>
#include <utility>

#include "core/corvane/client/packet_too_big.hpp"
#include "core/corvane/client/pushed_option_screen.hpp"
#include "core/corvane/client/session_auth.hpp"
#include "core/corvane/foundation/assert.hpp"
#include "core/corvane/foundation/log.hpp"
#include "core/corvane/foundation/unicode.hpp"
#include "core/corvane/transport/attempt_texts.hpp"

namespace corvane::ClientProto {

// What the inactivity observers share with the session. The statistics may call an observer on any
// thread, where the session and its plain count must not be touched: the observer only posts a handler
// that holds this link. `session` is read and cleared on the loop thread alone, and stop() clears it, so
// a handler that runs after stop (or after the session is gone) does nothing.
struct Session::InactivityLink {
    InactivityLink(asio::io_context& loop, Session* session) : loop(loop), session(session) {}

    static std::shared_ptr<const SessionStats::Observer> observer(const std::shared_ptr<InactivityLink>& link)
    {
        // Both the observer and the handler it posts hold the link by shared_ptr, so either may
        // outlive the session; the plain session pointer inside is tested only once the handler
        // runs on the loop.
        return std::make_shared<const SessionStats::Observer>([link](std::int64_t bytes) {
            asio::post(link->loop, [link, bytes] {
                if (link->session)
                    link->session->reset_inactive_timer(bytes);
            });
        });
    }

    asio::io_context& loop;
    Session* session;  // loop thread only
};

namespace {

// The engine reads its time from the configuration; the session refreshes it before it acts.
ProtoConfig::Ptr with_clock(const ProtoConfig::Ptr& config, const Time* now)
{
    // The configuration object is shared, not copied: the engine sees this clock pointer through
    // the same object. The pointer leads to the session's now_, which is why methods call
    // update_now() before they use the engine.
    CRVN_CHECK(config);
    config->now = now;
    return config;
}

// A raw Time counts 1/1024 of a second. These two are the tolerances within which
// set_housekeeping_timer leaves a pending timer alone instead of arming it again.
constexpr Time housekeeping_earlier = Time::from_raw(512);   // 0.5 s
constexpr Time housekeeping_later = Time::from_raw(1024);    // 1 s
constexpr Time push_request_step = Time::from_raw(1024);     // each retry waits 1 s longer...
constexpr Time push_request_max = Time::from_raw(3072);      // ...up to 3 s
constexpr Time push_request_pending = Time::from_raw(8192);  // 8 s while authentication is pending
constexpr Time info_hold = Time::from_raw(1024);             // 1 s

}  // namespace

// proto_config_ has to be initialised before engine_, which is built from it. The driver pointer
// may be null; errors are then thrown to the caller instead of being reported through
// session_terminated.
Session::Session(asio::io_context& io_context, const Config& config, NotifyCallback* driver)
    : proto_config_(with_clock(config.proto_context_config, &now_)),
      engine_(this, proto_config_, config.cli_stats),
      event_loop_(io_context),
      transport_factory_(config.transport_factory),
      tun_factory_(config.tun_factory),
      send_queue_limit_(config.tcp_queue_limit),
      driver_(driver),
      housekeeping_timer_(io_context),
      push_request_timer_(io_context),
      pushed_options_(config.push_base),
      credentials_(config.creds),
      compression_policy_(config.proto_context_options),
      statistics_(config.cli_stats),
      events_(config.cli_events),
      echo_enabled_(config.echo),
      info_enabled_(config.info),
      push_limits_(config.push_limits),
      push_filter_(config.pushed_options_filter),
      inactive_timer_(io_context),
      held_info_events_(std::make_unique<std::list<ClientEvent::Base::Ptr>>()),
      info_hold_timer_(io_context),
      gateway_lookup_([](const IP::Addr& remote) { return MacGatewayInfo(remote); })
{
    // The clock is set before the engine is reset, because the engine reads the time through the
    // pointer stored in the configuration.
    update_now();
    engine_.reset();
}

Session::~Session()
{
    // No counted reference may be taken here any more: stop without telling the driver.
    halt(false);
}

void Session::update_now()
{
    now_ = Time::now();
}

// Events are dropped silently when the configuration gave no event queue.
void Session::post_event(ClientEvent::Base::Ptr event)
{
    if (events_)
        events_->add_event(std::move(event));
}

// Creates the transport and sets it going; does nothing on a session that has already halted.
// transport_ must be assigned before either branch below, since transport_connecting reads the
// remote address and protocol from it.
void Session::start()
{
    if (halted_)
        return;
    update_now();
    housekeeping_earlier_threshold_ = housekeeping_earlier;
    housekeeping_later_threshold_ = housekeeping_later;
    transport_ = transport_factory_->create_client(event_loop_, this);
    transport_has_queue_ = transport_->has_send_queue();
    // A relay transport is not started: the session goes straight to the step that other
    // transports report through transport_connecting.
    if (transport_factory_->is_relay())
        transport_connecting();
    else
        transport_->start();
}

void Session::stop(bool call_terminate)
{
    // The driver may drop its reference while it is told; the session lives until stop returns.
    const Ptr self(this);
    halt(call_terminate);
}

// The common end of stop() and the destructor. It runs once; a second call, including one made by
// the driver from inside session_terminated, returns at the flag.
void Session::halt(bool call_terminate)
{
    if (halted_)
        return;
    // Set before anything else, so that calls coming back from the driver, the tun client or the
    // transport during the shutdown find the session halted.
    halted_ = true;
    housekeeping_timer_.cancel();
    push_request_timer_.cancel();
    inactive_out_observer_.reset();
    inactive_in_observer_.reset();
    if (inactivity_link_)
        inactivity_link_->session = nullptr;
    inactive_timer_.cancel();
    info_hold_timer_.cancel();
    // The driver is told while the tun client and the transport are still in place, and after the
    // callers have stored fatal_error_ and fatal_text_, which it reads for the reason.
    if (call_terminate && driver_)
        driver_->session_terminated();
    if (tun_client_)
        tun_client_->tun_stop();
    if (transport_)
        transport_->stop();
}

void Session::send_explicit_exit_notify()
{
    if (halted_)
        return;
    update_now();
    engine_.send_explicit_exit_notify();
}

// Sends text given by the embedder. Text with invalid UTF-8 or a control character is not sent and
// yields an UnsupportedFeature event; the session goes on.
void Session::post_cc_msg(const std::string& msg)
{
    if (halted_)
        return;
    if (Unicode::is_valid_utf8(msg, Unicode::UTF8_NO_CTRL))
        send_control_text(msg);
    else
        post_event(ClientEvent::Base::Ptr(new ClientEvent::UnsupportedFeature(
            "Invalid chars in control message",
            "Control channel message with invalid characters not allowed to be send with post_cc_msg", false)));
}

// Sends without checking the characters; post_cc_msg does that first. The housekeeping timer is
// looked at again because the send may move the engine's next deadline.
void Session::send_control_text(const std::string& msg)
{
    if (halted_)
        return;
    update_now();
    engine_.control_send(msg);
    engine_.flush(true);
    set_housekeeping_timer();
}

// The common end of exceptions caught in the callbacks. Without a driver the error is rethrown as
// client_exception: out of a timer callback it reaches guarded(), out of a transport or tun
// callback it reaches whoever called that.
void Session::log_client_exception(const std::exception& e, const char* method)
{
    if (!driver_)
        throw client_exception(e.what());
    CRVN_LOG("Client exception in " << method << ": " << e.what());
    // The session ends for a reason of its own (a push past its budget, a message it cannot read): the
    // driver says it with CLIENT_RESTART and restarts, where it would otherwise restart in silence.
    if (fatal_error_ == Error::SUCCESS) {
        fatal_error_ = Error::CLIENT_RESTART;
        fatal_text_ = e.what();
    }
    stop(true);
}

std::string Session::auth_user() const
{
    return credentials_ ? credentials_->effective_username() : std::string();
}

// --- ProtoContextCallbackInterface ---

void Session::control_net_send(const Buffer& net_buf)
{
    // Only a packet that the transport accepted counts as sent; a refused one leaves the engine's
    // last-sent time as it was.
    if (transport_ && transport_->send_copy(net_buf))
        engine_.update_last_sent();
}

// Receives one decrypted control message from the engine. Readable messages are dispatched at
// once; an invalid one gets a second chance if it is a push, and is otherwise refused.
void Session::control_recv(BufferPtr&& app_bp)
{
    if (!app_bp)
        return;
    // A view into the buffer's bytes, so app_bp has to stay alive until the dispatch below is
    // done.
    const std::string_view raw(reinterpret_cast<const char*>(app_bp->c_data()), app_bp->size());
    const ControlMessage msg = classify_control_message(raw, info_enabled_);
    if (msg.kind != ControlMessageKind::Invalid) {
        dispatch_control_message(msg);
        return;
    }
    // A push whose only unsafe bytes sit in values the tunnel's settings leave out alone is read: those
    // values go, saying why, and the rest stands (pushed_option_screen.hpp).
    const std::string_view verb = control_message_verb(msg.text);
    std::string option;
    if (verb == "PUSH_REPLY" || verb == "PUSH_UPDATE") {
        // Skips the verb and its comma: PUSH_REPLY has 10 characters, so the options start at
        // offset 11.
        option = unsafe_pushed_option(msg.text.substr(verb.size() + 1));
        if (option.empty()) {
            CRVN_LOG(verb << " holds invalid UTF-8 or a control character only in values the tunnel's settings leave out");
            // The classifier gave the kind Invalid, so the real kind is set again here from the
            // verb.
            dispatch_control_message({verb == "PUSH_REPLY" ? ControlMessageKind::PushReply : ControlMessageKind::PushUpdate, msg.text});
            return;
        }
    }
    CRVN_LOG(invalid_control_message_log);
    refuse_control_message(msg.text, option);
}

// Reports a message that cannot be read. An unreadable push reply ends the session while the
// options are incomplete; other messages, and a push reply after that, yield at most a limited
// number of warnings.
void Session::refuse_control_message(std::string_view text, const std::string& option)
{
    const std::string why =
        " refused: it holds invalid UTF-8 or a control character" + (option.empty() ? std::string() : " in " + option);
    const std::string_view verb = control_message_verb(text);
    // The server answers every push request with the same reply: a session that cannot read it would
    // ask for ever. It ends, saying why, as for a pushed option it refuses.
    if (verb == "PUSH_REPLY" && !pushed_options_.complete()) {
        // Handed on in the form of a server's RESTART message, so it takes the same path as one
        // that came over the control channel.
        handle_halt_restart("RESTART,PUSH_REPLY" + why);
        return;
    }
    // Said a few times a session, so that a server cannot flood the events; the log says every one.
    if (refused_messages_said_ >= max_refused_messages_said)
        return;
    ++refused_messages_said_;
    // Together with `why` this reads, for example, "push update refused: it holds invalid UTF-8 or
    // a control character in option 3 (dhcp-option)".
    const std::string what = verb == "PUSH_UPDATE" ? "push update" : verb.empty() ? "control message" : std::string(verb);
    post_event(ClientEvent::Base::Ptr(new ClientEvent::Warn(what + why)));
}

// Each handler gets its own string copy of the text, independent of the receive buffer. Info and
// InfoPre share one handler and differ only in its flag.
void Session::dispatch_control_message(const ControlMessage& msg)
{
    switch (msg.kind) {
    case ControlMessageKind::PushReply:
        handle_push_reply(std::string(msg.text));
        break;
    case ControlMessageKind::AuthFailed:
        handle_auth_failed(std::string(msg.text));
        break;
    case ControlMessageKind::HaltRestart:
        handle_halt_restart(std::string(msg.text));
        break;
    case ControlMessageKind::Info:
        handle_info(std::string(msg.text), false);
        break;
    case ControlMessageKind::InfoPre:
        handle_info(std::string(msg.text), true);
        break;
    case ControlMessageKind::AuthPending:
        handle_auth_pending(std::string(msg.text));
        break;
    case ControlMessageKind::Relay:
        handle_relay();
        break;
    case ControlMessageKind::PushUpdate:
        handle_push_update(std::string(msg.text));
        break;
    case ControlMessageKind::AppControl:
        handle_app_control(std::string(msg.text));
        break;
    // Ignored messages need no action. Invalid ones do not come this way, since control_recv deals
    // with them before it dispatches.
    case ControlMessageKind::Ignored:
    case ControlMessageKind::Invalid:
        break;
    }
}

void Session::client_auth(Buffer& buf)
{
    write_client_auth(buf, credentials_.get(), *proto_config_);
}

// Part of the engine's callback interface that concerns the server's side of the authentication; a
// client session has nothing to do here.
void Session::server_auth(const std::string&, const BufferAllocated&, const std::string&, const AuthCert::Ptr&)
{
}

bool Session::supports_epoch_data()
{
    return tun_factory_ && tun_factory_->peer_info_flag();
}

// Called by the engine when a key becomes active. A key that is not the primary one is a
// renegotiation and is only passed to the driver; the primary one starts the push requests.
void Session::active(bool primary)
{
    if (!primary) {
        if (driver_)
            driver_->session_renegotiated();
        return;
    }
    CRVN_LOG("Session is ACTIVE");
    check_tls_warnings();
    // The zero interval sends the first request without delay. If pushed options are already
    // there, no request is needed.
    if (!pushed_options_.partial())
        schedule_push_request_callback(Time());
}

// --- packets ---

void Session::transport_recv(BufferAllocated& buf)
{
    // Which handler catches decides whether the session survives: a non-fatal ExceptionCode is
    // only counted and costs one packet, while a fatal one, one with code SUCCESS or another
    // exception ends the session.
    try {
        update_now();
        statistics_->update_last_packet_received(now_);
        if (!connecting_announced_) {
            post_event(ClientEvent::Base::Ptr(new ClientEvent::Connecting()));
            connecting_announced_ = true;
        }
        const ProtoContext::PacketType type = engine_.packet_type(buf);
        if (type.is_control()) {
            engine_.control_net_recv(type, std::move(buf));
            engine_.flush(true);
        } else if (type.is_defined()) {
            // A packet may decrypt to nothing, which leaves nothing to write; data that arrives
            // before the tun client exists is dropped.
            if (engine_.data_decrypt(type, buf) && !buf.empty() && tun_client_)
                tun_client_->tun_send(buf);
            engine_.flush(false);
        } else {
            statistics_->error(Error::KEY_STATE_ERROR);
        }
        set_housekeeping_timer();
    } catch (const ExceptionCode& e) {
        // Errors thrown from inside this handler, as transport_error does without a driver, are
        // not caught by the handler below and leave transport_recv.
        if (e.code() == Error::SUCCESS)
            log_client_exception(e, "transport_recv_excode");
        else if (e.fatal())
            transport_error(e.code(), e.what());
        else
            statistics_->error(e.code());
    } catch (const std::exception& e) {
        log_client_exception(e, "transport_recv");
    }
}

// A tun client that stopped reading at the queue limit reads on: the queue is empty again.
void Session::send_queue_drained()
{
    if (tun_client_ && !halted_)
        tun_client_->tun_recv_resume();
}

// Tells the tun client whether to go on reading. With a limit of 64 it says no at 64 queued
// packets, whereas tun_recv drops only above 64, so one packet already read at the limit is still
// taken.
bool Session::tun_recv_ready() const
{
    return !transport_has_queue_ || !transport_ || transport_->send_queue_size() < send_queue_limit_;
}

void Session::tun_recv(BufferAllocated& buf)
{
    try {
        update_now();
        // A tun client that heeds tun_recv_ready stops at the limit and never meets this; one that does
        // not, or control packets on top of a full queue, still have packets dropped here.
        if (transport_has_queue_ && transport_->send_queue_size() > send_queue_limit_) {
            // The emptied buffer skips the encryption below, but the flush and the timer update
            // still run, so control traffic does not depend on the data queue.
            buf.clear();
            statistics_->error(Error::TCP_OVERFLOW);
        }
        if (!buf.empty()) {
            // The size check comes before encryption because it reads the inner IP header, and
            // because a reply must go back to the tun client as plain IP.
            switch (answer_if_too_big(buf, proto_config_->mssfix)) {
            case OutboundVerdict::Send:
                engine_.data_encrypt(buf);
                if (!buf.empty()) {
                    if (transport_->send_move(buf))
                        engine_.update_last_sent();
                    else if (halted_)
                        return;
                }
                break;
            case OutboundVerdict::Reply:
                if (tun_client_)
                    tun_client_->tun_send(buf);
                break;
            case OutboundVerdict::Drop:
                break;
            }
        }
        engine_.flush(false);
        set_housekeeping_timer();
    } catch (const std::exception& e) {
        log_client_exception(e, "tun_recv");
    }
}

// --- transport progress and failures ---

bool Session::keepalive_enabled() const
{
    const auto set = [](Time t) { return t.raw() != 0 && !t.is_infinite(); };
    return set(proto_config_->keepalive_ping) || set(proto_config_->keepalive_timeout);
}

void Session::disable_keepalive(std::uint32_t& keepalive_ping, std::uint32_t& keepalive_timeout)
{
    // The old values go out in seconds before they are overwritten below, so that the caller still
    // has them once keepalive is off.
    keepalive_ping = keepalive_seconds(proto_config_->keepalive_ping);
    keepalive_timeout = keepalive_seconds(proto_config_->keepalive_timeout);
    proto_config_->keepalive_ping = Time::infinite();
    proto_config_->keepalive_timeout = Time::infinite();
    proto_config_->keepalive_timeout_early = Time::infinite();
    // With both values infinite this makes the receive deadline infinite and leaves a scheduled send
    // deadline as it is (now plus an infinite interval is never earlier).
    engine_.refresh_keepalive_deadlines();
}

void Session::transport_resolving()
{
    post_event(ClientEvent::Base::Ptr(new ClientEvent::Resolve()));
}

void Session::transport_waiting_for_proxy()
{
    post_event(ClientEvent::Base::Ptr(new ClientEvent::WaitProxy()));
}

void Session::transport_waiting()
{
    post_event(ClientEvent::Base::Ptr(new ClientEvent::Wait()));
}

// The transport is ready to carry packets, so the handshake starts here. Peer info, protocol and
// the reliability of both key contexts are set before engine_.start(), which begins sending on
// them.
void Session::transport_connecting()
{
    try {
        update_now();
        add_hwaddr_peer_info(*proto_config_, transport_->remote_address(), gateway_lookup_);
        CRVN_LOG("Connecting to " << server_endpoint_text(*transport_));
        proto_config_->protocol = transport_->protocol();
        const bool stream = proto_config_->protocol.is_reliable();
        if (engine_.primary())
            engine_.primary()->set_reliable_transport(stream);
        if (engine_.secondary())
            engine_.secondary()->set_reliable_transport(stream);
        engine_.start();
        engine_.flush(true);
        set_housekeeping_timer();
    } catch (const std::exception& e) {
        log_client_exception(e, "transport_connecting");
    }
}

void Session::transport_error(Error::Type fatal_err, const std::string& err_text)
{
    // SUCCESS means that the caller names no fatal reason; one stored earlier is then kept.
    // proxy_error and tun_error follow the same rule.
    if (fatal_err != Error::SUCCESS) {
        fatal_error_ = fatal_err;
        fatal_text_ = err_text;
    }
    if (!driver_)
        throw transport_exception(err_text);
    CRVN_LOG(attempt_text::kTransportError << err_text);
    stop(true);
}

void Session::proxy_error(Error::Type fatal_err, const std::string& err_text)
{
    if (fatal_err != Error::SUCCESS) {
        fatal_error_ = fatal_err;
        fatal_text_ = err_text;
    }
    if (!driver_)
        throw proxy_exception(err_text);
    CRVN_LOG("Proxy Error: " << err_text);
    stop(true);
}

// --- tun client ---

void Session::tun_configuring()
{
    post_event(ClientEvent::Base::Ptr(new ClientEvent::AssignIP()));
}

void Session::tun_adding_routes()
{
    post_event(ClientEvent::Base::Ptr(new ClientEvent::AddRoutes()));
}

void Session::tun_event(ClientEvent::Base::Ptr event)
{
    post_event(std::move(event));
}

// Builds the CONNECTED event from the tun client, the transport and the pushed options. It is
// stored in connected_event_ and posted here only if CONNECTED was announced before, so a later
// change of the tunnel is reported at once.
void Session::tun_connected()
{
    if (!tun_client_)
        return;
    CRVN_LOG("Connected via " << tun_client_->tun_name());
    RCPtr<ClientEvent::Connected> ev(new ClientEvent::Connected());
    ev->user = auth_user();
    if (transport_)
        transport_->remote_endpoint_info(ev->server_host, ev->server_port, ev->server_proto, ev->server_ip);
    ev->vpn_ip4 = tun_client_->vpn_ip4();
    ev->vpn_ip6 = tun_client_->vpn_ip6();
    ev->vpn_gw4 = tun_client_->vpn_gateway4();
    ev->vpn_gw6 = tun_client_->vpn_gateway6();
    const std::int32_t mtu = tun_client_->vpn_mtu();
    // An MTU of 0 means that none was set and shows as "(default)"; 1400 shows as "1400".
    ev->vpn_mtu = mtu ? std::to_string(mtu) : "(default)";
    ev->tun_name = tun_client_->tun_name();
    ev->vpn_interface_index = tun_client_->vpn_interface_index();
    ev->client_ip = connected_client_ip(pushed_options_);
    connected_event_ = ev;
    if (connected_announced_)
        post_event(connected_event_);
}

void Session::tun_error(Error::Type fatal_err, const std::string& err_text)
{
    // The exit notice has to leave before stop() below, which closes the transport that carries
    // it.
    if (fatal_err == Error::TUN_HALT && !halted_)
        engine_.send_explicit_exit_notify();
    if (fatal_err != Error::SUCCESS) {
        fatal_error_ = fatal_err;
        fatal_text_ = err_text;
    }
    if (!driver_)
        throw tun_exception(err_text);
    CRVN_LOG("TUN Error: " << err_text);
    stop(true);
}

void Session::check_tls_warnings()
{
    for (std::string& text : tls_warning_texts(engine_.get_tls_warnings()))
        post_event(ClientEvent::Base::Ptr(new ClientEvent::Warn(std::move(text))));
}

// --- timers ---

template <typename F>
void Session::guarded(F&& f) noexcept
{
    // The method is noexcept, so an exception that got out would end the process. The inner try
    // covers logging and halt(), which may throw in their turn.
    try {
        f();
    } catch (const std::exception& e) {
        // Only a session without a driver throws out of its callbacks; the event loop must not see it.
        try {
            CRVN_LOG(e.what());
            halt(false);
        } catch (...) {
        }
    } catch (...) {
    }
}

// Arms the timer for the engine's next deadline, but leaves a pending one alone if it is close
// enough, which saves a re-arm per packet. A schedule of raw 0 means that no timer is pending.
void Session::set_housekeeping_timer()
{
    if (halted_)
        return;
    const Time next = engine_.next_housekeeping();
    const Time scheduled = housekeeping_schedule_;
    if (scheduled.raw() != 0) {
        if (next == scheduled)
            return;
        if (next > scheduled) {
            // With a timer at raw 10240, a deadline up to 11264 keeps it: it fires early and is
            // then armed again.
            if (!next.is_infinite() && next - scheduled <= housekeeping_later_threshold_)
                return;
        } else if (scheduled - next <= housekeeping_earlier_threshold_) {
            return;
        }
    }
    if (next.is_infinite()) {
        housekeeping_timer_.cancel();
        housekeeping_schedule_ = Time();
        return;
    }
    // A deadline already past is moved to the present, so the stored schedule is not older than
    // the clock.
    const Time at = std::max(next, now_);
    housekeeping_schedule_ = at;
    ++housekeeping_arms_;
    housekeeping_timer_.expires_at(at);
    // The handler holds a counted reference, so the session outlives a pending wait.
    housekeeping_timer_.async_wait([self = Ptr(this)](const std::error_code& error) {
        self->guarded([&] { self->housekeeping_callback(error); });
    });
}

void Session::housekeeping_callback(const std::error_code& error)
{
    if (error || halted_)
        return;
    try {
        update_now();
        // Cleared before the engine runs, because this timer has fired. With the old value left in
        // place, a next deadline within 1 s of it would pass for already scheduled, and
        // housekeeping would stop.
        housekeeping_schedule_ = Time();
        engine_.housekeeping();
        if (engine_.invalidated()) {
            // Without a driver the exception goes to the handler below, is rethrown as
            // client_exception, and guarded() halts the session.
            if (!driver_)
                throw session_invalidated();
            CRVN_LOG("Session invalidated: " << Error::name(engine_.primary()->invalidation_reason()));
            stop(true);
        }
        set_housekeeping_timer();
    } catch (const std::exception& e) {
        log_client_exception(e, "housekeeping_callback");
    }
}

// The interval travels with the handler, so that send_push_request_callback can work out the next
// wait from the last one.
void Session::schedule_push_request_callback(Time interval)
{
    if (halted_)
        return;
    push_request_timer_.expires_after(interval);
    push_request_timer_.async_wait([self = Ptr(this), interval](const std::error_code& error) {
        self->guarded([&] { self->send_push_request_callback(interval, error); });
    });
}

void Session::send_push_request_callback(Time interval, const std::error_code& error)
{
    // Retries end here as soon as pushed options have come in.
    if (error || halted_ || pushed_options_.partial())
        return;
    try {
        update_now();
        if (!get_config_announced_) {
            post_event(ClientEvent::Base::Ptr(new ClientEvent::GetConfig()));
            get_config_announced_ = true;
        }
        CRVN_LOG("Sending PUSH_REQUEST to server...");
        engine_.control_send("PUSH_REQUEST");
        engine_.flush(true);
        set_housekeeping_timer();
        if (pushed_options_.partial())
            return;
        if (auth_pending_) {
            // The 8 s also become the last interval: once authentication is no longer pending, 8 +
            // 1 exceeds the maximum and the next wait is 3 s.
            schedule_push_request_callback(push_request_pending);
            return;
        }
        const Time next = interval + push_request_step;
        // Starting from 0 the waits are 1, 2, 3, 3 s and so on, which puts the requests at about
        // 0, 1, 3, 6 and 9 s.
        schedule_push_request_callback(interval.is_infinite() || next >= push_request_max ? push_request_max : next);
    } catch (const std::exception& e) {
        log_client_exception(e, "send_push_request_callback");
    }
}

// Ends the session when fewer than bytes_threshold bytes pass through the tunnel within the
// duration. It may be called again: the link is made once and reused, while the observers and the
// timer are replaced.
void Session::start_inactivity_watch(Time duration, std::uint32_t bytes_threshold)
{
    if (halted_)
        return;
    inactive_duration_ = duration;
    inactive_bytes_threshold_ = bytes_threshold;
    if (!inactivity_link_)
        inactivity_link_ = std::make_shared<InactivityLink>(event_loop_, this);
    inactive_out_observer_ = InactivityLink::observer(inactivity_link_);
    statistics_->set_observer(SessionStats::TUN_BYTES_OUT, inactive_out_observer_);
    inactive_in_observer_ = InactivityLink::observer(inactivity_link_);
    statistics_->set_observer(SessionStats::TUN_BYTES_IN, inactive_in_observer_);
    schedule_inactive_timer();
}

// Runs on the loop thread, posted by an observer. With a threshold of 1000, 600 bytes change
// nothing; 500 more make 1100, which restarts the timer and sets the count to 0, so the surplus
// 100 is not carried over. A threshold of 0 restarts it on any report.
void Session::reset_inactive_timer(std::int64_t bytes)
{
    if (halted_)
        return;
    inactive_bytes_accumulated_ += static_cast<std::uint64_t>(bytes);
    if (inactive_bytes_accumulated_ >= inactive_bytes_threshold_) {
        inactive_bytes_accumulated_ = 0;
        schedule_inactive_timer();
    }
}

void Session::schedule_inactive_timer()
{
    if (halted_)
        return;
    inactive_timer_.expires_after(inactive_duration_);
    inactive_timer_.async_wait([self = Ptr(this)](const std::error_code& error) {
        self->guarded([&] { self->inactive_callback(error); });
    });
}

void Session::inactive_callback(const std::error_code& error)
{
    if (error || halted_)
        return;
    try {
        update_now();
        // When this returns true, the totals decide as well, compared with those of the last such
        // check. With a threshold of 1000 and a last total of 5000, a total of 6200 keeps the
        // session going and becomes the new base.
        if (statistics_->refresh_offload()) {
            const std::uint64_t total =
                statistics_->get_stat(SessionStats::TUN_BYTES_IN) + statistics_->get_stat(SessionStats::TUN_BYTES_OUT);
            if (total - inactive_last_total_ >= inactive_bytes_threshold_) {
                inactive_last_total_ = total;
                schedule_inactive_timer();
                return;
            }
        }
        // Only the code is set, and fatal_text_ stays as it is. The exit notice comes before
        // stop(), while the transport is still open.
        fatal_error_ = Error::INACTIVE_TIMEOUT;
        engine_.send_explicit_exit_notify();
        if (!driver_)
            throw inactive_timer_expired();
        CRVN_LOG("inactive timer expired");
        stop(true);
    } catch (const std::exception& e) {
        log_client_exception(e, "inactive_callback");
    }
}

// Keeps info events back until the hold ends. Once the list is full, further events are posted at
// once and so overtake the held ones; after the release the list is gone and events are posted
// directly.
void Session::hold_or_post_info(ClientEvent::Base::Ptr event)
{
    if (held_info_events_ && held_info_events_->size() < max_held_info_events)
        held_info_events_->push_back(std::move(event));
    else
        post_event(std::move(event));
}

// Starts the 1 s hold, after which info_hold_callback releases the list.
void Session::schedule_info_hold_callback()
{
    if (halted_)
        return;
    update_now();
    info_hold_timer_.expires_after(info_hold);
    info_hold_timer_.async_wait([self = Ptr(this)](const std::error_code& error) {
        self->guarded([&] { self->info_hold_callback(error); });
    });
}

void Session::info_hold_callback(const std::error_code& error)
{
    if (error || halted_)
        return;
    try {
        update_now();
        if (held_info_events_) {
            // Moving the list out leaves held_info_events_ null before the first event is posted,
            // which is what switches hold_or_post_info to direct posting. The events go out in the
            // order in which they were held.
            const auto held = std::move(held_info_events_);
            for (ClientEvent::Base::Ptr& event : *held)
                post_event(std::move(event));
        }
    } catch (const std::exception& e) {
        log_client_exception(e, "info_hold_callback");
    }
}

}  // namespace corvane::ClientProto
