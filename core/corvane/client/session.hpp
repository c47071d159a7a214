#pragma once
// One connection attempt of the client. The connection driver makes a Session per attempt, starts it and
// receives its end. The session owns the protocol engine (ProtoContext), the transport client that carries
// the engine's packets to the server and, once the server's options are complete, the tun client that
// exchanges IP packets with the system. It sits between the three: the engine's callback object, the
// transport's parent and the tun client's parent.
//
// Road of a connection: start() creates and starts the transport; transport_connecting() starts the engine
// (initial reset); the first server packet raises CONNECTING; when the first key is active the session
// repeats PUSH_REQUEST until the server's options start arriving; the control messages of the server go
// to their handlers by ControlMessageKind; tun and transport packets pass through the engine in place.
// Every failure ends the attempt in an orderly way with an error type and text that the driver reads.
//
// Timers (all AsioTimer on the core clock): housekeeping (the engine's retransmissions, key events and
// keepalive), push request, inactivity ("inactive" pushed by the server) and the INFO hold.
//
// Threads: everything runs on the connection's event-loop thread; the count is the plain one and nothing
// is locked. Every timer wait and every posted call holds a counted reference, so a session lives until
// the last of them has run, and each of them does nothing once the session is halted. The inactivity
// observers are the one exception: the statistics may call them on any thread, so they hold neither the
// session nor its count (see InactivityLink in session.cpp).
//
// The virtual operations are declared in this order on purpose: embedders rely on the slot order.

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/corvane/client/acc_handshaker.hpp"
#include "core/corvane/client/control_message.hpp"
#include "core/corvane/client/notify_callback.hpp"
#include "core/corvane/client/session_text.hpp"
#include "core/corvane/config/client_creds.hpp"
#include "core/corvane/config/option_list_continuation.hpp"
#include "core/corvane/config/pushed_options_filter.hpp"
#include "core/corvane/config/session_config.hpp"
#include "core/corvane/foundation/asio_timer.hpp"
#include "core/corvane/foundation/client_event.hpp"
#include "core/corvane/foundation/error_type.hpp"
#include "core/corvane/foundation/exception.hpp"
#include "core/corvane/foundation/option_list.hpp"
#include "core/corvane/foundation/rc.hpp"
#include "core/corvane/foundation/session_stats.hpp"
#include "core/corvane/foundation/time.hpp"
#include "core/corvane/protocol/app_control.hpp"
#include "core/corvane/protocol/compress_context.hpp"
#include "core/corvane/protocol/proto_context.hpp"
#include "core/corvane/transport/transport_client.hpp"
#include "core/corvane/tun/tun_client.hpp"

