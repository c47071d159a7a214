#pragma once
// The class through which an embedding application runs the core: it evaluates profiles and takes
// credentials, runs one blocking connect on the caller's thread, offers thread-safe entry points to stop,
// pause, resume, reconnect and send messages, reports statistics and the facts of the last connection,
// and calls the application back through its virtual operations (events, log lines, socket protection,
// external keys, the tun factory, a periodic clock tick).
//
// The class is abstract: the application subclasses it and implements at least the pure operations and
// new_tun_factory. One object serves one connect; a second connect on the same object fails.
//
// Threads: connect() runs every piece of core work of its connection on the calling thread, inside an
// event loop; events, log lines and external-key requests reach the virtual operations synchronously on
// that thread. Every other entry point may be called from any thread: those that reach into a running
// connection only post onto its loop. evaluate_config and submit_credentials must not run on two threads
// at once.
//
// The virtual operations are declared in this order on purpose: embedders rely on the slot order
// (0-22 the tun builder's, 23-24 the destructors, then 25-40 below).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/corvane/client/client_api_records.hpp"
#include "core/corvane/foundation/error_type.hpp"
#include "core/corvane/foundation/log_receiver.hpp"
#include "core/corvane/foundation/stop.hpp"
#include "core/corvane/foundation/time.hpp"
#include "core/corvane/init_process.hpp"
#include "core/corvane/openssl/ssl/sslctx.hpp"
#include "core/corvane/openssl/xkey/external_pki.hpp"
#include "core/corvane/tun/external_tun.hpp"
#include "core/corvane/tun/tun_builder_base.hpp"

namespace corvane {

// A transport the application supplies itself; declared for the facade's base list, not used here.
namespace ExternalTransport {
class Factory {
public:
    virtual ~Factory() = default;
};
}  // namespace ExternalTransport

namespace ClientAPI {

namespace Private {
class ClientState;
}

// One reference on the process-wide initialisation, held while the static operations run. The static
// operations take a holder to show that it exists; they do not otherwise use it. Never throws from its
// operations: failures come back in the records.
class StaticServices {
public:
    StaticServices() = default;
    StaticServices(const StaticServices&) = delete;
    StaticServices& operator=(const StaticServices&) = delete;

