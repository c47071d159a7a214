#pragma once
// User notifications (banners): a program asks once for permission, then adds requests, each shown at
// once or after a time-interval trigger, and withdraws them by identifier. A request replaces the
// pending and the delivered one with the same identifier, so each identifier is shown at most once.
//
// The center keeps pending and delivered requests; a banner presenter shows them. The real presenter
// is `notify-send` (libnotify): permission is granted exactly when it is installed, nothing asks the
// user, and clicks never come back. Nothing is ever frontmost, so the delegate is never asked how to
// present a banner in front of its own program; it hears responses (clicks) where a presenter reports
// them (the test recorder does).
//
// Completions and deliveries run on the center's serial queue "un.center"; triggers are timed by the
// installed clock. The remove calls take effect before they return: a pending request removed then
// is never shown.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/clock.hpp"
#include "platform/dispatch/queue.hpp"
#include "platform/dispatch/timer.hpp"
#include "platform/foundation/error.hpp"
#include "platform/foundation/value.hpp"

namespace platform::foundation {

enum class AuthorizationStatus : int { notDetermined = 0, denied = 1, authorized = 2, provisional = 3 };
enum class NotificationSetting : int { notSupported = 0, disabled = 1, enabled = 2 };
enum class AlertStyle : int { none = 0, banner = 1, alert = 2 };

// Bits of what a program asks permission for.
using AuthorizationOptions = unsigned;
inline constexpr AuthorizationOptions kAuthorizationOptionBadge = 1;
inline constexpr AuthorizationOptions kAuthorizationOptionSound = 2;
inline constexpr AuthorizationOptions kAuthorizationOptionAlert = 4;

// Bits of how a notification shows while its program is in front.
using PresentationOptions = unsigned;
inline constexpr PresentationOptions kPresentationOptionBadge = 1;
inline constexpr PresentationOptions kPresentationOptionSound = 2;
inline constexpr PresentationOptions kPresentationOptionList = 8;
inline constexpr PresentationOptions kPresentationOptionBanner = 16;

// The error of an add without permission.
inline constexpr const char* kUserNotificationErrorDomain = "UNErrorDomain";
inline constexpr std::int64_t kUserNotificationErrorNotificationsNotAllowed = 1;
// The action of a plain click on a banner.
inline constexpr const char* kNotificationDefaultActionIdentifier = "UNNotificationDefaultActionIdentifier";

struct NotificationSettings {
    AuthorizationStatus authorizationStatus = AuthorizationStatus::notDetermined;
    NotificationSetting alertSetting = NotificationSetting::notSupported;
    NotificationSetting notificationCenterSetting = NotificationSetting::notSupported;
    AlertStyle alertStyle = AlertStyle::none;
};

struct NotificationContent {
    std::string title;
    std::string body;
    // The default notification sound.
    bool sound = false;
    Dictionary userInfo;
};

struct TimeIntervalNotificationTrigger {
    dispatch::Duration timeInterval{};
    bool repeats = false;
};

struct NotificationRequest {
    std::string identifier;
    NotificationContent content;
    // Unset: shown at once.
    std::optional<TimeIntervalNotificationTrigger> trigger;
};

struct UserNotification {
    NotificationRequest request;
    dispatch::WallTime date;
};

struct NotificationResponse {
    UserNotification notification;
    std::string actionIdentifier = kNotificationDefaultActionIdentifier;
};

class UserNotificationCenter;

class UserNotificationCenterDelegate {
public:
    virtual ~UserNotificationCenterDelegate() = default;
    // How to show `notification` while the program is in front (never asked here).
    virtual void willPresentNotification(UserNotificationCenter& center, const UserNotification& notification,
                                         std::function<void(PresentationOptions)> completionHandler) = 0;
    // The user clicked a banner; call the completion when done.
    virtual void didReceiveNotificationResponse(UserNotificationCenter& center, const NotificationResponse& response,
                                                std::function<void()> completionHandler) = 0;
};

// Shows banners for a center.
class BannerPresenter {
public:
    virtual ~BannerPresenter() = default;
    // The permission before anyone asked.
    virtual AuthorizationStatus initialAuthorization() = 0;
    // Asks for permission while it is not determined; true when granted.
    virtual bool askForAuthorization(AuthorizationOptions options) = 0;
    virtual void show(const UserNotification& notification) = 0;
};

class UserNotificationCenter : public std::enable_shared_from_this<UserNotificationCenter> {
public:
    explicit UserNotificationCenter(std::shared_ptr<BannerPresenter> presenter);
    ~UserNotificationCenter();

    // The center in force: one over `notify-send` unless a test installed another. Any thread.
    static std::shared_ptr<UserNotificationCenter> current();
    // Installs `center` (null: back to the real one) and returns the one in force before.
    static std::shared_ptr<UserNotificationCenter> install(std::shared_ptr<UserNotificationCenter> center);

    void setDelegate(std::weak_ptr<UserNotificationCenterDelegate> delegate);
    std::shared_ptr<UserNotificationCenterDelegate> delegate() const;

    void getNotificationSettingsWithCompletionHandler(std::function<void(NotificationSettings)> completionHandler);
    // Asks for permission when it was never determined; the completion gets whether it is granted.
    void requestAuthorizationWithOptions(AuthorizationOptions options,
                                         std::function<void(bool granted, std::optional<Error>)> completionHandler);
    // Adds (or replaces) a request; the completion (may be empty) gets the error without permission.
    void addNotificationRequest(NotificationRequest request, std::function<void(std::optional<Error>)> completionHandler = {});
    void removePendingNotificationRequestsWithIdentifiers(const std::vector<std::string>& identifiers);
    void removeDeliveredNotificationsWithIdentifiers(const std::vector<std::string>& identifiers);
    void getPendingNotificationRequestsWithCompletionHandler(std::function<void(std::vector<NotificationRequest>)> completionHandler);
    void getDeliveredNotificationsWithCompletionHandler(std::function<void(std::vector<UserNotification>)> completionHandler);

    // A click on the delivered banner `identifier`, as a presenter reports it: the delegate's response
    // call runs on the center's queue; `done` runs after its completion (or at once when there is no
    // such banner or no delegate).
    void receiveResponse(const std::string& identifier, std::string actionIdentifier, std::function<void()> done);

private:
    struct Pending {
        NotificationRequest request;
        std::uint64_t serial;
        std::shared_ptr<dispatch::Cancelable> timer;
    };

    bool isAllowed() const;
    void schedule(Pending& pending);
    void deliver(const std::string& identifier, std::uint64_t serial);

    const std::shared_ptr<BannerPresenter> presenter_;
    const std::shared_ptr<dispatch::Queue> queue_;
    mutable std::mutex mutex_;
    std::weak_ptr<UserNotificationCenterDelegate> delegate_;
    AuthorizationStatus status_;
    std::uint64_t nextSerial_ = 1;
    std::map<std::string, Pending> pending_;
    std::vector<UserNotification> delivered_;
};

}  // namespace platform::foundation