namespace corvane::ClientProto {

class Session : public ProtoContextCallbackInterface,
                public TransportClientParent,
                public TunClientParent,
                public RC<thread_unsafe_refcount> {
public:
    using Ptr = RCPtr<Session>;
    using Config = SessionConfig;

    // What the session throws instead of stopping when it has no driver.
    CRVN_SIMPLE_EXCEPTION(session_invalidated);     // "session_invalidated"
    CRVN_SIMPLE_EXCEPTION(inactive_timer_expired);  // "inactive_timer_expired"
    CRVN_EXCEPTION(transport_exception);            // "transport_exception: <text>"
    CRVN_EXCEPTION(proxy_exception);                // "proxy_exception: <text>"
    CRVN_EXCEPTION(tun_exception);                  // "tun_exception: <text>"
    CRVN_EXCEPTION(client_exception);               // "client_exception: <text>"
    CRVN_SIMPLE_EXCEPTION(authentication_failed);   // "authentication_failed"
    CRVN_EXCEPTION(client_halt_restart);            // "client_halt_restart: <rendered message>"
    CRVN_SIMPLE_EXCEPTION(relay_event);             // "relay_event"

    // INFO events held until one second after CONNECTED at most; later ones are posted at once.
    static constexpr std::size_t max_held_info_events = 1024;
    // Control messages refused for their characters that a session says with a WARN event; the rest
    // are logged only, so that a server cannot flood the events.
    static constexpr std::size_t max_refused_messages_said = 8;

    // Takes over the configuration's factories, statistics, events, credentials and filter, copies its
    // limits and flags, resets the engine (new session id, new primary key). Never touches the network.
    // `driver` (not owned) may be null. Points the configuration's clock at the session's own time, so
    // the configuration must not be used by another engine while this session lives.
    Session(asio::io_context& io_context, const Config& config, NotifyCallback* driver);

    // 1. Creates and starts the transport (a relay factory's transport is already connected).
    void start();
    // 2. Ends the session once: cancels the timers, drops the inactivity observers, tells the driver when
    // `call_terminate` is set, then stops the tun client and the transport. Idempotent.
    void stop(bool call_terminate);
    // Application text for the server: sent when it is UTF-8 without control characters, otherwise
    // refused with an UNSUPPORTED_FEATURE event. Ignored once halted.
    void post_cc_msg(const std::string& msg);
    // Control-channel text, unchecked (queued until the key is active). Ignored once halted.
    void send_control_text(const std::string& msg);

    // --- the application control channel (session_app_control.cpp) ---
    // The protocol whose messages carry the certificate check's TLS records; never the application's.
    static constexpr const char* certcheckProto = "cck1";
    // One "ACC," message from the server: a completed message goes to the certificate check ("cck1"),
    // to the application as CUSTOM_CONTROL (an announced protocol) or is logged and dropped. Throws
    // parse_acc_message (or the Base64 decoder's error) on a malformed message.
    void handle_app_control(const std::string& msg);
    // An application message for the server: UNSUPPORTED_FEATURE (nothing sent) when the server did not
    // announce the protocol; otherwise sent as "ACC," control messages. Throws std::invalid_argument
    // when no encoding the server allows fits the message or its limit leaves no room.
    void send_app_control(const std::string& protocol, const std::string& message);
    // Starts a certificate check with `config` (replacing any earlier one) and sends its first records.
    // Failures are logged; the session goes on.
    void install_cert_check(SSLConfigAPI::Ptr config);
    // Drives the check with one received "cck1" payload (empty: none) and sends what it answers.
    // Failures, a missing check included, are logged; the session goes on.
    void run_cert_check(const std::string& text);
    // The certificate check's TLS session (null before the first check): its outcome.
    const SSLAPI::Ptr& cert_check_ssl() const noexcept { return acc_handshaker_.ssl(); }

    // The driver's reads.
    bool is_halted() const noexcept { return halted_; }
    Error::Type fatal_error() const noexcept { return fatal_error_; }
    const std::string& fatal_text() const noexcept { return fatal_text_; }
    std::int64_t restart_delay_ms() const noexcept { return restart_delay_ms_; }
    std::uint32_t list_advance_mode() const noexcept { return list_advance_mode_; }
    bool first_packet_received() const noexcept { return connecting_announced_; }
    bool reached_connected() const noexcept { return static_cast<bool>(connected_event_); }
    const TunClient::Ptr& tun_client() const noexcept { return tun_client_; }

    // The driver's steps. Tells the server that the client leaves (datagram transports only; nothing
    // once halted). Before start: replaces the transport factory (a relay hand-over's). The transport
    // (null before start), which a relay hand-over swaps for a placeholder while the session stops.
    void send_explicit_exit_notify();
    void set_transport_factory(TransportClientFactory::Ptr factory) { transport_factory_ = std::move(factory); }
    TransportClient::Ptr& transport() noexcept { return transport_; }

    // Test hooks: how often the housekeeping timer was (re)armed, and the lookup the connect-time
    // hardware-address peer information uses (MacGatewayInfo by default).
    std::uint64_t housekeeping_arms() const noexcept { return housekeeping_arms_; }
    void set_gateway_lookup(GatewayLookup lookup) { gateway_lookup_ = std::move(lookup); }

    // --- ProtoContextCallbackInterface ---
    ~Session() override;
    void control_net_send(const Buffer& net_buf) override;
    void control_recv(BufferPtr&& app_bp) override;
    void client_auth(Buffer& buf) override;
    void server_auth(const std::string& username, const BufferAllocated& password, const std::string& peer_info,
                     const AuthCert::Ptr& auth_cert) override;
    bool supports_epoch_data() override;
    void active(bool primary) override;

    // --- TransportClientParent ---
    void transport_recv(BufferAllocated& buf) override;
    void send_queue_drained() override;
    // --- TunClientParent ---
    void tun_recv(BufferAllocated& buf) override;
    bool tun_recv_ready() const override;
    // --- TransportClientParent ---
    bool keepalive_enabled() const override;
    void disable_keepalive(std::uint32_t& keepalive_ping, std::uint32_t& keepalive_timeout) override;
    void transport_resolving() override;
    void transport_waiting_for_proxy() override;
    void transport_waiting() override;
    void transport_connecting() override;
    void transport_error(Error::Type fatal_err, const std::string& err_text) override;
    void proxy_error(Error::Type fatal_err, const std::string& err_text) override;
    // --- TunClientParent ---
    void tun_configuring() override;
    void tun_adding_routes() override;
    void tun_event(ClientEvent::Base::Ptr event) override;
    void tun_connected() override;
    void tun_error(Error::Type fatal_err, const std::string& err_text) override;

    // --- the session's own ---
    // Posts a WARN event for each weak-signature flag of the primary key's TLS session, MD5 first.
    virtual void check_tls_warnings();

private:
    struct InactivityLink;

    // Reads the core clock into the time the engine runs on.
    void update_now();
    void post_event(ClientEvent::Base::Ptr event);
    // Unexpected exception of an entry point or callback; ends the session, with CLIENT_RESTART and the
    // exception's text where nothing else gave the session's error.
    void log_client_exception(const std::exception& e, const char* method);
    // The user of credentials, auth message and CONNECTED event; empty without credentials.
    std::string auth_user() const;
    // Hands the message to its handler.
    void dispatch_control_message(const ControlMessage& msg);
    // A message refused for its characters (in `option`, for a push: pushed_option_screen.hpp): a
    // PUSH_REPLY the session still waits for ends it (CLIENT_RESTART, the reason); any other is said
    // with a WARN event (the first few of a session).
    void refuse_control_message(std::string_view text, const std::string& option = {});

    // Timers.
    void set_housekeeping_timer();
    void housekeeping_callback(const std::error_code& error);
    void schedule_push_request_callback(Time interval);
    void send_push_request_callback(Time interval, const std::error_code& error);
    void reset_inactive_timer(std::int64_t bytes);
    void schedule_inactive_timer();
    void inactive_callback(const std::error_code& error);
    void info_hold_callback(const std::error_code& error);
    // Runs a timer callback; an exception that the session throws because it has no driver ends the
    // session here (logged with its text) instead of leaving the event loop.
    template <typename F>
    void guarded(F&& f) noexcept;
    // stop() without the counted self-reference (the destructor's).
    void halt(bool call_terminate);

public:
    // --- the timers' entry points used by the push handling ---
    // Starts the inactivity watch with the duration and byte threshold read from "inactive".
    void start_inactivity_watch(Time duration, std::uint32_t bytes_threshold);
    // Arms the INFO hold timer for 1 s; held INFO events are posted in order when it fires.
    void schedule_info_hold_callback();
    // Posts an INFO event, or holds it while the INFO hold has not yet ended (at most
    // max_held_info_events; the ones beyond are posted at once).
    void hold_or_post_info(ClientEvent::Base::Ptr event);

    // --- the server's pushed options (session_push.cpp) ---
    // "PUSH_REPLY,...": collects the options; once they are complete, logs them and applies them to the
    // transport, the engine, the credentials and a new tun client, then announces CONNECTED. A reply to a
    // complete list only refreshes the session token. A rejected option restarts the session.
    void handle_push_reply(const std::string& msg);
    // "PUSH_UPDATE,...": merges an update into the complete list and, once the update is complete, hands
    // the merged list to the tun client; when the tun client refuses it, the list returns to what it was
    // before the update's first message. Ignored (logged) until a PUSH_REPLY has completed the list.
    void handle_push_update(const std::string& msg);
    // The list for the log, one "<index> [word] [word]..." line each; "auth-token" is redacted.
    static std::string render_options(const OptionList& options);
    // Reads "inactive" and starts the inactivity watch; a bad value is logged and ignored.
    void process_inactive(OptionList& options);
    // WARN for a 64-bit block cipher, COMPRESSION_ENABLED for a compressing method; throws the fatal
    // COMPRESS_ERROR for one that the client's policy forbids.
    void post_connect_warnings();
    // The server's application-control protocols for the application, when it announced any.
    void post_supported_protocols();

    // --- the server's control messages and authentication outcomes (session_server_messages.cpp) ---
    // Each sets the session's error type and reason, then stops the session (or, without a driver,
    // throws authentication_failed, client_halt_restart or relay_event).
    void handle_auth_failed(const std::string& msg);
    // The text after "AUTH_FAILED,TEMP": reads the "[backoff n, advance no|addr|remote]" flags into the
    // restart delay and list advance mode, and returns the reason after ':'.
    std::string parse_auth_failed_temp(std::string_view flags_and_reason);
    void handle_halt_restart(const std::string& msg);
    // "INFO,..." or "INFO_PRE,...".
    void handle_info(const std::string& msg, bool info_pre);
    void handle_auth_pending(const std::string& msg);
    void handle_relay();
    // "auth-token" and "auth-token-user" of a push become the session token and user.
    void apply_auth_token(OptionList& options);
    // Every "echo" option becomes an ECHO event.
    void post_echo_events(OptionList& options);

private:
    Time now_;  // the current time of the engine and its configuration
    ProtoConfig::Ptr proto_config_;
    ProtoContext engine_;
    asio::io_context& event_loop_;
    TransportClientFactory::Ptr transport_factory_;
    TransportClient::Ptr transport_;
    TunClientFactory::Ptr tun_factory_;
    TunClient::Ptr tun_client_;
    std::uint32_t send_queue_limit_;
    bool transport_has_queue_ = false;
    NotifyCallback* driver_;  // not owned; may be null
    Time housekeeping_schedule_;
    Time housekeeping_earlier_threshold_;
    Time housekeeping_later_threshold_;
    AsioTimer housekeeping_timer_;
    AsioTimer push_request_timer_;
    bool halted_ = false;
    OptionListContinuation pushed_options_;
    // The complete list as it was before the first message of the update under way; none between updates.
    std::optional<OptionListContinuation> options_before_update_;
    ClientCreds::Ptr credentials_;
    ProtoContextCompressionOptions::Ptr compression_policy_;
    bool connecting_announced_ = false;
    bool get_config_announced_ = false;
    bool auth_pending_ = false;
    SessionStats::Ptr statistics_;
    ClientEvent::Queue::Ptr events_;
    RCPtr<ClientEvent::Connected> connected_event_;
    bool connected_announced_ = false;
    bool push_completed_once_ = false;  // a PUSH_REPLY completed the list; updates may follow
    bool echo_enabled_;
    bool info_enabled_;
    Error::Type fatal_error_ = Error::SUCCESS;
    std::string fatal_text_;
    OptionList::Limits push_limits_;
    PushedOptionsFilter::Ptr push_filter_;
    AsioTimer inactive_timer_;
    Time inactive_duration_;
    std::uint32_t inactive_bytes_threshold_ = 0;
    std::uint64_t inactive_bytes_accumulated_ = 0;
    std::uint64_t inactive_last_total_ = 0;
    std::shared_ptr<InactivityLink> inactivity_link_;  // created with the first watch
    std::shared_ptr<const SessionStats::Observer> inactive_out_observer_;
    std::shared_ptr<const SessionStats::Observer> inactive_in_observer_;
    std::unique_ptr<std::list<ClientEvent::Base::Ptr>> held_info_events_;
    AsioTimer info_hold_timer_;
    std::int64_t restart_delay_ms_ = 0;
    std::uint32_t list_advance_mode_ = 1;

    std::size_t refused_messages_said_ = 0;
    std::uint64_t housekeeping_arms_ = 0;
    GatewayLookup gateway_lookup_;
    AppControlReassembly acc_reassembly_;
    AccHandshaker acc_handshaker_;
};

}  // namespace corvane::ClientProto
