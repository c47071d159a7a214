#pragma once
// The extension's synchronous client of the privileged helper tool's XPC service
// ("group.corvane.client.app.helper.xpc", a system service owned by root): one new connection per
// request, pinned to our team's "rootaide" program, closed again once the request is over, so a late
// answer can never reach a later request. The first of the answer, the connection's invalidation and a
// failed call decides the request; a time-out abandons it.
//
// Failures are thrown as std::runtime_error with texts the callers log:
//   "helper XPC request timeout", "helper XPC error: <description>", "helper XPC reply is not valid
//   UTF-8", "helper XPC returned nil", "helper XPC reply parse failed: <reader's error>".
//
// JSON travels compactly: no whitespace, members in ascending byte order of their names, no final line
// feed; it is read with the reader's default settings.
//
// Thread safety: callable on any thread but a connection queue; blocks for at most the time-out.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <json/json.h>

#include "extension/ipc/command_protocol.hpp"
#include "platform/foundation/error.hpp"
#include "shared/json_text.hpp"

inline constexpr const char* kHelperServiceName = "group.corvane.client.app.helper.xpc";
inline constexpr const char* kHelperIdentifier = "rootaide";
// The domain of the errors the client makes itself: 2 invalidated, 3 a call failed without an error.
inline constexpr const char* kHelperClientErrorDomain = "corvane.xpc";

using HelperCompletion =
    std::function<void(std::optional<std::string> answer, std::optional<platform::foundation::Error> error)>;
// Issues one call on the helper's proxy and hands its answer to the completion.
using HelperRequest = std::function<void(CRVNHelperXPCProtocol& helper, HelperCompletion completion)>;

// The helper's answer text to the call `request` makes.
std::string callHelperService(const HelperRequest& request, double timeoutSeconds);

// Sends `request` through processDpcRequestJSON:reply: and returns the parsed answer.
Json::Value sendHelperJSONRequest(const Json::Value& request, double timeoutSeconds);

// The compact text of `value`.
std::string compactJson(const Json::Value& value);
