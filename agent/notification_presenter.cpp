/*
 * Posts the agent's banners to the user notification center, asks for permission to show them and
 * acts on clicks. Tunnel banners are checked against the frontmost application on the main queue,
 * pass the permission request and are added on a serial queue; banners of the application take the
 * same path, with the frontmost check optional, while the captive portal banner is added straight
 * from the permission answer. Each kind of tunnel banner has a counter, read when the banner is
 * requested and compared just before it is added, so a withdrawal in between makes the late banner
 * drop out. What a click does is stored in the banner's userInfo when it is built and read back
 * when the click arrives.
 */
#include "agent/notification_presenter.hpp"

#include <algorithm>
#include <cctype>
#include <exception>

#include "agent/agent_log.hpp"
#include "agent/app_launcher.hpp"
#include "platform/foundation/bundle.hpp"
#include "platform/foundation/workspace.hpp"
#include "shared/code_requirement.hpp"

namespace companion {

namespace fd = platform::foundation;
using platform::dispatch::mainQueue;

namespace {

// Alerts and sounds.
constexpr fd::AuthorizationOptions kAuthorizationOptions = fd::kAuthorizationOptionAlert | fd::kAuthorizationOptionSound;
// How long the connected banner waits, so that a connection that ends at once shows none.
constexpr double kConnectedSettleSeconds = 0.5;

std::string orNone(const std::string& text)
{
    return text.empty() ? std::string("(none)") : text;
}

std::string lowercase(std::string text)
{
    // The unsigned char parameter matters: std::tolower is undefined for negative values other
    // than EOF, which bytes above 0x7f would be as signed char.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The scheme of `url` in lower case, or nothing.
std::optional<std::string> schemeOf(const std::optional<fd::URL>& url)
{
    // An unparsed URL and one without a scheme both give nothing, which equals no scheme the
    // callers compare with, so both are refused. Lower case makes "HTTPS" match "https".
    if (!url || !url->scheme())
        return std::nullopt;
    return lowercase(*url->scheme());
}

const std::string* nonEmptyString(const fd::Dictionary& info, std::string_view key)
{
    // A missing key, a value of another type and an empty string all give null, so callers test
    // once. The pointer belongs to a value inside `info` and must not outlive it.
    const fd::Value* value = info.get(key);
    const std::string* text = value ? value->asString() : nullptr;
    return text && !text->empty() ? text : nullptr;
}

fd::NotificationContent content(std::string title, std::string body, fd::Dictionary userInfo = {})
{
    fd::NotificationContent c;
    c.title = std::move(title);
    c.body = std::move(body);
    c.sound = true;
    c.userInfo = std::move(userInfo);
    return c;
}

// The answer of an add: `ok` logged on success, the error otherwise.
std::function<void(std::optional<fd::Error>)> addAnswer(std::string ok)
{
    // The text is moved into the callback because the center may answer after the caller has
    // returned.
    return [ok = std::move(ok)](std::optional<fd::Error> error) {
        if (error)
            serviceLogger().error("[notify] add request failed: %{public}@", *error);
        else
            serviceLogger().log("%{public}s", ok);
    };
}

const char* statusText(bool flag)
{
    return flag ? "YES" : "NO";
}

}  // namespace

bool isConnectAppFrontmost()
{
    // With no application in front the answer is no, and banners are shown.
    const auto front = fd::Workspace::shared()->frontmostApplication();
    return front && front->bundleIdentifier == crvn_shared::kAppIdentifier;
}

std::shared_ptr<NotificationPresenter> NotificationPresenter::shared()
{
    // The first call creates the presenter and with it sets the delegate and starts priming, so
    // calling this at start-up matters even when the result is ignored.
    static const std::shared_ptr<NotificationPresenter> presenter = create();
    return presenter;
}

std::shared_ptr<NotificationPresenter> NotificationPresenter::create()
{
    // Priming uses shared_from_this, which throws until a shared_ptr owns the object; that is why
    // this work is here and not in the constructor.
    auto presenter = std::make_shared<NotificationPresenter>(Private{});
    if (auto center = fd::UserNotificationCenter::current())
        center->setDelegate(presenter);
    presenter->startAuthorizationPriming();
    return presenter;
}

NotificationPresenter::NotificationPresenter(Private)
    : notifQueue_(platform::dispatch::Queue::createSerial("corvane.useragent.notify"))
{
}

NotificationPresenter::~NotificationPresenter()
{
    // No main-queue block holds the presenter any more, so the observer is touched by nobody else.
    if (activationObserver_)
        fd::Workspace::shared()->notificationCenter().removeObserver(activationObserver_);
}

// Permission priming: the first time the application is in front, the user is asked for permission
// (once per process), so that the question comes while the user looks at our application.
void NotificationPresenter::startAuthorizationPriming()
{
    mainQueue()->async([self = shared_from_this()] {
        runLogged("[notify]", "priming", [&] {
            // The presenter holds the observer, so a strong pointer inside the observer would
            // close a cycle and the destructor would not run.
            const std::weak_ptr<NotificationPresenter> weak = self;
            self->activationObserver_ = fd::Workspace::shared()->notificationCenter().addObserver(
                fd::kWorkspaceDidActivateApplicationNotification, nullptr, [weak](const fd::Notification& note) {
                    // The activated application comes as a dictionary inside userInfo. A
                    // notification without it, or for another application, is ignored.
                    const fd::Value* described = note.userInfo.get(fd::kWorkspaceApplicationKey);
                    const fd::Dictionary* application = described ? described->asDictionary() : nullptr;
                    const std::string* identifier = application ? nonEmptyString(*application, "bundleIdentifier") : nullptr;
                    if (!identifier || *identifier != crvn_shared::kAppIdentifier)
                        return;
                    // Observers run on the posting thread; priming belongs on the main queue.
                    mainQueue()->async([weak] {
                        if (auto presenter = weak.lock())
                            runLogged("[notify]", "priming", [&] { presenter->primeAuthorization(); });
                    });
                });
            // The application may be in front already, and then no activation need follow.
            // Checking after the observer is in place leaves no gap; if both paths fire, primed_
            // lets one through.
            if (isConnectAppFrontmost())
                self->primeAuthorization();
        });
    });
}

void NotificationPresenter::primeAuthorization()
{
    // The first caller changes the flag from false to true and goes on; for a later one the
    // exchange fails and it returns. An atomic exchange does the test and the change in one step.
    bool expected = false;
    if (!primed_.compare_exchange_strong(expected, true))
        return;
    const Center center = fd::UserNotificationCenter::current();
    if (!center)
        return;
    center->getNotificationSettingsWithCompletionHandler([self = shared_from_this(), center](fd::NotificationSettings settings) {
        runLogged("[notify]", "priming", [&] {
            // Once the user has decided, granted or denied, there is nothing to ask, and the
            // observer is removed.
            if (settings.authorizationStatus != fd::AuthorizationStatus::notDetermined) {
                serviceLogger().log("[notify] prime: already determined (status=%ld) — nothing to ask",
                             static_cast<long>(settings.authorizationStatus));
                self->stopAuthorizationPriming();
                return;
            }
            serviceLogger().log("[notify] prime: Connect is frontmost — requesting authorization now");
            center->requestAuthorizationWithOptions(kAuthorizationOptions, [self](bool granted, std::optional<fd::Error> error) {
                runLogged("[notify]", "priming", [&] {
                    serviceLogger().log("[notify] prime: granted=%{public}s error=%{public}@", statusText(granted),
                                 error ? error->description : std::string("none"));
                    // Reached for a refusal and for an error too: one question is put, whatever
                    // its answer.
                    self->stopAuthorizationPriming();
                });
            });
        });
    });
}

void NotificationPresenter::stopAuthorizationPriming()
{
    // Outside the destructor the observer is touched on the main queue only, so it needs no lock.
    // The answers that lead here may come on another thread, hence the hop.
    mainQueue()->async([self = shared_from_this()] {
        // A second stop finds it empty and does nothing; resetting it also keeps the destructor
        // from removing the observer again.
        if (self->activationObserver_) {
            fd::Workspace::shared()->notificationCenter().removeObserver(self->activationObserver_);
            self->activationObserver_.reset();
        }
    });
}

// Every banner passes here: it runs `block` with the center once the user has granted permission.
void NotificationPresenter::authorizedThen(std::function<void(Center)> block)
{
    const Center center = fd::UserNotificationCenter::current();
    const auto bundleId = fd::Bundle::main().bundleIdentifier();
    serviceLogger().log("[notify] mainBundleId=%{public}@ center=%{public}s", bundleId.value_or("(nil)"), center ? "ok" : "NIL");
    // Without a center the banner is dropped here and the block does not run.
    if (!center)
        return;
    // These settings are for the log alone. The call decides nothing and its answer may come
    // before or after the authorization answer.
    center->getNotificationSettingsWithCompletionHandler([](fd::NotificationSettings s) {
        serviceLogger().log("[notify] settings: authStatus=%ld alertSetting=%ld notifCenter=%ld alertStyle=%ld",
                     static_cast<long>(s.authorizationStatus), static_cast<long>(s.alertSetting),
                     static_cast<long>(s.notificationCenterSetting), static_cast<long>(s.alertStyle));
    });
    // Asked anew for every banner, so the current permission decides and no stored answer can go
    // stale. The block is moved into the callback since this method returns before the answer.
    center->requestAuthorizationWithOptions(
        kAuthorizationOptions, [center, block = std::move(block)](bool granted, std::optional<fd::Error> error) {
            runLogged("[notify]", "authorization", [&] {
                serviceLogger().log("[notify] auth callback: granted=%{public}s error=%{public}@", statusText(granted),
                             error ? error->description : std::string("none"));
                if (!granted) {
                    // The user's choice (or a desktop without banners), not a fault.
                    serviceLogger().log("[notify] authorization NOT granted — banner will not be shown");
                    return;
                }
                block(center);
            });
        });
}

void NotificationPresenter::presentCaptivePortalWithURL(std::string url)
{
    // The log says only whether there is a URL, not which.
    serviceLogger().log("[notify] presentCaptivePortal requested (url=%{public}s)", url.empty() ? "none" : "present");
    // This banner is posted even with the application in front, and it carries no epoch, so the
    // withdraw methods do not touch it.
    authorizedThen([self = shared_from_this(), url = std::move(url)](Center center) {
        self->postCaptivePortalWithURL(url, center);
    });
}

void NotificationPresenter::postCaptivePortalWithURL(const std::string& url, const Center& center)
{
    fd::Dictionary info;
    // Without a URL the key is left out, and the click handler then finds nothing to open.
    if (!url.empty())
        info.set("url", fd::Value(url));
    fd::NotificationRequest request{kCaptivePortalBannerId,
                                    content("Captive Portal Detected", "Tap to open the network sign-in page.", std::move(info)),
                                    std::nullopt};
    serviceLogger().log("[notify] adding notification request id=%{public}@", std::string(kCaptivePortalBannerId));
    center->addNotificationRequest(std::move(request), addAnswer("[notify] captive-portal notification posted OK"));
}

void NotificationPresenter::presentConnectionFailureWithCode(std::string code, std::string message)
{
    // The code and message are written to the log only; the banner itself shows fixed text. The
    // same holds for the server name of the connected banner.
    presentTunnelBanner(TunnelBanner::Failure, std::move(code), std::move(message));
}

void NotificationPresenter::presentConnectedWithServer(std::string server)
{
    presentTunnelBanner(TunnelBanner::Connected, std::string(), std::move(server));
}

void NotificationPresenter::presentDisconnected()
{
    presentTunnelBanner(TunnelBanner::Disconnected, std::string(), std::string());
}

// The three tunnel banners; `detail` is the failure message or the server name (logged private).
void NotificationPresenter::presentTunnelBanner(TunnelBanner banner, std::string code, std::string detail)
{
    // The starting values are those of the failure banner, so its case below only has to set the
    // flag.
    Epoch epoch = FailureEpoch;
    const char* name = "presentConnectionFailure";
    switch (banner) {
    case TunnelBanner::Failure:
        // Set at the request, before the frontmost check and the permission answer. A disconnect
        // that follows stays silent even if this failure banner is not shown in the end, until the
        // failure is withdrawn.
        failureLive_ = true;
        break;
    case TunnelBanner::Connected:
        epoch = ConnectedEpoch;
        name = "presentConnected";
        break;
    case TunnelBanner::Disconnected:
        if (failureLive_) {
            serviceLogger().log("[notify] presentDisconnected: failure banner is live — no banner");
            return;
        }
        epoch = DisconnectedEpoch;
        name = "presentDisconnected";
        break;
    }
    // Read on the caller's thread before the first hop. With the counter at 4, a withdrawal right
    // after this call makes it 5, and the add later finds 5 instead of 4 and drops the banner.
    // Read inside the block, it would already be 5 and the withdrawn banner would appear.
    const std::uint64_t seen = epochs_[epoch].load();
    mainQueue()->async([self = shared_from_this(), banner, name, seen, code = std::move(code), detail = std::move(detail)] {
        runLogged("[notify]", name, [&] {
            if (isConnectAppFrontmost()) {
                serviceLogger().log("[notify] %{public}s: app is frontmost — no banner", name);
                return;
            }
            switch (banner) {
            case TunnelBanner::Failure:
                serviceLogger().log("[notify] presentConnectionFailure requested (code=%{public}@ message=%{private}@)", orNone(code),
                             orNone(detail));
                break;
            case TunnelBanner::Connected:
                serviceLogger().log("[notify] presentConnected requested (server=%{private}@)", orNone(detail));
                break;
            case TunnelBanner::Disconnected:
                serviceLogger().log("[notify] presentDisconnected requested");
                break;
            }
            // Passes on the count read at the request; reading it again here would lose a
            // withdrawal made while the permission answer was awaited.
            self->authorizedThen([self, banner, seen](Center center) { self->postTunnelBanner(banner, seen, center); });
        });
    });
}

void NotificationPresenter::postTunnelBanner(TunnelBanner banner, std::uint64_t epoch, const Center& center)
{
    // A click on any of the three tunnel banners opens the application.
    const fd::Dictionary launchApp{{"launchApp", fd::Value(true)}};
    Epoch counter = FailureEpoch;
    fd::NotificationRequest request;
    // Both texts are string literals, so the queued block can keep the bare pointers after this
    // method has returned.
    const char* ok = "";
    const char* dropped = "";
    switch (banner) {
    case TunnelBanner::Failure:
        request = {kConnectionFailedBannerId,
                   content("Connection Failed", "Corvane Connect could not establish the connection.", launchApp), std::nullopt};
        ok = "[notify] connection-failure notification posted OK";
        dropped = "[notify] failure banner dropped — withdrawn while it was being prepared";
        break;
    case TunnelBanner::Connected:
        counter = ConnectedEpoch;
        // The one banner with a trigger: it waits as a pending request for half a second, and a
        // withdrawal in that time removes it before it is shown.
        request = {kConnectedBannerId, content("Connected", "The VPN connection is established.", launchApp),
                   fd::TimeIntervalNotificationTrigger{platform::dispatch::seconds(kConnectedSettleSeconds), false}};
        ok = "[notify] connected notification scheduled OK";
        dropped = "[notify] connected banner dropped — session ended before it was scheduled";
        break;
    case TunnelBanner::Disconnected:
        counter = DisconnectedEpoch;
        request = {kDisconnectedBannerId, content("Disconnected", "The VPN connection has ended.", launchApp), std::nullopt};
        ok = "[notify] disconnected notification posted OK";
        dropped = "[notify] disconnected banner dropped — a new session started meanwhile";
        break;
    }
    // The serial queue settles the race with withdraw, which raises the counter first and queues
    // its removal second. Either this block sees the new count and drops the banner, or it read
    // the old one and the removal runs after it. Adding from another queue would break that order.
    notifQueue_->async([self = shared_from_this(), counter, epoch, center, request = std::move(request), ok, dropped]() mutable {
        runLogged("[notify]", "add", [&] {
            if (self->epochs_[counter].load() != epoch) {
                serviceLogger().log("%{public}s", dropped);
                return;
            }
            if (counter == ConnectedEpoch)
                serviceLogger().log("[notify] scheduling notification request id=%{public}@ (+%.1fs settle)", request.identifier,
                             kConnectedSettleSeconds);
            else
                serviceLogger().log("[notify] adding notification request id=%{public}@", request.identifier);
            // The request is moved out of the block, which is why the lambda is mutable; its
            // identifier has to be logged before this.
            center->addNotificationRequest(std::move(request), addAnswer(ok));
        });
    });
}

void NotificationPresenter::withdrawConnectionFailure()
{
    // Also clears the live-failure flag, so a disconnect after this may show its banner again.
    withdraw(FailureEpoch, kConnectionFailedBannerId);
}

void NotificationPresenter::withdrawConnected()
{
    withdraw(ConnectedEpoch, kConnectedBannerId);
}

void NotificationPresenter::withdrawDisconnected()
{
    withdraw(DisconnectedEpoch, kDisconnectedBannerId);
}

void NotificationPresenter::withdraw(Epoch epoch, const char* identifier)
{
    // Must come before the removal is queued. The other way round, an add queued between the two
    // steps would still match the old count and show a banner that nothing removes.
    epochs_[epoch].fetch_add(1);
    if (epoch == FailureEpoch)
        failureLive_ = false;
    // The block keeps the bare pointer, so identifiers passed to this method must last for the
    // whole process, as the constants above do.
    notifQueue_->async([identifier] {
        runLogged("[notify]", "withdraw", [&] {
            if (const Center center = fd::UserNotificationCenter::current()) {
                // The banner may be delivered already or still waiting for its trigger, so both
                // lists are cleared.
                center->removeDeliveredNotificationsWithIdentifiers({identifier});
                center->removePendingNotificationRequestsWithIdentifiers({identifier});
            }
        });
    });
}

void NotificationPresenter::presentWithID(std::string identifier, std::string title, std::string body, std::string action,
                                          std::string actionArg, bool suppressWhenFrontmost)
{
    // An empty title is accepted, as a default takes its place when the request is built; an empty
    // id or body ends the call.
    if (identifier.empty() || body.empty()) {
        serviceLogger().error("[notify] present rejected — empty id or body (id=%{public}@)", orNone(identifier));
        return;
    }
    // Searching back from position 0 can match only there, so this is a starts-with test. It holds
    // callers to ids under the application's own prefix.
    if (identifier.rfind(kAppBannerPrefix, 0) != 0) {
        serviceLogger().error("[notify] present rejected — id %{public}@ is outside %{public}@", identifier,
                       std::string(kAppBannerPrefix));
        return;
    }
    // With no frontmost check to make, the banner goes on from the caller's thread without the
    // main-queue hop.
    if (!suppressWhenFrontmost) {
        presentAppBanner(std::move(identifier), std::move(title), std::move(body), std::move(action), std::move(actionArg));
        return;
    }
    mainQueue()->async([self = shared_from_this(), identifier = std::move(identifier), title = std::move(title),
                        body = std::move(body), action = std::move(action), actionArg = std::move(actionArg)]() mutable {
        runLogged("[notify]", "present", [&] {
            if (isConnectAppFrontmost()) {
                serviceLogger().log("[notify] present id=%{public}@: app is frontmost — no banner", identifier);
                return;
            }
            self->presentAppBanner(std::move(identifier), std::move(title), std::move(body), std::move(action),
                                   std::move(actionArg));
        });
    });
}

void NotificationPresenter::presentAppBanner(std::string identifier, std::string title, std::string body,
                                             std::string action, std::string actionArg)
{
    serviceLogger().log("[notify] present requested id=%{public}@ action=%{public}@", identifier, orNone(action));
    authorizedThen([self = shared_from_this(), identifier = std::move(identifier), title = std::move(title),
                    body = std::move(body), action = std::move(action), actionArg = std::move(actionArg)](Center center) {
        // No epoch is taken along: a banner of this kind is posted once permission is there,
        // however long the answer took.
        self->postWithID(identifier, title, body, action, actionArg, center);
    });
}

void NotificationPresenter::postWithID(const std::string& identifier, const std::string& title, const std::string& body,
                                       const std::string& action, const std::string& actionArg, const Center& center)
{
    // At most one key is set, and they are the keys the click handler reads: "openURL" with an
    // address becomes "url", "deepLink" becomes "deepLinkURL". An action without its argument, an
    // unknown one or an empty one is logged and the banner is still posted, with no click target;
    // "none" gives the same banner without the error.
    fd::Dictionary info;
    if (action == "launchApp") {
        info.set("launchApp", fd::Value(true));
    } else if (action == "openURL" && !actionArg.empty()) {
        info.set("url", fd::Value(actionArg));
    } else if (action == "deepLink" && !actionArg.empty()) {
        info.set("deepLinkURL", fd::Value(actionArg));
    } else if (action != "none") {
        serviceLogger().error("[notify] id=%{public}@ has unusable action %{public}@ — posting informational", identifier,
                       orNone(action));
    }
    fd::NotificationRequest request{identifier, content(title.empty() ? "Corvane Connect" : title, body, std::move(info)),
                                    std::nullopt};
    notifQueue_->async([center, request = std::move(request)]() mutable {
        runLogged("[notify]", "add", [&] {
            // Copied because the request is moved away in the call below while its callback still
            // needs the id.
            const std::string identifier = request.identifier;
            serviceLogger().log("[notify] adding notification request id=%{public}@", identifier);
            center->addNotificationRequest(std::move(request), [identifier](std::optional<fd::Error> error) {
                if (error)
                    serviceLogger().error("[notify] add request failed: %{public}@", *error);
                else
                    serviceLogger().log("[notify] app notification posted OK (id=%{public}@)", identifier);
            });
        });
    });
}

void NotificationPresenter::willPresentNotification(fd::UserNotificationCenter&, const fd::UserNotification&,
                                                    std::function<void(fd::PresentationOptions)> completionHandler)
{
    // Whether to stay silent was decided before the request was added, so a banner that gets this
    // far is shown with its sound.
    completionHandler(fd::kPresentationOptionBanner | fd::kPresentationOptionSound);
}

void NotificationPresenter::didReceiveNotificationResponse(fd::UserNotificationCenter&, const fd::NotificationResponse& response,
                                                           std::function<void()> completionHandler)
{
    runLogged("[notify]", "click", [&] {
        // The keys are tried as deep link, launch, then web address, and the first usable one ends
        // the search. The schemes are checked here, at the click, so an address is accepted into a
        // banner without a check and refused only when it would be opened.
        const fd::Dictionary& info = response.notification.request.content.userInfo;
        if (const std::string* link = nonEmptyString(info, "deepLinkURL")) {
            auto url = fd::URL::parse(*link);
            const auto scheme = schemeOf(url);
            // A link that does not parse has no scheme and lands in the refusal as well. A refused
            // link does not fall back to a plain launch.
            if (scheme == kDeepLinkScheme)
                launchConnectAppWithURL(std::move(url));
            else
                serviceLogger().error("[notify] refusing deep link with scheme %{public}@", url && url->scheme() ? *url->scheme() : "(none)");
            return;
        }
        // The value has to be a number and true; a "launchApp" of another type or false is passed
        // over and "url" is tried next.
        if (const fd::Value* launch = info.get("launchApp"); launch && launch->isNumber() && launch->boolValue()) {
            launchConnectApp();
            return;
        }
        if (const std::string* text = nonEmptyString(info, "url")) {
            const auto url = fd::URL::parse(*text);
            const auto scheme = schemeOf(url);
            // A match proves that the URL was parsed, so it can be dereferenced in the call below.
            if (scheme == "http" || scheme == "https")
                fd::Workspace::shared()->openURL(*url);
            else
                serviceLogger().error("[notify] refusing to open non-http(s) captive URL (scheme=%{public}@)",
                               url && url->scheme() ? *url->scheme() : "(none)");
        }
    });
    // The early returns above leave only the lambda, so this is reached after a launch, a refusal
    // or a click without a target alike.
    completionHandler();
}

void NotificationPresenter::launchConnectApp()
{
    launchConnectAppWithURL(std::nullopt);
}

void NotificationPresenter::launchConnectAppWithURL(std::optional<fd::URL> url)
{
    // The callback captures nothing, so its answer does not depend on the presenter being alive.
    AppLauncher::launchWithURL(std::move(url), [](std::optional<fd::Error> error) {
        if (error)
            serviceLogger().error("[notify] app launch failed: %{public}@", *error);
        else
            serviceLogger().log("[notify] app launched for banner click");
    });
}

}  // namespace companion
