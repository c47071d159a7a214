#pragma once
// The real banner presenter: `notify-send` (libnotify) shows each banner on the user's desktop.
// Permission is what the desktop can do: granted when `notify-send` is installed, else denied; the
// user is never asked. Sounds and clicks are not passed on.

#include "platform/foundation/user_notification_center.hpp"

namespace platform::foundation {

class NotifySendBanners : public BannerPresenter {
public:
    AuthorizationStatus initialAuthorization() override;
    bool askForAuthorization(AuthorizationOptions options) override;
    void show(const UserNotification& notification) override;
};

}  // namespace platform::foundation
