#pragma once
// The banner notices the extension asks the user agent for: connected, connection ended, disconnected,
// failed, captive portal. Fire and forget: each goes to the console user's agent connection
// (XPCService::consoleValidatedUserAgentConnection) and returns at once; without an agent link, or when
// the call fails, it is only logged, to the log handle the caller passes.
//
// Thread safety: callable on any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/log/logger.hpp"
#include "platform/xpc/connection.hpp"
#include "shared/user_agent_xpc.hpp"

class AgentNotifier {
public:
    using ErrorReply = CRVNUserAgentXPC::ErrorReply;
    // Where the notices go: the console user's agent connection, or null.
    using ConnectionSource = std::function<std::shared_ptr<platform::xpc::Connection>()>;

    static void notifyConnectedWithServer(const std::string& server, const platform::log::Logger& log);
    static void notifyConnectionEndedWithLog(const platform::log::Logger& log);
    static void notifyDisconnectedWithLog(const platform::log::Logger& log);
    static void notifyConnectionFailed(const std::string& code, const std::string& message,
                                       const platform::log::Logger& log);
    // `url` is handed on unchanged.
    static void notifyCaptivePortal(const std::string& url, const platform::log::Logger& log);

    // Runs `missing` when there is no agent link; otherwise runs `use` with the agent's proxy (whose
    // failure is logged as "<label> proxy error: ...") and a reply block that logs "<label> failed: ..."
    // when the agent answers an error. Nothing waits for the answer.
    static void withProxy(const platform::log::Logger& log, const char* label, const std::function<void()>& missing,
                          const std::function<void(CRVNUserAgentXPC&, ErrorReply)>& use);

    // Replaces where the notices go (null: the process's XPCService); for tests.
    static void setConnectionSource(ConnectionSource source);
};
