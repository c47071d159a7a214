/*
 * Turns the helper's asynchronous XPC reply into a blocking call that returns text or throws.
 * callHelperService sets up a pinned connection, lets `request` issue its call on the proxy, then
 * sleeps on the semaphore of an Exchange that the connection's handlers own too.
 * sendHelperJSONRequest adds compactJson on the way out and a parse on the way back. Interface,
 * code requirement and invalidation handler are set before the connection is resumed.
 */
#include "extension/ipc/helper_client.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "platform/dispatch/semaphore.hpp"
#include "platform/foundation/unicode.hpp"
#include "platform/xpc/connection.hpp"
#include "platform/xpc/constants.hpp"
#include "shared/code_requirement.hpp"

namespace {

namespace fd = platform::foundation;

// Shared by the waiting call and the connection's handlers; the first completion wins.
struct Exchange {
    // Claimed by the first completion or by the time-out; whoever finds it already set leaves the
    // other members alone.
    std::atomic<bool> answered{false};
    std::mutex mutex;
    std::optional<std::string> answer;
    std::optional<fd::Error> error;
    platform::dispatch::Semaphore done{0};

    void complete(std::optional<std::string> text, std::optional<fd::Error> failure)
    {
        // exchange() returns the old value: the first caller gets false and stores its outcome, a
        // later one, such as the invalidation that follows a normal answer, gets true and leaves.
        // So `done` is signalled at most once.
        if (answered.exchange(true))
            return;
        {
            std::lock_guard<std::mutex> g(mutex);
            answer = std::move(text);
            error = std::move(failure);
        }
        done.signal();
    }
};

}  // namespace

std::string callHelperService(const HelperRequest& request, double timeoutSeconds)
{
    platform::xpc::Connection::Options options;
    options.flags = platform::xpc::kConnectionPrivileged;
    const auto connection = platform::xpc::Connection::create(kHelperServiceName, options);
    if (!connection)
        throw std::runtime_error("helper XPC connect: alloc returned nil");
    connection->setRemoteObjectInterface(platform::xpc::Interface::of<CRVNHelperXPCProtocol>());
    // Always pinned: what the helper answers becomes the certificate and signatures of the handshake.
    connection->setCodeSigningRequirement(crvn_shared::requirementText(kHelperIdentifier));

    // Held by shared_ptr because a handler may still run after this function has returned or
    // thrown.
    const auto exchange = std::make_shared<Exchange>();
    connection->setInvalidationHandler([exchange] {
        exchange->complete(std::nullopt, fd::Error{kHelperClientErrorDomain, 2, "helper XPC invalidated"});
    });
    connection->resume();
    // The helper's time counts from before the request goes out, so the deadline does not move with
    // how long sending it took.
    const auto deadline = platform::dispatch::time(platform::dispatch::seconds(timeoutSeconds));
    try {
        const auto proxy = connection->remoteObjectProxyWithErrorHandler<CRVNHelperXPCProtocol>(
            [exchange](const fd::Error& error) { exchange->complete(std::nullopt, error); });
        request(*proxy, [exchange](std::optional<std::string> answer, std::optional<fd::Error> error) {
            exchange->complete(std::move(answer), std::move(error));
        });
    } catch (...) {
        connection->invalidate();
        throw;
    }

    if (!exchange->done.wait(deadline)) {
        // Claimed before invalidating, so that the invalidation handler neither stores an error
        // nor signals.
        exchange->answered = true;
        connection->invalidate();
        throw std::runtime_error("helper XPC request timeout");
    }
    connection->invalidate();
    std::lock_guard<std::mutex> g(exchange->mutex);
    // The error is looked at first: a reply that carries both a text and an error counts as
    // failed.
    if (exchange->error)
        throw std::runtime_error("helper XPC error: " + exchange->error->description);
    if (!exchange->answer)
        throw std::runtime_error("helper XPC returned nil");
    if (!fd::isValidUTF8(*exchange->answer))
        throw std::runtime_error("helper XPC reply is not valid UTF-8");
    return std::move(*exchange->answer);
}

Json::Value sendHelperJSONRequest(const Json::Value& request, double timeoutSeconds)
{
    const std::string text = compactJson(request);
    // Capturing `text` by reference is enough: it lives until callHelperService has returned, and
    // the lambda is run inside that call.
    const std::string answer = callHelperService(
        [&text](CRVNHelperXPCProtocol& helper, HelperCompletion completion) {
            helper.processDpcRequestJSON(text, std::move(completion));
        },
        timeoutSeconds);
    Json::Value parsed;
    std::string errors;
    if (!parseJson(answer, parsed, errors))
        throw std::runtime_error("helper XPC reply parse failed: " + errors);
    return parsed;
}

std::string compactJson(const Json::Value& value)
{
    Json::FastWriter writer;
    // FastWriter ends its output with a line feed unless told otherwise.
    writer.omitEndingLineFeed();
    return writer.write(value);
}
