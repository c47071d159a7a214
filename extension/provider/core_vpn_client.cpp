/*
 * Connects the core's client callbacks to the extension's system interface. connectCore runs one
 * session on the calling thread; meanwhile the core reports events, log lines, certificate and
 * signature requests here, and they are logged, filtered and passed to system_. Log lines feed the
 * record of connection attempts, which in turn supplies the text of WAIT events and the reasons
 * for failed attempts. Between RECONNECTING and CONNECTED, or the end of the session, repeated log
 * lines are folded into counts. The disconnect statistics are written at most once per client.
 */
#include "extension/provider/core_vpn_client.hpp"

#include <openssl/crypto.h>

#include <sstream>
#include <utility>

#include "extension/provider/app_control.hpp"
#include "extension/provider/external_key_alias.hpp"
#include "extension/provider/provider_log.hpp"
#include "extension/tun/core_tun_client.hpp"
#include "extension/tun/display_text.hpp"
#include "extension/tun/tunnel_log.hpp"
#include "platform/dispatch/clock.hpp"

using namespace corvane::ClientAPI;

namespace {

// The core's dumps of the options the server pushed: logged cut short, handed on whole.
bool isOptionsDump(const std::string& line)
{
    return line.starts_with("OPTIONS:") || line.starts_with("PUSH UPDATE:");
}

// Marks a request as failed with the text the core is to report. The alias flag is set on request
// and otherwise left as it was, so that a failed fetch or signature can be told apart from an
// unusable alias.
void refuse(ExternalPKIRequest& request, std::string text, bool invalidAlias)
{
    request.error = true;
    request.error_text = std::move(text);
    if (invalidAlias)
        request.invalid_alias = true;
}

}  // namespace

// Hides secrets in an event's details before they are logged. A dynamic challenge is recognised by
// the event's name, the two web sign-in forms by how the info begins, so those are caught under
// any event name; the kind of event stays readable in the log.
std::string redactedEventInfo(const std::string& name, const std::string& info)
{
    if (info.empty())
        return {};
    if (name == "DYNAMIC_CHALLENGE")
        return "[challenge cookie redacted]";
    if (info.starts_with("OPEN_URL"))
        return "OPEN_URL [redacted]";
    if (info.starts_with("WEB_AUTH"))
        return "WEB_AUTH [redacted]";
    return info;
}

std::string displayedEventInfo(const std::string& name, const std::string& info)
{
    // Redaction comes first, because it tests how the original info begins; the text is made
    // displayable and limited in length afterwards.
    return displayText(redactedEventInfo(name, info), kDisplayTextLimit, LineFeeds::Keep);
}

// Keeps a plain pointer without owning it, so the system interface must outlive this client.
CoreVpnClient::CoreVpnClient(ISystemInterface& system) : system_(&system) {}

CoreVpnClient::~CoreVpnClient()
{
    // The same mutex covers the reading of the thread's CPU time in dumpDisconnectStats.
    std::lock_guard<std::mutex> g(coreThreadMutex_);
    coreThread_.reset();
}

void CoreVpnClient::requestStop()
{
    stop_.stop();
    stop();
}

// Answers success for any socket and does nothing to it.
bool CoreVpnClient::socket_protect(int, std::string, bool)
{
    providerLog().debug("socket_protect");
    return true;
}

