#pragma once
// The agent's banners. Four follow the tunnel (captive portal detected, connection failed, connected,
// disconnected), asked for by the extension through the service; others the application asks for
// under its own identifiers ("corvane.app." + name). The presenter withdraws tunnel banners when the
// connection state moves on, asks for notification permission the first time the application comes
// to the front, and acts on clicks: it opens the application (AppLauncher), a deep link of the
// application's own scheme, or an http(s) sign-in page in the user's browser.
//
// Races between a banner and its withdrawal are settled by an epoch counter per tunnel banner: a
// withdrawal adds 1, and a banner is added only when its counter still has the value it had when the
// banner was asked for. Adds (but the captive portal's) and removals both run on the serial queue
// "corvane.useragent.notify", so a banner asked for before a withdrawal is either removed by it or
// never added. While a failure banner is live (asked for and not withdrawn) no disconnected banner
// shows. Tunnel banners are not shown while the application is in front.
//
// Present and withdraw calls may come on any thread and return at once; nothing is reported back,
// every refusal is a log line. Frontmost checks and permission priming run on the main queue.
// Server names and failure messages are logged private.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/queue.hpp"
#include "platform/foundation/notification_center.hpp"
#include "platform/foundation/url.hpp"
#include "platform/foundation/user_notification_center.hpp"

namespace companion {

inline constexpr const char* kCaptivePortalBannerId = "corvane.captive-portal";
inline constexpr const char* kConnectionFailedBannerId = "corvane.connection-failed";
inline constexpr const char* kConnectedBannerId = "corvane.connection-connected";
inline constexpr const char* kDisconnectedBannerId = "corvane.connection-disconnected";
// What the identifiers of the application's banners begin with.
inline constexpr const char* kAppBannerPrefix = "corvane.app.";
// The scheme of the application's deep links.
inline constexpr const char* kDeepLinkScheme = "corvane-connect-notify";

class NotificationPresenter : public platform::foundation::UserNotificationCenterDelegate,
                              public std::enable_shared_from_this<NotificationPresenter> {
public:
    // The process's presenter, made on first use.
    static std::shared_ptr<NotificationPresenter> shared();
    // A presenter that is the delegate of the current notification center and primes permission.
    static std::shared_ptr<NotificationPresenter> create();
    ~NotificationPresenter() override;

    void presentCaptivePortalWithURL(std::string url);
    void presentConnectionFailureWithCode(std::string code, std::string message);
    void withdrawConnectionFailure();
    void presentConnectedWithServer(std::string server);
    void withdrawConnected();
    void presentDisconnected();
    void withdrawDisconnected();
    // An application banner; `action` is "launchApp", "openURL" or "deepLink" (with `actionArg`) or
    // "none".
    void presentWithID(std::string identifier, std::string title, std::string body, std::string action,
                       std::string actionArg, bool suppressWhenFrontmost);

    void willPresentNotification(platform::foundation::UserNotificationCenter& center,
                                 const platform::foundation::UserNotification& notification,
                                 std::function<void(platform::foundation::PresentationOptions)> completionHandler) override;
    void didReceiveNotificationResponse(platform::foundation::UserNotificationCenter& center,
                                        const platform::foundation::NotificationResponse& response,
                                        std::function<void()> completionHandler) override;

    struct Private {};
    explicit NotificationPresenter(Private);

private:
    using Center = std::shared_ptr<platform::foundation::UserNotificationCenter>;
    enum Epoch : std::size_t { FailureEpoch = 0, ConnectedEpoch = 1, DisconnectedEpoch = 2 };
    enum class TunnelBanner { Failure, Connected, Disconnected };

    void startAuthorizationPriming();
    void primeAuthorization();
    void stopAuthorizationPriming();
    void authorizedThen(std::function<void(Center)> block);

    void presentTunnelBanner(TunnelBanner banner, std::string code, std::string message);
    void postCaptivePortalWithURL(const std::string& url, const Center& center);
    void postTunnelBanner(TunnelBanner banner, std::uint64_t epoch, const Center& center);
    void postWithID(const std::string& identifier, const std::string& title, const std::string& body,
                    const std::string& action, const std::string& actionArg, const Center& center);
    void presentAppBanner(std::string identifier, std::string title, std::string body, std::string action,
                          std::string actionArg);
    void withdraw(Epoch epoch, const char* identifier);

    void launchConnectApp();
    void launchConnectAppWithURL(std::optional<platform::foundation::URL> url);

    const std::shared_ptr<platform::dispatch::Queue> notifQueue_;
    // Main queue only.
    platform::foundation::NotificationCenter::Token activationObserver_;
    std::atomic<bool> primed_{false};
    std::array<std::atomic<std::uint64_t>, 3> epochs_{};
    std::atomic<bool> failureLive_{false};
};

// Whether the application is the frontmost application. Main queue.
bool isConnectAppFrontmost();

}  // namespace companion
