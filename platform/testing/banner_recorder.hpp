#pragma once
// The sandbox's banner presenter: it records every banner the center shows (triggers follow the manual
// clock) and answers permission requests as the test says (granted unless set otherwise). A test plays
// the user's click through the center's `receiveResponse`.

#include <mutex>
#include <vector>

#include "platform/foundation/user_notification_center.hpp"

namespace platform::testing {

class BannerRecorder : public foundation::BannerPresenter {
public:
    // What the user answers when asked for permission (asked at most once per center).
    void setAnswer(bool granted);
    // How many times the user was asked.
    int asks() const;
    // The banners shown so far, in order.
    std::vector<foundation::UserNotification> shown() const;
    // Forgets the banners shown so far (a harness that runs for millions of inputs keeps none).
    void forgetShown();

    foundation::AuthorizationStatus initialAuthorization() override;
    bool askForAuthorization(foundation::AuthorizationOptions options) override;
    void show(const foundation::UserNotification& notification) override;

private:
    mutable std::mutex mutex_;
    bool granted_ = true;
    int asks_ = 0;
    std::vector<foundation::UserNotification> shown_;
};

}  // namespace platform::testing
