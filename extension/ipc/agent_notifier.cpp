/*
 * Delivers connection and captive portal events to the console user's agent as one-way XPC calls.
 * Each notify function gives withProxy a label, an optional step for a missing link and the call
 * to make; withProxy fetches the connection, builds the proxy and supplies the reply block that
 * logs an error. The one piece of shared state is the replaceable connection source, read and
 * written under sourceLock.
 */
#include "extension/ipc/agent_notifier.hpp"

#include <exception>
#include <mutex>
#include <utility>

#include "extension/ipc/xpc_service.hpp"

namespace {

namespace fd = platform::foundation;

std::mutex sourceLock;
// Callers hold sourceLock while they use the returned reference. An empty function means that no
// replacement is installed.
AgentNotifier::ConnectionSource& installedSource()
{
    static AgentNotifier::ConnectionSource source;
    return source;
}

std::shared_ptr<platform::xpc::Connection> agentConnection()
{
    AgentNotifier::ConnectionSource source;
    {
        // The source is copied under the lock and called after its release: the mutex is not
        // recursive, so a source that called setConnectionSource would otherwise deadlock.
        std::lock_guard<std::mutex> g(sourceLock);
        source = installedSource();
    }
    if (source)
        return source();
    return XPCService::shared()->consoleValidatedUserAgentConnection();
}

}  // namespace

// A notice that has already copied the previous source still uses it.
void AgentNotifier::setConnectionSource(ConnectionSource source)
{
    std::lock_guard<std::mutex> g(sourceLock);
    installedSource() = std::move(source);
}

void AgentNotifier::withProxy(const platform::log::Logger& log, const char* label, const std::function<void()>& missing,
                              const std::function<void(CRVNUserAgentXPC&, ErrorReply)>& use)
{
    // The label is one of our literals; the log handle lives for the whole process.
    const platform::log::Logger* logger = &log;
    // Covers the lookup, the proxy and both callbacks, so a std::exception from any of them ends
    // in the log and not in the caller.
    try {
        const auto connection = agentConnection();
        if (!connection) {
            if (missing)
                missing();
            return;
        }
        // This handler and the reply block can run after withProxy has returned, so they capture
        // the pointer and the label by value.
        const auto proxy = connection->remoteObjectProxyWithErrorHandler<CRVNUserAgentXPC>(
            [logger, label](const fd::Error& error) { logger->error("%{public}s proxy error: %{public}@", label, error); });
        use(*proxy, [logger, label](CRVNUserAgentXPC::Error error) {
            if (error)
                logger->error("%{public}s failed: %{public}@", label, *error);
        });
    } catch (const std::exception& e) {
        log.error("%{public}s failed: %{public}s", label, e.what());
    }
}

void AgentNotifier::notifyConnectedWithServer(const std::string& server, const platform::log::Logger& log)
{
    // Capturing by reference is enough here, because withProxy runs either callback before it
    // returns.
    withProxy(
        log, "[Event] connectionEstablished",
        [&log] { log.log("[Event] connected but no user-agent link \xe2\x80\x94 no banner"); },
        [&](CRVNUserAgentXPC& agent, ErrorReply reply) {
            log.log("[Event] connected \xe2\x86\x92 notifying user agent");
            agent.connectionEstablished(server, std::move(reply));
        });
}

void AgentNotifier::notifyConnectionEndedWithLog(const platform::log::Logger& log)
{
    // The null callback makes a missing agent link pass without a log line.
    withProxy(log, "[Event] connectionEnded", nullptr,
              [](CRVNUserAgentXPC& agent, ErrorReply reply) { agent.connectionEndedWithReply(std::move(reply)); });
}

void AgentNotifier::notifyDisconnectedWithLog(const platform::log::Logger& log)
{
    withProxy(
        log, "[Event] connectionDisconnected",
        [&log] { log.log("[Event] disconnected but no user-agent link \xe2\x80\x94 no banner"); },
        [&](CRVNUserAgentXPC& agent, ErrorReply reply) {
            log.log("[Event] disconnected \xe2\x86\x92 notifying user agent");
            agent.connectionDisconnectedWithReply(std::move(reply));
        });
}

void AgentNotifier::notifyConnectionFailed(const std::string& code, const std::string& message,
                                           const platform::log::Logger& log)
{
    withProxy(
        log, "[Event] connectionFailed",
        [&log] {
            log.log("[Event] terminal failure but no user-agent link \xe2\x80\x94 no banner (surfaces on next app launch)");
        },
        [&](CRVNUserAgentXPC& agent, ErrorReply reply) {
            // Only the code is logged; the message goes to the agent alone.
            log.log("[Event] terminal failure \xe2\x86\x92 notifying user agent (code=%{public}@)", code);
            agent.connectionFailed(code, message, std::move(reply));
        });
}

void AgentNotifier::notifyCaptivePortal(const std::string& url, const platform::log::Logger& log)
{
    withProxy(
        log, "[Captive] captivePortalDetected",
        [&log] { log.log("[Captive] portal detected but no user-agent link \xe2\x80\x94 cannot notify"); },
        [&](CRVNUserAgentXPC& agent, ErrorReply reply) {
            log.log("[Captive] portal detected \xe2\x86\x92 notifying user agent");
            agent.captivePortalDetected(url, std::move(reply));
        });
}