void CoreVpnClient::on_event(const Event& event)
{
    // Works on a copy, since event.info is tested unchanged for PAUSE below. A connection time-out
    // gets the non-zero counters as its details instead of the core's text.
    std::string info = event.name == "CONNECTION_TIMEOUT" ? formatNonZeroStats(*this, "  ") : event.info;
    // The core's WAIT (sent, no answer yet) names nothing: it is said with where the attempt went, so that
    // a start still waiting says what for.
    if (event.name == "WAIT" && info.empty())
        info = displayText(attempts_.underWay());
    // The retry state changes before the event is logged: the summary of held lines then precedes
    // the CONNECTED line, and the RECONNECTING line is itself counted as a line that may repeat.
    if (event.name == "CONNECTED") {
        endRetries();
    } else if (event.name == "RECONNECTING") {
        std::lock_guard<std::mutex> g(retryMutex_);
        retrying_ = true;
    }
    logCoreText("EVENT: " + event.name + " " + displayedEventInfo(event.name, info));
    // The system gets the details unredacted, because it has to act on a challenge or a sign-in
    // URL; redaction applies to the log line above.
    system_->onEvent(VpnEvent{event.name, info, event.error, event.fatal});

    if (event.name == "CONNECTED") {
        // Remembered for the rest of the client's life, so that a session that did connect gets
        // its disconnect report even when the counters are all zero.
        hasConnected_.store(true);
        system_->onTunnelStarted();
    } else if (event.name == "PAUSE" && event.info.empty()) {
        // The driver parked the connection instead of ending it on a connection time-out (only once
        // connected): start the next attempt now rather than wait for a resume.
        providerLog().log("connection timeout parked the session — resuming retry loop");
        CorvaneClient::resume();
    }
}

void CoreVpnClient::on_app_control_message(const AppControlMessage& msg)
{
    // The log notes that a message came, and for an unknown protocol its name made displayable,
    // but not the payload.
    logCore("ACC Event RECEIVED");
    if (isKnownAppControlProtocol(msg.protocol))
        system_->onAppControlMessage(msg.protocol, msg.payload);
    else
        logCore("ERROR: UNKNOWN PROTOCOL \"" + displayText(msg.protocol) + "\"");
}

void CoreVpnClient::on_log(const LogLine& line)
{
    // An update within the interval after the last one logged whole is not dumped (the tun client says
    // how many there were).
    if (line.text.starts_with("PUSH UPDATE:") && !updateDumps_.count().write)
        return;
    // Shortening affects the log alone; the OPTIONS event below carries the whole line. Lines
    // other than option dumps go on to the attempt reader, which returns a reason when a line ends
    // an attempt.
    logCoreText(isOptionsDump(line.text) ? displayText(line.text, kOptionsLogLimit, LineFeeds::Keep, kOptionsLogLines)
                                         : line.text);
    if (line.text.starts_with("OPTIONS:"))
        system_->onEvent(VpnEvent{"OPTIONS", line.text, false, false});
    else if (const auto failed = attempts_.onLogLine(line.text, platform::dispatch::clock()->now()))
        system_->onConnectAttemptFailed(displayText(*failed));  // names and messages from outside, shown safe
}

// Logs a line, folding repeats while the client is retrying. A count of 0 holds the line back, 1
// logs it as it is, and a higher count logs it with the number of occurrences it stands for.
// Outside a retry phase the count stays 1 and the line passes straight through.
void CoreVpnClient::logCoreText(const std::string& text)
{
    std::uint64_t count = 1;
    {
        std::lock_guard<std::mutex> g(retryMutex_);
        if (retrying_) {
            if (!retryLines_)
                retryLines_.emplace();
            count = retryLines_->count(text);
            if (count == 0)
                ++retryLinesHeld_;
            else
                retryLinesHeld_ -= count - 1;
        }
    }
    // The mutex is released by now, so writing the log does not hold up a change of the retry
    // state.
    if (count == 1) {
        logCore(text);
    } else if (count > 1) {
        // The line's own line feed last.
        const bool lf = text.ends_with('\n');
        // For a count of 5, "refused\n" becomes "refused [5 times since its last line]\n"; the
        // four held occurrences were taken off retryLinesHeld_ above, so endRetries does not
        // report them again.
        logCore(text.substr(0, text.size() - (lf ? 1 : 0)) + " [" + std::to_string(count) + " times since its last line]" +
                (lf ? "\n" : ""));
    }
}

// Closes a retry phase and reports the lines still held back. It runs on CONNECTED and again when
// the connect returns; a second call finds the total at 0 and logs nothing.
void CoreVpnClient::endRetries()
{
    std::uint64_t held = 0;
    {
        std::lock_guard<std::mutex> g(retryMutex_);
        retrying_ = false;
        // Dropping the counts lets the next retry phase log its first lines in full again.
        retryLines_.reset();
        held = std::exchange(retryLinesHeld_, 0);
    }
    if (held != 0)
        logCore("repeated connection attempts: " + std::to_string(held) + " of their log lines were not logged again\n");
}