    // Evaluates a profile without a client: nothing of `config` is applied beyond the parse, the
    // data-channel-offload check and the profile facts.
    static EvalResult evaluate_config(const StaticServices& holder, const Config& config);
    // Merges a profile file (extension "crvn", any case) with the files it references; `follow` is the
    // ProfileMerge reference mode.
    static MergeResult merge_config(const StaticServices& holder, const std::string& path, int follow);
    // Merges a profile text; references are refused.
    static MergeResult merge_config_string(const StaticServices& holder, const std::string& profile_content);
    // The largest profile the parse accepts, in bytes (before the per-directive charges).
    static long max_profile_size();

private:
    InitProcess::Init init_;
};

// Ticks since the last packet from the server, as transport_statistics() reports it: -1 when none
// arrived (`last` 0), when `now` is infinite or when the age exceeds one day (88473600 ticks).
std::int32_t last_packet_received_age(Time last, Time now) noexcept;

class CorvaneClient : public TunBuilderBase,
                      public LogReceiver,
                      public ExternalTun::Factory,
                      public ExternalTransport::Factory,
                      public ExternalPKIBase {
public:
    // --- Profile and credentials (not during a connect on another thread) ---

    // Parses the profile into this client and, without error, applies the settings connect will use.
    // Never throws; the result is also kept for connect.
    EvalResult evaluate_config(const Config& config);
    // Replaces the credentials connect will hand to the connection. A malformed challenge cookie keeps
    // the previous ones and returns an error. Never throws.
    Status submit_credentials(const Credentials& credentials);
    // Takes a dynamic challenge apart; false (record untouched) when it does not parse.
    static bool parse_challenge_cookie(const std::string& cookie, ChallengeInfo& challenge);
    // The session token the server gave, once connect has set the client up; false (record untouched)
    // otherwise. Any thread.
    bool session_token(SessionToken& token);

    // --- The connection ---

    // Runs the connection on this thread until it ends; never throws. A second call on the same client
    // returns an error.
    Status connect();
    // Ends the running connection (nothing before connect has set it up). Any thread.
    void stop();
    // Posted onto the running connection's loop; nothing when it is not running. Any thread.
    void pause(const std::string& reason);
    void resume();
    void reconnect(int seconds);
    void post_cc_msg(const std::string& msg);
    void send_app_control_channel_msg(const std::string& protocol, const std::string& msg);
    // Starts a certificate check over the application control channel with a client certificate and
    // key (PEM), or with the external key of `alias`; without a CA the check's context needs none.
    // Nothing unless a connection is running. Any thread.
    void start_cert_check(const std::string& client_cert, const SecretString& client_key,
                          const std::optional<std::string>& ca);
    void start_cert_check_epki(const std::string& alias, const std::optional<std::string>& ca);

    // --- What the application reads (any thread) ---

    ConnectionInfo connection_info();
    static int stats_count();
    static std::string statistic_name(int index);
    std::int64_t statistic_value(int index);
    std::vector<std::int64_t> all_statistics();
    TunnelCounters tunnel_statistics();
    TransportCounters transport_statistics();
    void cancel_clock_tick();
    static std::string legal_notice();
    // "<prefix> [<sub_name>/]3.11.8 mac x86_64 64-bit"
    static std::string platform_text(const std::string& prefix, const std::string& sub_name);

    // --- Slots 25 to 40 ---

    // 23, 24.
    ~CorvaneClient() override;
    // 25. Before a transport socket connects; false fails the connection.
    virtual bool socket_protect(int socket, std::string remote, bool ipv6);
    // 26. True makes a connection time-out pause the connection instead of ending it.
    virtual bool pause_instead_of_timeout() = 0;
    // 27. One event, on the connect thread.
    virtual void on_event(const Event& event) = 0;
    // 28. One application-control message, on the connect thread.
    virtual void on_app_control_message(const AppControlMessage& msg) = 0;
    // 29. One log line, on the logging thread.
    void on_log(const LogLine& line) override = 0;
    // 30, 31. External-key requests, on the connect thread; set `error` to refuse.
    virtual void external_pki_cert_request(CertificateRequest& request) = 0;
    virtual void external_pki_sign_request(SignatureRequest& request) = 0;
    // 32. True installs the remote override (slot 33) for the connect.
    virtual bool remote_override_wanted();
    // 33. The next server to try; a thrown exception or a non-empty `error` refuses the move.
    virtual void override_remote(RemoteOverrideInfo& info);
    // 34. The clock tick, every clock_tick_ms while connected; exceptions are dropped.
    virtual void on_clock_tick();
    // 35. Attaches the client state to an event loop (its own) and the external stop of slot 39.
    virtual void attach_hook();
    // 36. After the connection is set up, before the loop runs.
    virtual void pre_run_hook();
    // 37. Runs the event loop until it has no more work; a loop error is thrown as std::system_error.
    virtual void run_event_loop();
    // 38. After a failure once the connection started: stops it and runs the ready handlers once.
    virtual void stop_session_hook();
    // 39. A Stop whose stop() also stops this client (not owned; must outlive the connect), or null.
    virtual Stop* external_stop();
    // 40. Signs through slot 31 for the TLS layer.
    bool sign(const std::string& alias, const std::string& data, std::string& sig, const std::string& algorithm,
              const std::string& hashalg, const std::string& saltlen) override;

protected:
    CorvaneClient();

    // The state, for subclasses that replace the hooks.
    Private::ClientState& state() noexcept { return *state_; }

private:
    friend class Private::ClientState;
    friend class MyClientEvents;

    // Cancels a pending clock tick; event-loop thread.
    void cancel_clock_tick_here();
    // The apply step of evaluation on the client; failures set the result's error.
    void process_config(const Config& config, EvalResult& eval);
    // Builds the connection; sets `started` once the driver runs, and `status` for an ending that is
    // not an exception.
    void setup(Status& status, bool& started);
    // Whether a driver exists and has stopped for good. Any thread.
    bool driver_halted() const;
    // The current connection ends with its session instead of restarting.
    void mark_no_restart();
    // Whether a certificate check can start: connect has started and a driver exists.
    bool cert_check_possible() const;
    // Hands a certificate check's TLS configuration to the current session, on the loop.
    void install_cert_check(RCPtr<OpenSSLContext::Config> config);
    // Runs `f(driver)` when a connection is running and its driver is not halted.
    template <typename F>
    void with_running_driver(F&& f);
    // The failure steps of an external-key request: events, count, no further restart.
    void external_pki_failure(const ExternalPKIRequest& request, Error::Type type);
    // Adds what a data-channel offload counted, before the counters are read.
    void refresh_offload_stats();

    std::unique_ptr<Private::ClientState> state_;
};

}  // namespace ClientAPI
}  // namespace corvane
