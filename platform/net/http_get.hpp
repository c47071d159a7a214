#pragma once
// One plain HTTP GET, the way a connectivity probe makes it: HTTP/1.1 with "Connection: close", no
// caches, no cookies, no redirects followed (a redirect is the answer), only the response head read
// (at most 16 KiB; the body is ignored). http URLs only.
//
// The completion runs exactly once, on a serial queue of the request's own: with the response, or with
// an error of the URL-loading domain: -1001 when the time-out passes first (timed by the installed
// clock), -1002 for a URL that is not http, -1003 when the host name does not resolve, -1004 when no
// connection can be made, -1011 for a response that is not a valid head or exceeds the limit.

#include <functional>
#include <optional>

#include "platform/dispatch/clock.hpp"
#include "platform/foundation/error.hpp"
#include "platform/foundation/url.hpp"
#include "platform/net/http_head.hpp"

namespace platform::net {

using HTTPCompletion = std::function<void(std::optional<HTTPURLResponse>, std::optional<foundation::Error>)>;

void httpGet(const foundation::URL& url, dispatch::Duration timeout, HTTPCompletion completion);

}  // namespace platform::net