// Fetches the certificate from the source that the alias's class selects. Each branch either fills
// the request or refuses it, so the core does not get an empty answer without an error.
void CoreVpnClient::external_pki_cert_request(CertificateRequest& request)
{
    providerLog().debug("external_pki_cert_request alias=%{public}s", request.alias);
    std::string error;
    switch (classifyPkiAlias(request.alias)) {
    case PkiAliasClass::DevicePosture: {
        std::string cert, chain;
        if (system_->dpcEpkiCert(cert, chain, error)) {
            request.cert = std::move(cert);
            request.supporting_chain = std::move(chain);
        } else {
            // The alias is blamed only if the failure came with neither an error text nor a
            // certificate; with an error text, that text is the reason.
            refuse(request, error, error.empty() && cert.empty());
        }
        return;
    }
    case PkiAliasClass::Token: {
        auto cert = system_->tokenCert(tokenKeyIdFromAlias(request.alias), error);
        // The fetched text is checked and not just the error string, so an empty or non-PEM answer
        // is refused even when no error was given.
        if (isPemCertificate(cert)) {
            providerLog().debug("external_pki_cert_request: filled from CTK agent (%zu bytes)", cert.size());
            request.cert = std::move(cert);
        } else {
            refuse(request, "external_pki: ctk cert: " + (error.empty() ? std::string("fetch failed") : error), true);
        }
        return;
    }
    case PkiAliasClass::Keychain: {
        auto cert = system_->keychainCert(request.alias, error);
        if (isPemCertificate(cert)) {
            providerLog().debug("external_pki_cert_request: filled from keychain agent (%zu bytes)", cert.size());
            request.cert = std::move(cert);
        } else {
            refuse(request, "external_pki: keychain cert: " + (error.empty() ? std::string("not found") : error), true);
        }
        return;
    }
    case PkiAliasClass::Unrecognized:
        refuse(request, "external_pki: unrecognized cert alias", true);
        return;
    }
}

// Has the data signed by the holder of the key that the alias names; the private key itself does
// not pass through here. The refusals leave invalid_alias unset, unlike those for certificates.
// The log gets the alias and algorithm, not the data.
void CoreVpnClient::external_pki_sign_request(SignatureRequest& request)
{
    providerLog().debug("external_pki_sign_request alias=%{public}s algo=%{public}s", request.alias, request.algorithm);
    std::string error;
    std::string sig;
    const auto kind = classifyPkiAlias(request.alias);
    switch (kind) {
    case PkiAliasClass::Token:
        sig = system_->tokenSign(tokenKeyIdFromAlias(request.alias), request.data, request.algorithm,
                                 request.hash_algorithm, error);
        break;
    case PkiAliasClass::Keychain:
        sig = system_->keychainSign(request.alias, request.data, request.algorithm, request.hash_algorithm, error);
        break;
    case PkiAliasClass::DevicePosture:
        sig = system_->dpcEpkiSign(request.data, request.algorithm, request.hash_algorithm, request.salt_len, error);
        break;
    case PkiAliasClass::Unrecognized:
        refuse(request, "external_pki: unrecognized sign alias", false);
        return;
    }
    // An empty signature is the sign of failure for all three key holders, whether or not they
    // gave an error text.
    if (!sig.empty()) {
        request.sig = std::move(sig);
        return;
    }
    // A token error gets a prefix naming the step; the other holders' error texts are passed on as
    // they came.
    if (kind == PkiAliasClass::Token)
        refuse(request, "external_pki: token sign: " + (error.empty() ? std::string("sign failed") : error), false);
    else
        refuse(request, error.empty() ? std::string("external_pki: sign failed") : error, false);
}

corvane::TunClientFactory::Ptr CoreVpnClient::new_tun_factory(const corvane::ExternalTunSettings& settings,
                                                              const corvane::OptionList&)
{
    providerLog().debug("new_tun_factory");
    // The returned Ptr takes over the new factory, through which the core makes its tunnel clients
    // with the extension's system interface.
    return corvane::TunClientFactory::Ptr(new CoreTunClientFactory(settings, *system_));
}

