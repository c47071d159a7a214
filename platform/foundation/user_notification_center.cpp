/*
 * Keeps the notification requests of the application, shows them when due and passes the user's
 * responses to a delegate. Requests, deliveries and queries run on one serial queue, where the
 * caller's handlers are also called; removals and delegate changes act at once on the calling
 * thread. A mutex guards the state that both sides share: the authorization status, the delegate,
 * and the pending and delivered notifications. An added request waits as pending under its
 * identifier and a serial, until deliver moves it to the delivered list and gives it to the
 * presenter. Handlers, presenter and delegate are called with the mutex free, so they may call
 * back in.
 */
#include "platform/foundation/user_notification_center.hpp"

#include <algorithm>

#include "platform/dispatch/replaceable.hpp"
#include "platform/foundation/notify_send_banners.hpp"

namespace platform::foundation {

namespace {

dispatch::Replaceable<UserNotificationCenter>& installed()
{
    // Never destroyed: queues may still reach it while the process exits.
    static auto* const center = new dispatch::Replaceable<UserNotificationCenter>(
        std::make_shared<UserNotificationCenter>(std::make_shared<NotifySendBanners>()));
    return *center;
}

bool isGranted(AuthorizationStatus status)
{
    return status == AuthorizationStatus::authorized || status == AuthorizationStatus::provisional;
}

}  // namespace

// The status is read through the member, as the parameter has been moved from by then. Members are
// initialised in the order the class declares them, so presenter_ has to be declared before
// status_.
UserNotificationCenter::UserNotificationCenter(std::shared_ptr<BannerPresenter> presenter)
    : presenter_(std::move(presenter)),
      queue_(dispatch::Queue::createSerial("un.center")),
      status_(presenter_->initialAuthorization())
{
}

// No lock is needed: work on the queue holds a shared_ptr to the center, so none of it can be
// running here. Timers hold only a weak pointer, and one that fires late finds nothing to lock.
UserNotificationCenter::~UserNotificationCenter()
{
    for (auto& [identifier, pending] : pending_)
        if (pending.timer)
            pending.timer->cancel();
}

std::shared_ptr<UserNotificationCenter> UserNotificationCenter::current()
{
    return installed().get();
}

std::shared_ptr<UserNotificationCenter> UserNotificationCenter::install(std::shared_ptr<UserNotificationCenter> center)
{
    return installed().install(std::move(center));
}

// The center does not keep its delegate alive. The change skips the queue, so a response that is
// already queued goes to the delegate set at the time it runs.
void UserNotificationCenter::setDelegate(std::weak_ptr<UserNotificationCenterDelegate> delegate)
{
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<UserNotificationCenterDelegate> UserNotificationCenter::delegate() const
{
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

bool UserNotificationCenter::isAllowed() const
{
    std::lock_guard lock(mutex_);
    return isGranted(status_);
}

void UserNotificationCenter::getNotificationSettingsWithCompletionHandler(std::function<void(NotificationSettings)> completionHandler)
{
    // The captured shared_ptr keeps the center alive until the block has run. It also means that
    // the center must be owned by a shared_ptr before this is called.
    queue_->async([self = shared_from_this(), completionHandler = std::move(completionHandler)] {
        NotificationSettings settings;
        {
            std::lock_guard lock(self->mutex_);
            settings.authorizationStatus = self->status_;
        }
        // The system's separate settings all follow from the one status: granted, which includes
        // provisional, turns everything on, and any other status turns it off.
        const bool granted = isGranted(settings.authorizationStatus);
        const auto setting = granted ? NotificationSetting::enabled : NotificationSetting::disabled;
        settings.alertSetting = setting;
        settings.notificationCenterSetting = setting;
        settings.alertStyle = granted ? AlertStyle::banner : AlertStyle::none;
        completionHandler(settings);
    });
}

void UserNotificationCenter::requestAuthorizationWithOptions(AuthorizationOptions options,
                                                             std::function<void(bool, std::optional<Error>)> completionHandler)
{
    queue_->async([self = shared_from_this(), options, completionHandler = std::move(completionHandler)] {
        AuthorizationStatus status;
        {
            std::lock_guard lock(self->mutex_);
            status = self->status_;
        }
        // Asked once; the answer stands for every later request, as the user's choice would.
        if (status == AuthorizationStatus::notDetermined) {
            // The presenter is asked without the mutex, so isAllowed does not block on other
            // threads in the meantime. The serial queue prevents a double question: a second
            // request starts after this one has stored its answer.
            status = self->presenter_->askForAuthorization(options) ? AuthorizationStatus::authorized : AuthorizationStatus::denied;
            std::lock_guard lock(self->mutex_);
            self->status_ = status;
        }
        completionHandler(isGranted(status), std::nullopt);
    });
}

void UserNotificationCenter::addNotificationRequest(NotificationRequest request, std::function<void(std::optional<Error>)> completionHandler)
{
    queue_->async([self = shared_from_this(), request = std::move(request), completionHandler = std::move(completionHandler)]() mutable {
        // This takes the mutex itself, so it has to come before the locked block below.
        if (!self->isAllowed()) {
            if (completionHandler)
                completionHandler(Error{kUserNotificationErrorDomain, kUserNotificationErrorNotificationsNotAllowed,
                                        "Notifications are not allowed for this application"});
            return;
        }
        // Both values are taken now because the request is moved into the pending entry below.
        const std::string identifier = request.identifier;
        const bool immediate = !request.trigger;
        std::uint64_t serial;
        {
            std::lock_guard lock(self->mutex_);
            // Adding under an identifier in use replaces the earlier request. Cancelling alone is
            // not enough, as the old timer may have fired and queued its delivery already; the new
            // serial makes that delivery void. With "a" added as serial 1 and again as serial 2, a
            // late deliver("a", 1) does nothing.
            if (auto it = self->pending_.find(identifier); it != self->pending_.end() && it->second.timer)
                it->second.timer->cancel();
            serial = self->nextSerial_++;
            auto& pending = self->pending_[identifier];
            pending = Pending{std::move(request), serial, nullptr};
            if (!immediate)
                self->schedule(pending);
        }
        // The handler runs with the mutex free and may remove the request it has just added;
        // deliver then finds no entry and shows nothing.
        if (completionHandler)
            completionHandler(std::nullopt);
        // Without a trigger the banner shows right after the add's answer, unless removed meanwhile.
        if (immediate)
            self->deliver(identifier, serial);
    });
}

// With the mutex held.
void UserNotificationCenter::schedule(Pending& pending)
{
    // The block refers to the center weakly, because the center owns the pending entry and the
    // entry owns the timer; a shared_ptr would tie them into a cycle. It carries the identifier
    // and serial by value and looks the entry up again, since the entry may be gone by then.
    pending.timer = dispatch::after(pending.request.trigger->timeInterval, queue_,
                                    [weak = weak_from_this(), identifier = pending.request.identifier, serial = pending.serial] {
                                        if (auto self = weak.lock())
                                            self->deliver(identifier, serial);
                                    });
}

// On the queue.
void UserNotificationCenter::deliver(const std::string& identifier, std::uint64_t serial)
{
    UserNotification notification;
    {
        std::lock_guard lock(mutex_);
        const auto it = pending_.find(identifier);
        // Removed or replaced since.
        if (it == pending_.end() || it->second.serial != serial)
            return;
        // Copied before the entry is erased, so that the banner can be shown after the mutex is
        // released.
        notification = UserNotification{it->second.request, dispatch::wallNow()};
        // A repeating request stays pending with the same serial and gets a fresh timer, so a
        // later removal or replacement still stops it. The interval must be above zero, or it
        // would be delivered again without pause.
        if (it->second.request.trigger && it->second.request.trigger->repeats && it->second.request.trigger->timeInterval.count() > 0)
            schedule(it->second);
        else
            pending_.erase(it);
        // The delivered list holds at most one notification per identifier. A repeat replaces its
        // predecessor and moves to the end, so the list runs from oldest to newest delivery.
        std::erase_if(delivered_, [&](const UserNotification& n) { return n.request.identifier == identifier; });
        delivered_.push_back(notification);
    }
    presenter_->show(notification);
}

void UserNotificationCenter::removePendingNotificationRequestsWithIdentifiers(const std::vector<std::string>& identifiers)
{
    // Done on the calling thread, so the requests are no longer pending when this returns. A
    // delivery already queued for one of them finds no entry and gives up. Unknown identifiers are
    // ignored.
    std::lock_guard lock(mutex_);
    for (const auto& identifier : identifiers)
        if (auto it = pending_.find(identifier); it != pending_.end()) {
            if (it->second.timer)
                it->second.timer->cancel();
            pending_.erase(it);
        }
}

void UserNotificationCenter::removeDeliveredNotificationsWithIdentifiers(const std::vector<std::string>& identifiers)
{
    std::lock_guard lock(mutex_);
    std::erase_if(delivered_, [&](const UserNotification& n) {
        return std::find(identifiers.begin(), identifiers.end(), n.request.identifier) != identifiers.end();
    });
}

void UserNotificationCenter::getPendingNotificationRequestsWithCompletionHandler(
    std::function<void(std::vector<NotificationRequest>)> completionHandler)
{
    // Going through the queue puts this behind earlier adds: a request added just before by the
    // same thread is in the answer if it was accepted and is still pending.
    queue_->async([self = shared_from_this(), completionHandler = std::move(completionHandler)] {
        std::vector<NotificationRequest> requests;
        {
            std::lock_guard lock(self->mutex_);
            for (const auto& [identifier, pending] : self->pending_)
                requests.push_back(pending.request);
        }
        completionHandler(std::move(requests));
    });
}

void UserNotificationCenter::getDeliveredNotificationsWithCompletionHandler(
    std::function<void(std::vector<UserNotification>)> completionHandler)
{
    queue_->async([self = shared_from_this(), completionHandler = std::move(completionHandler)] {
        std::vector<UserNotification> delivered;
        {
            std::lock_guard lock(self->mutex_);
            // The list is copied under the mutex, so the handler gets a snapshot that later
            // deliveries and removals do not change.
            delivered = self->delivered_;
        }
        completionHandler(std::move(delivered));
    });
}

void UserNotificationCenter::receiveResponse(const std::string& identifier, std::string actionIdentifier, std::function<void()> done)
{
    queue_->async([self = shared_from_this(), identifier, actionIdentifier = std::move(actionIdentifier), done = std::move(done)] {
        std::optional<UserNotification> notification;
        std::shared_ptr<UserNotificationCenterDelegate> delegate;
        {
            std::lock_guard lock(self->mutex_);
            // Identifiers are unique in this list, so at most one entry matches and the loop needs
            // no early exit.
            for (const auto& n : self->delivered_)
                if (n.request.identifier == identifier)
                    notification = n;
            // The strong reference keeps the delegate alive through the call below, even if its
            // owner lets go of it meanwhile.
            delegate = self->delegate_.lock();
        }
        // A response to a notification that is no longer listed, or that comes without a delegate,
        // is dropped, but done is still called so that the sender is not left waiting. Otherwise
        // done is handed to the delegate.
        if (!notification || !delegate)
            return done();
        delegate->didReceiveNotificationResponse(*self, NotificationResponse{*notification, actionIdentifier}, std::move(done));
    });
}

}  // namespace platform::foundation
