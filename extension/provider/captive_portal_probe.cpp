/*
 * Sends one GET and reduces its outcome to a portal URL or nothing. Errors and non-HTTP answers
 * are settled in the request's callback; a real response goes to portalFromResponse, which uses no
 * probe state and can be called by itself.
 */
#include "extension/provider/captive_portal_probe.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "platform/net/http_get.hpp"

const platform::log::Logger& CaptivePortalProbe::log()
{
    static const auto& log = platform::log::Logger::get("corvane.client.app", "captive");
    return log;
}

void CaptivePortalProbe::probeWithCompletion(const platform::foundation::URL& url, Completion completion)
{
    // This temporary probe is gone once the call returns, while the request may still be running;
    // the callback therefore captures the completion and not the probe.
    CaptivePortalProbe(url).startWithCompletion(std::move(completion));
}

void CaptivePortalProbe::startWithCompletion(Completion completion) const
{
    log().log("captive probe → GET %{public}@", url_.absoluteString());
    platform::net::httpGet(url_, kTimeout,
                           [completion = std::move(completion)](std::optional<platform::net::HTTPURLResponse> response,
                                                                std::optional<platform::foundation::Error> error) {
                               std::optional<std::string> portal;
                               if (error)
                                   log().log("captive probe: error=%{public}@ (treated as no portal)", *error);
                               else if (!response)
                                   log().log("captive probe: non-HTTP response (treated as no portal)");
                               else
                                   portal = portalFromResponse(*response);
                               if (completion)
                                   completion(std::move(portal));
                           });
}

std::optional<std::string> CaptivePortalProbe::portalFromResponse(const platform::net::HTTPURLResponse& response)
{
    if (response.statusCode == 204) {
        log().log("captive probe: status=204 → open network (no portal)");
        return std::nullopt;
    }
    std::optional<std::string> portal;
    // Apart from 204 the status does not matter: a 302 or a 200 with a usable Location counts as a
    // portal, and a 200 without one does not.
    const auto location = response.valueForHTTPHeaderField("Location");
    if (location && !location->empty()) {
        std::optional<std::string> scheme;
        // Schemes ignore case, so "HTTPS" is lowered before the comparison. A Location that does
        // not parse or has no scheme leaves the optional empty, which equals neither name and is
        // rejected.
        if (const auto url = platform::foundation::URL::parse(*location); url && url->scheme()) {
            scheme = *url->scheme();
            std::transform(scheme->begin(), scheme->end(), scheme->begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        }
        if (scheme == "http" || scheme == "https")
            portal = *location;
        else
            log().error("captive probe: rejecting non-http(s) Location (scheme=%{public}@)",
                        scheme ? *scheme : std::string("(none)"));
    }
    log().log("captive probe: status=%ld captive=%{public}s", static_cast<long>(response.statusCode),
              portal ? "YES" : "NO(no usable Location)");
    return portal;
}
