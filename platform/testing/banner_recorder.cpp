/*
 * Keeps the answer, the count of asks and the banners behind one mutex, so a test can set and read
 * them while the center calls from another thread. An ask is counted and answered at once from the
 * stored flag, and readers get copies.
 */
#include "platform/testing/banner_recorder.hpp"

namespace platform::testing {

void BannerRecorder::setAnswer(bool granted)
{
    std::lock_guard lock(mutex_);
    granted_ = granted;
}

int BannerRecorder::asks() const
{
    std::lock_guard lock(mutex_);
    return asks_;
}

std::vector<foundation::UserNotification> BannerRecorder::shown() const
{
    std::lock_guard lock(mutex_);
    return shown_;
}

// Leaves the answer and the count of asks as they are.
void BannerRecorder::forgetShown()
{
    std::lock_guard lock(mutex_);
    shown_.clear();
}

foundation::AuthorizationStatus BannerRecorder::initialAuthorization()
{
    return foundation::AuthorizationStatus::notDetermined;
}

bool BannerRecorder::askForAuthorization(foundation::AuthorizationOptions)
{
    std::lock_guard lock(mutex_);
    ++asks_;
    return granted_;
}

void BannerRecorder::show(const foundation::UserNotification& notification)
{
    std::lock_guard lock(mutex_);
    shown_.push_back(notification);
}

}  // namespace platform::testing