// Builds one line per counter that is not zero, such as "  NAME : 42" for an indent of two spaces;
// the result is empty when all are zero.
std::string formatNonZeroStats(CorvaneClient& client, const std::string& indent)
{
    std::string out;
    const int count = CorvaneClient::stats_count();
    for (int i = 0; i < count; ++i) {
        const auto value = client.statistic_value(i);
        if (value != 0)
            out += indent + CorvaneClient::statistic_name(i) + " : " + std::to_string(value) + "\n";
    }
    return out;
}

void dumpDisconnectStats(CoreVpnClient& client)
{
    const auto raw = formatNonZeroStats(client, " ");
    // The order of the tests matters: a client with no counters that never connected returns
    // before the exchange and leaves the flag unset. Otherwise the exchange lets the first caller
    // through and turns later ones away.
    if ((raw.empty() && !client.hasConnected_.load()) || client.statsDumped_.exchange(true))
        return;
    logCore("Raw stats on disconnect:\n" + raw);

    const auto transport = client.transport_statistics();
    const auto tunnel = client.tunnel_statistics();
    // Stays 0 when no thread was recorded or its usage cannot be read; the CPU lines are then left
    // out, which also avoids a division by zero.
    std::int64_t cpu = 0;
    {
        std::lock_guard<std::mutex> g(client.coreThreadMutex_);
        if (client.coreThread_)
            if (const auto used = client.coreThread_->usage())
                cpu = used->count();
    }

    std::ostringstream text;
    text << "Performance stats on disconnect:\n";
    if (cpu != 0)
        text << "  CPU usage (microseconds): " << cpu << "\n";
    // Transport bytes divided by tunnel bytes: 500 sent for 1000 from the tunnel gives 0.5, and a
    // value above 1 means overhead outweighed any saving.
    if (tunnel.bytes_out > 0)
        text << "  Tunnel compression ratio (uplink): "
             << static_cast<float>(transport.bytes_out) / static_cast<float>(tunnel.bytes_out) << "\n";
    if (tunnel.bytes_in > 0)
        text << "  Tunnel compression ratio (downlink): "
             << static_cast<float>(transport.bytes_in) / static_cast<float>(tunnel.bytes_in) << "\n";
    if (cpu != 0) {
        // Counters and CPU time never go below 0; unsigned arithmetic keeps a huge count from overflowing
        // into undefined behaviour.
        const auto perCpuSecond = [cpu](std::int64_t bytes) {
            // CPU time is in microseconds, hence the factor: 5000000 bytes in 250000 microseconds
            // give 20000000 bytes per CPU second.
            return static_cast<std::uint64_t>(bytes) * 1000000u / static_cast<std::uint64_t>(cpu);
        };
        if (const auto network = transport.bytes_in + transport.bytes_out; network != 0)
            text << "  Network bytes per CPU second: " << perCpuSecond(network) << "\n";
        if (const auto inTunnel = tunnel.bytes_in + tunnel.bytes_out; inTunnel != 0)
            text << "  Tunnel bytes per CPU second: " << perCpuSecond(inTunnel) << "\n";
    }
    logCore(text.str());
}

// Runs one connection from start to end and returns the core's status, or a default Status when a
// stop came first. Call it on the thread that is to do the core's work, since the CPU time and the
// crypto cleanup both refer to the calling thread.
Status connectCore(CoreVpnClient& client)
{
    // Whatever happens below, the crypto library's per-thread state of this thread is released.
    struct ThreadStop {
        ~ThreadStop() { OPENSSL_thread_stop(); }
    } threadStop;
    {
        std::lock_guard<std::mutex> g(client.coreThreadMutex_);
        client.coreThread_ = platform::foundation::ThreadCpu::current();
    }
    // A stop that came before the connect: the server is not contacted at all. (Once the connect has
    // begun, the stop reaches the driver through the client's external stop.)
    if (client.stopRequested())
        return Status{};
    Status status = client.connect();
    // A session that ends while still retrying had no CONNECTED event to close the phase, so the
    // held lines are reported here, ahead of the statistics.
    client.endRetries();
    dumpDisconnectStats(client);
    return status;
}
