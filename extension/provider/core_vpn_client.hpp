#pragma once
// The provider's core client: the client facade's callbacks connected to the provider through the
// system interface. Every core event becomes a VpnEvent for the provider and an "EVENT: " line in the
// core log, with sign-in URLs and challenge cookies hidden from the log and texts shown as displayText
// shows them there (escaped, long ones cut short; the provider still receives the full texts);
// "OPTIONS:" log lines also become an OPTIONS event, and they and "PUSH UPDATE:" lines are logged cut
// short at kOptionsLogLimit; an attempt that failed on the way to the server, which the core only logs,
// is told to the system with its reason; application-control messages pass only for the protocols the
// provider knows; external-key requests go to the key source their alias names; the tun factory is the
// system tun client's. A connection that has once succeeded is kept
// alive across connection time-outs: the driver pauses instead of ending and is resumed at once.
//
// A connection that keeps failing the same way (a server name that does not resolve) would log the
// same few lines at every attempt, every few seconds. From the first RECONNECTING until the next
// CONNECTED, a core-log line is logged once per interval (platform::log::RepeatSummary), the lines
// it stands for counted in it; CONNECTED, or the client's end, says how many lines were not logged.
// The dump of an update that comes within kUpdateLogInterval of the last one logged whole is not
// logged, as the tun client logs nothing of such an update (it says how many there were).
//
// One client per start or credential retry; its connect runs through `connectCore` on the provider's
// connect thread, where the events, log lines and key requests arrive (a certificate check that the
// provider starts asks for its certificate on the provider's thread). `requestStop`,
// `dumpDisconnectStats` and the facade's thread-safe entry points may be called from any thread.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "core/corvane/client/corvane_client.hpp"
#include "extension/provider/attempt_failures.hpp"
#include "extension/provider/power_event_coordinator.hpp"
#include "extension/tun/system_interface.hpp"
#include "extension/tun/tunnel_log.hpp"
#include "platform/foundation/thread_cpu.hpp"
#include "platform/log/burst_summary.hpp"
#include "platform/log/repeat_summary.hpp"

namespace core_vpn_client_detail {
// The stop handed to the connect. A base of its own, constructed before the client facade and destroyed
// after it: the facade's state keeps a scope registered with it until the facade is gone.
struct ExternalStop {
    corvane::Stop stop_;
};
}  // namespace core_vpn_client_detail

class CoreVpnClient : private core_vpn_client_detail::ExternalStop,
                      public corvane::ClientAPI::CorvaneClient,
                      public PausableCore {
public:
    // `system` is not owned; the provider keeps it alive longer than every client.
    explicit CoreVpnClient(ISystemInterface& system);
    ~CoreVpnClient() override;

    // Stops the connect, also one that has not set itself up yet: the stop handed to the connect
    // (slot 39) is stopped first, so the connect ends as soon as its setup registers with it.
    void requestStop();
    bool stopRequested() const { return stop_.is_stopped(); }

    // Whether "CONNECTED" has been seen.
    bool hasConnected() const { return hasConnected_.load(); }
    // The server the profile names first, for the reasons of failed attempts (attempt_failures.hpp).
    // Before the connect.
    void setFirstRemote(std::string host, std::string port) { attempts_.setFirstRemote(std::move(host), std::move(port)); }

    // For the power-event coordinator: the facade's pause and resume.
    void pause(const std::string& reason) override { CorvaneClient::pause(reason); }
    void resume() override { CorvaneClient::resume(); }

    // --- The facade's callbacks ---
    bool socket_protect(int socket, std::string remote, bool ipv6) override;
    bool pause_instead_of_timeout() override { return hasConnected_.load(); }
    void on_event(const corvane::ClientAPI::Event& event) override;
    void on_app_control_message(const corvane::ClientAPI::AppControlMessage& msg) override;
    void on_log(const corvane::ClientAPI::LogLine& line) override;
    void external_pki_cert_request(corvane::ClientAPI::CertificateRequest& request) override;
    void external_pki_sign_request(corvane::ClientAPI::SignatureRequest& request) override;
    corvane::Stop* external_stop() override { return &stop_; }
    corvane::TunClientFactory::Ptr new_tun_factory(const corvane::ExternalTunSettings& settings,
                                                   const corvane::OptionList& profile) override;

private:
    friend corvane::ClientAPI::Status connectCore(CoreVpnClient& client);
    friend void dumpDisconnectStats(CoreVpnClient& client);

    // Logs one core-log text, through the summary of repeated attempts while they go on.
    void logCoreText(const std::string& text);
    // Ends the repeated attempts (connected, or the client ends): says what their summary held back.
    void endRetries();

    ISystemInterface* const system_;
    // Read from the core's log lines on the connect's thread: each failed attempt is told to the system.
    AttemptFailures attempts_;
    std::atomic<bool> hasConnected_{false};
    std::atomic<bool> statsDumped_{false};
    // The CPU clock of the thread that runs connect, taken there.
    std::mutex coreThreadMutex_;
    std::optional<platform::foundation::ThreadCpu> coreThread_;
    // The repeated attempts: since the first RECONNECTING, until CONNECTED.
    std::mutex retryMutex_;
    bool retrying_ = false;
    std::optional<platform::log::RepeatSummary> retryLines_;
    std::uint64_t retryLinesHeld_ = 0;
    // Which updates' dumps are logged (the core's thread).
    platform::log::BurstSummary updateDumps_{kUpdateLogInterval};
};

// Runs the client's connect on the calling thread until it ends, then writes the disconnect statistics;
// the crypto library's state of this thread is released on every way out. Returns connect's status.
corvane::ClientAPI::Status connectCore(CoreVpnClient& client);
// Writes the raw and the performance statistics to the core log, at most once per client, and only
// when a statistic is not 0 or the client has connected. Any thread.
void dumpDisconnectStats(CoreVpnClient& client);
// One line per statistic that is not 0, in index order: `indent`, name, " : ", value, LF.
std::string formatNonZeroStats(corvane::ClientAPI::CorvaneClient& client, const std::string& indent);
// What may leave the provider of an event's info (the core log, host control): the info without
// sign-in URLs and challenge cookies.
std::string redactedEventInfo(const std::string& name, const std::string& info);
// That info as the core log shows it: as displayText shows text, line feeds kept (control and format
// characters escaped; of a long text, such as a server's INFO message, only its first KiB and its
// length).
std::string displayedEventInfo(const std::string& name, const std::string& info);
