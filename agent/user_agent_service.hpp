#pragma once
// The one object through which the agent answers XPC. As the listener's delegate it admits only the
// application (PeerValidator); as the exported object it serves CRVNUserAgentXPC to the application and,
// on the link the agent dials, to the extension. Each method copies its arguments on the caller's
// thread, runs its work where it belongs and calls its reply exactly once:
// - keychain, certificate, signing and service-state work on the serial work queue, in arrival order;
// - profile text on the global queue (reads may overlap);
// - the application's launch on the main queue;
// - the rest on the caller's thread (banners and core log lines go on to their own queues).
// No exception leaves a block: it is logged and answered with the method's failure.

#include <memory>

#include "platform/dispatch/queue.hpp"
#include "platform/xpc/listener.hpp"
#include "shared/user_agent_xpc.hpp"

namespace companion {

class CoreLogSpool;
class NotificationPresenter;

// Upper bound of a profile's text: one whole read, nothing cached.
inline constexpr std::size_t kMaxProfileBody = 20971520;

class UserAgentService final : public CRVNUserAgentXPC,
                               public platform::xpc::ListenerDelegate,
                               public std::enable_shared_from_this<UserAgentService> {
public:
    // Banners go to `presenter` and core log lines to `spool`; null stands for the process's shared
    // one, taken at first use.
    explicit UserAgentService(std::shared_ptr<NotificationPresenter> presenter = nullptr,
                              std::shared_ptr<CoreLogSpool> spool = nullptr);

    bool shouldAcceptNewConnection(platform::xpc::Listener& listener,
                                   std::shared_ptr<platform::xpc::Connection> connection) override;

    void saveCredsForProfile(std::string profileId, platform::foundation::Value payload, ErrorReply reply) override;
    void loadCredsForProfile(std::string profileId,
                             std::function<void(platform::foundation::Value, std::int64_t, Error)> reply) override;
    void loadProfileBodyForProfile(std::string profileId,
                                   std::function<void(platform::foundation::Data, Error)> reply) override;
    void deleteCredsForProfile(std::string profileId, ErrorReply reply) override;
    void hasCredsForProfile(std::string profileId, std::function<void(bool, Error)> reply) override;
    void getCertToken(std::string keyId, TextReply reply) override;
    void getCertSystemStorage(std::string alias, TextReply reply) override;
    void signWithToken(std::string keyId, std::string dataB64, std::string algorithm, std::string hashalg,
                       TextReply reply) override;
    void signWithSystemStorage(std::string alias, std::string dataB64, std::string algorithm, std::string hashalg,
                               TextReply reply) override;
    void persistLastEventJSON(std::string json, ErrorReply reply) override;
    void captivePortalDetected(std::string url, ErrorReply reply) override;
    void connectionEstablished(std::string serverName, ErrorReply reply) override;
    void connectionEndedWithReply(ErrorReply reply) override;
    void connectionDisconnectedWithReply(ErrorReply reply) override;
    void connectionFailed(std::string code, std::string message, ErrorReply reply) override;
    void launchAppWithReply(ErrorReply reply) override;
    void presentNotification(std::string identifier, std::string title, std::string body, std::string action,
                             std::string actionArg, bool suppressWhenFrontmost, ErrorReply reply) override;
    void appendCoreLogLines(platform::foundation::Value lines, std::function<void(bool, Error)> reply) override;
    void setCoreLogPaused(bool paused, ErrorReply reply) override;
    void clearCoreLogWithReply(ErrorReply reply) override;

    // Returns once the keychain and service-state work and the core log lines queued so far are done,
    // so that the agent may end without cutting a write short, or at `deadline` (false) when they are
    // not: a stuck write does not keep the agent from ending.
    bool drain(platform::dispatch::Time deadline);

private:
    NotificationPresenter& presenter();
    CoreLogSpool& spool();

    const std::shared_ptr<platform::dispatch::Queue> workQueue_;
    const std::shared_ptr<NotificationPresenter> presenter_;
    const std::shared_ptr<CoreLogSpool> spool_;
};

}  // namespace companion
