#pragma once
// One captive-portal probe: a plain HTTP GET of a connectivity-check endpoint that answers 204 when the
// internet is reachable. On a network with a sign-in page the answer is instead a redirect to that page;
// the probe reports the page's URL when the redirect points to an http or https page, and no portal for
// everything else (a 204, a network failure, the 10 s time-out, a redirect to another scheme or without
// a "Location"). Redirects are never followed: the redirecting response is the answer.
//
// The completion runs once, on the request's own queue. Log lines go to subsystem "corvane.client.app",
// category "captive".

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/foundation/url.hpp"
#include "platform/log/logger.hpp"
#include "platform/net/http_head.hpp"

class CaptivePortalProbe {
public:
    // The portal page, or nullopt for no portal.
    using Completion = std::function<void(std::optional<std::string> portalURL)>;

    static constexpr auto kTimeout = std::chrono::seconds(10);

    static const platform::log::Logger& log();

    // Makes a probe of `url` and starts it.
    static void probeWithCompletion(const platform::foundation::URL& url, Completion completion);

    explicit CaptivePortalProbe(platform::foundation::URL url) : url_(std::move(url)) {}
    // Sends the request; `completion` (may be empty) gets the result.
    void startWithCompletion(Completion completion) const;

    // The portal page a response names: its "Location" text, unchanged, when the status is not 204 and
    // the Location's scheme is http or https (any case); else nullopt. Logs as the probe does.
    static std::optional<std::string> portalFromResponse(const platform::net::HTTPURLResponse& response);

private:
    platform::foundation::URL url_;
};
