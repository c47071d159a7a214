/*
 * Shows banners by starting a separate program for each one. Both permission calls answer from the
 * same executable check, made afresh each time, so the answer follows whether the program is
 * present at that moment.
 */
#include "platform/foundation/notify_send_banners.hpp"

#include "platform/log/logger.hpp"
#include "platform/runtime/program.hpp"

namespace platform::foundation {

namespace {

constexpr const char* kNotifySend = "/usr/bin/notify-send";

}  // namespace

AuthorizationStatus NotifySendBanners::initialAuthorization()
{
    return runtime::isExecutable(kNotifySend) ? AuthorizationStatus::authorized : AuthorizationStatus::denied;
}

bool NotifySendBanners::askForAuthorization(AuthorizationOptions)
{
    return runtime::isExecutable(kNotifySend);
}

void NotifySendBanners::show(const UserNotification& notification)
{
    const auto& content = notification.request.content;
    // "--" ends the options: a title that begins with a dash is still the title.
    pid_t pid = -1;
    // The argument list carries the program's own path first, as argv[0]. A failed start is only
    // logged, since show returns nothing.
    if (auto error = runtime::spawnProgram(kNotifySend, {kNotifySend, "--", content.title, content.body}, pid))
        log::Logger::get("corvane.platform", "notifications").error("cannot show a banner: %{public}@", *error);
}

}  // namespace platform::foundation
