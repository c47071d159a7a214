/*
 * Makes blocking requests out of the user agent's asynchronous XPC calls. Each request puts a
 * Cells object on the heap, shares it with the proxy's error handler and the reply block, and
 * sleeps on its semaphore until one of them signals or the deadline passes. Certificates and
 * signatures go through requestText, which differs per call only in texts, time-out and agent
 * method; credentials and profile text have their own paths because they judge the reply
 * differently. The connection belongs to the caller and is never closed here.
 */
#include "extension/ipc/keychain_helper.hpp"

#include <cerrno>
#include <exception>
#include <functional>
#include <mutex>
#include <utility>

#include "platform/dispatch/semaphore.hpp"
#include "platform/foundation/constants.hpp"
#include "platform/foundation/unicode.hpp"
#include "platform/log/logger.hpp"
#include "shared/user_agent_xpc.hpp"

namespace {

namespace fd = platform::foundation;
using Connection = CRVNKeychainHelper::Connection;
using Error = CRVNUserAgentXPC::Error;

// The reference is looked up on first use and kept; C++ makes the initialisation of a local static
// safe when several threads arrive together.
const platform::log::Logger& logger()
{
    static const auto& log = platform::log::Logger::get("corvane.connect", "ne.tunnel");
    return log;
}

// Results travel as plain 64-bit integers because the agent may send a code of its own, which is
// passed on as it came.
constexpr std::int64_t code(CredsLoadResult r)
{
    return static_cast<std::int64_t>(r);
}

// What one request's waiting call and its reply blocks share. Whoever comes last frees it, so a reply
// that arrives after the time-out writes only into memory that is still alive.
template <typename T>
struct Cells {
    // The reply's time counts from when the cells are made, just before the request goes out, so the
    // deadline does not move with how long sending it took.
    explicit Cells(double seconds) : deadline(platform::dispatch::time(platform::dispatch::seconds(seconds))) {}

    // Fixed at construction and never written again, so it is read without the lock. The mutex
    // guards the four values below it.
    const platform::dispatch::Time deadline;
    std::mutex mutex;
    std::optional<T> result;
    std::optional<std::string> error;
    bool connectionFailed = false;
    std::int64_t code = 0;
    // Starts at 0, so the waiting call sleeps until a handler signals. A signal that comes before
    // the wait is kept, so a reply that is faster than the caller is not lost.
    platform::dispatch::Semaphore done{0};
};

// False means the deadline passed first. The callers then return without reading the cells, which
// a late reply may still be filling.
template <typename T>
bool waitFor(Cells<T>& cells)
{
    return cells.done.wait(cells.deadline);
}

// Keeps a failure from being reported with an empty text, which would tell the log reader nothing.
std::string descriptionOr(const fd::Error& error, const char* fallback)
{
    return error.description.empty() ? std::string(fallback) : error.description;
}

// The texts of one certificate or signature request.
struct TextRequest {
    const char* timeoutText;
    const char* emptyText;
    double timeout;
};

// One certificate or signature request: `call` makes the agent call with the proxy and a reply block.
std::optional<std::string> requestText(const Connection& connection, const TextRequest& texts, bool* connectionFailed,
                                       std::string* error,
                                       const std::function<void(CRVNUserAgentXPC&, CRVNUserAgentXPC::TextReply)>& call)
{
    // Cleared up front so that the time-out path, which returns before the flag is copied from the
    // cells, leaves false behind.
    if (connectionFailed)
        *connectionFailed = false;
    if (!connection) {
        if (connectionFailed)
            *connectionFailed = true;
        if (error)
            *error = "no agent connection";
        return std::nullopt;
    }
    // Example: a certificate request has 10 s. If making the proxy and sending the call takes 3 s,
    // the wait below lasts at most 7 s.
    const auto cells = std::make_shared<Cells<std::string>>(texts.timeout);
    try {
        // The error handler covers a call that gets no reply block: it marks the connection as
        // failed and wakes the waiting call, which would otherwise sleep out the whole time-out.
        const auto proxy = connection->remoteObjectProxyWithErrorHandler<CRVNUserAgentXPC>([cells](const fd::Error& e) {
            {
                std::lock_guard<std::mutex> g(cells->mutex);
                cells->connectionFailed = true;
                cells->error = descriptionOr(e, "proxy error");
            }
            // Signalled after the lock is released, so the woken thread does not run straight into
            // a held mutex. The reply block does the same.
            cells->done.signal();
        });
        call(*proxy, [cells](std::optional<std::string> text, Error replyError) {
            {
                std::lock_guard<std::mutex> g(cells->mutex);
                cells->result = std::move(text);
                // An error without a description is stored as no error, so the request's own
                // emptyText is used further down instead of an empty message.
                cells->error = replyError && !replyError->description.empty()
                                   ? std::optional<std::string>(replyError->description)
                                   : std::nullopt;
            }
            cells->done.signal();
        });
    } catch (const std::exception& e) {
        // If making the proxy or the call throws, there may be no reply to wait for. The text is
        // stored and the semaphore signalled, so the wait below returns at once and the normal
        // failure path reports it. connectionFailed stays false here.
        std::lock_guard<std::mutex> g(cells->mutex);
        cells->error = e.what();
        cells->done.signal();
    }
    if (!waitFor(*cells)) {
        if (error)
            *error = texts.timeoutText;
        return std::nullopt;
    }
    std::lock_guard<std::mutex> g(cells->mutex);
    // Copied before the result is looked at, so the caller learns of a dropped connection on the
    // failure path as well.
    if (connectionFailed)
        *connectionFailed = cells->connectionFailed;
    // Only a missing text is a failure; when a text came, a stored error is ignored. Example for a
    // token certificate: no text and the error "card removed" gives "card removed", no text and no
    // error gives "token cert: not found".
    if (!cells->result) {
        if (error)
            *error = cells->error.value_or(texts.emptyText);
        return std::nullopt;
    }
    // The reply has come: nobody writes the cell again.
    return std::move(cells->result);
}

// The entries worth handing to the core: string keys with non-empty string values.
fd::Dictionary usableFields(const fd::Value& payload)
{
    // A payload that is not a dictionary gives an empty result, not an error. Example: {"user":
    // "ann", "otp": "", "tries": 3} keeps only "user", since "otp" is empty and "tries" is not a
    // string.
    fd::Dictionary kept;
    if (const auto* fields = payload.asDictionary())
        for (const auto& [key, value] : *fields)
            if (const auto* text = value.asString(); text && !text->empty())
                kept.set(key, *text);
    return kept;
}

}  // namespace

bool CRVNKeychainHelper::isValidProfileId(std::string_view profileId)
{
    // The length limit counts UTF-16 units, not bytes, hence the conversion. Text that cannot be
    // converted is refused along with empty and overlong ids.
    const auto units = fd::toUTF16(profileId);
    if (!units || units->empty() || units->size() > 128)
        return false;
    if (!fd::isAlphanumeric(units->front()) || !fd::isAlphanumeric(units->back()))
        return false;
    constexpr std::u16string_view kInner = u"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-";
    // Visits only the units between the ends. With one unit the front is also the back, and with
    // one or two units the loop does not run at all.
    for (std::size_t i = 1; i + 1 < units->size(); ++i)
        if (kInner.find((*units)[i]) == std::u16string_view::npos)
            return false;
    // The loop lets single dots through, so "a.b" passes, while "a..b" passes the loop and is
    // refused here.
    return profileId.find("..") == std::string_view::npos;
}

// Checks the id, asks the agent, then turns the reply into fields or a reason code. `result` is
// written on each return path, with OK only when fields are returned.
std::optional<fd::Dictionary> CRVNKeychainHelper::loadCredentialsForProfile(const std::string& profileId,
                                                                          const Connection& connection,
                                                                          std::int64_t* result, bool* connectionFailed)
{
    const auto answer = [result](std::int64_t value) {
        if (result)
            *result = value;
    };
    if (connectionFailed)
        *connectionFailed = false;
    // Comes before the connection check, so a bad id gives StorageFailure even when there is no
    // connection.
    if (!isValidProfileId(profileId)) {
        logger().error("[Keychain] rejected profile id (invalid format)");
        answer(code(CredsLoadResult::StorageFailure));
        return std::nullopt;
    }
    // The connection-failed flag stays false here, unlike in the other requests: the caller sees
    // Empty and no hint to try again.
    if (!connection) {
        logger().error("[Keychain/agent] no agent connection \xe2\x80\x94 return Empty (sysext signals app for refresh)");
        answer(code(CredsLoadResult::Empty));
        return std::nullopt;
    }

    const auto cells = std::make_shared<Cells<fd::Value>>(kCredentialsTimeout);
    // A failed call reports a storage failure.
    cells->code = code(CredsLoadResult::StorageFailure);
    try {
        // Leaves `code` alone, so the StorageFailure set above becomes the answer.
        const auto proxy = connection->remoteObjectProxyWithErrorHandler<CRVNUserAgentXPC>([cells](const fd::Error& e) {
            logger().error("[Keychain/agent] proxy error: %{public}@", e.description);
            {
                std::lock_guard<std::mutex> g(cells->mutex);
                cells->connectionFailed = true;
                cells->error = e.description;
            }
            cells->done.signal();
        });
        proxy->loadCredsForProfile(profileId, [cells](fd::Value payload, std::int64_t loadResult, Error error) {
            if (error)
                logger().error("[Keychain/agent] reply error: %{public}@", error->description);
            {
                std::lock_guard<std::mutex> g(cells->mutex);
                cells->result = std::move(payload);
                // The agent's code replaces the preset StorageFailure even when an error came with
                // it; the error itself is logged but does not change the result.
                cells->code = loadResult;
                if (error)
                    cells->error = error->description;
            }
            cells->done.signal();
        });
    } catch (const std::exception& e) {
        logger().error("[Keychain/agent] proxy error: %{public}@", std::string(e.what()));
        // Nothing is stored here: the preset code stands, and the signal only spares the caller
        // the 5 s wait.
        cells->done.signal();
    }
    if (!waitFor(*cells)) {
        logger().error("[Keychain/agent] timed out waiting for loadCredsForProfile: reply");
        answer(code(CredsLoadResult::StorageFailure));
        return std::nullopt;
    }

    std::lock_guard<std::mutex> g(cells->mutex);
    if (connectionFailed)
        *connectionFailed = cells->connectionFailed;
    std::int64_t loadResult = cells->code;
    // A code of 0 without one usable field counts as Empty: the caller asks the user instead of
    // starting with nothing.
    if (loadResult == code(CredsLoadResult::OK)) {
        // `result` is empty when no reply block ran, so it is tested before use. Example: code OK
        // with {"password": ""} leaves no usable field, and the answer becomes Empty.
        auto fields = cells->result ? usableFields(*cells->result) : fd::Dictionary();
        if (!fields.empty()) {
            logger().log("[Keychain/agent] credentials loaded for profile %{private}@ (%lu fields)", profileId,
                         static_cast<unsigned long>(fields.size()));
            answer(loadResult);
            return fields;
        }
        loadResult = code(CredsLoadResult::Empty);
    }
    // Reached with a code other than OK, or with the Empty just set. The code is handed on
    // unchanged and no fields are returned, even if the payload held some.
    logger().log("[Keychain/agent] load returned result=%ld for profile %{private}@", static_cast<long>(loadResult),
                 profileId);
    answer(loadResult);
    return std::nullopt;
}

// Follows the same steps as the credential load, but explains a failure in words through `why`
// instead of a code.
std::optional<fd::Data> CRVNKeychainHelper::loadProfileBodyForProfile(const std::string& profileId,
                                                                    const Connection& connection, bool* connectionFailed,
                                                                    std::string* why)
{
    if (connectionFailed)
        *connectionFailed = false;
    // Returns std::nullopt, which converts to the function's return type, so each failure can set
    // `why` and leave in one statement.
    const auto fail = [why](std::string text) {
        if (why)
            *why = std::move(text);
        return std::nullopt;
    };
    if (!isValidProfileId(profileId)) {
        logger().error("[Keychain/agent] profile body: rejected profile id (invalid format)");
        return fail("the profile id is not valid");
    }
    if (!connection) {
        logger().error("[Keychain/agent] profile body: no agent connection");
        // Reported as a connection failure, so the caller can wait for a new connection and ask
        // again; a refused id above is not, since asking again would not help.
        if (connectionFailed)
            *connectionFailed = true;
        return fail("no link to the user agent");
    }

    const auto cells = std::make_shared<Cells<fd::Data>>(kProfileBodyTimeout);
    try {
        const auto proxy = connection->remoteObjectProxyWithErrorHandler<CRVNUserAgentXPC>([cells](const fd::Error& e) {
            logger().error("[Keychain/agent] profile body proxy error: %{public}@", e.description);
            {
                std::lock_guard<std::mutex> g(cells->mutex);
                cells->connectionFailed = true;
                cells->error = e.description;
            }
            cells->done.signal();
        });
        // `profileId` is captured by value because the block may run after a time-out, when the
        // caller's string can already be gone.
        proxy->loadProfileBodyForProfile(profileId, [cells, profileId](fd::Data body, Error error) {
            if (error)
                logger().error("[Keychain/agent] profile body reply error: %{public}@", error->description);
            {
                std::lock_guard<std::mutex> g(cells->mutex);
                // Stored even when an error came along; the check after the wait looks at the
                // error first, so such a body is never returned.
                cells->result = std::move(body);
                // The agent answers a missing file with the file system's own error.
                if (error)
                    cells->error = error->domain == fd::kPOSIXErrorDomain && error->code == ENOENT
                                       ? "no profile named \"" + profileId + "\""
                                       : error->description;
            }
            cells->done.signal();
        });
    } catch (const std::exception& e) {
        logger().error("[Keychain/agent] profile body proxy error: %{public}@", std::string(e.what()));
        std::lock_guard<std::mutex> g(cells->mutex);
        cells->error = e.what();
        cells->done.signal();
    }
    if (!waitFor(*cells)) {
        logger().error("[Keychain/agent] timed out waiting for loadProfileBodyForProfile: reply");
        return fail("the user agent did not answer in time");
    }
    // Needed even after the wait: the proxy's error handler holds the same cells and writes them
    // under this lock.
    std::lock_guard<std::mutex> g(cells->mutex);
    if (connectionFailed)
        *connectionFailed = cells->connectionFailed;
    // An error outranks a body here, the reverse of requestText, where a text outranks an error.
    if (cells->error)
        return fail(*cells->error);
    // An empty body gets its own message, so that an existing but blank profile is not mistaken
    // for a missing one.
    if (!cells->result || cells->result->empty())
        return fail("the profile is empty");
    return cells->result->retained();
}

// The lambda may capture by reference because requestText calls it before returning. The reply
// block it passes on holds only the shared cells, so a late answer does not touch these arguments.
std::optional<std::string> CRVNKeychainHelper::tokenCertForKeyid(const std::string& keyId, const Connection& connection,
                                                                 bool* connectionFailed, std::string* error)
{
    return requestText(connection, {"token cert: agent timeout", "token cert: not found", kCertificateTimeout},
                       connectionFailed, error,
                       [&](CRVNUserAgentXPC& agent, CRVNUserAgentXPC::TextReply reply) {
                           agent.getCertToken(keyId, std::move(reply));
                       });
}

// Same path as the token certificate, but looked up by alias in the agent's system storage; the
// prefix in the texts tells the two apart in a log.
std::optional<std::string> CRVNKeychainHelper::keychainCertForAlias(const std::string& alias,
                                                                    const Connection& connection,
                                                                    bool* connectionFailed, std::string* error)
{
    return requestText(connection, {"keychain cert: agent timeout", "keychain cert: not found", kCertificateTimeout},
                       connectionFailed, error,
                       [&](CRVNUserAgentXPC& agent, CRVNUserAgentXPC::TextReply reply) {
                           agent.getCertSystemStorage(alias, std::move(reply));
                       });
}

// A request that gets no answer within kTokenSignTimeout blocks its thread for the full 120 s and
// then reports "token sign: agent timeout".
std::optional<std::string> CRVNKeychainHelper::signTokenForKeyid(const std::string& keyId, const std::string& dataB64,
                                                                 const std::string& algorithm,
                                                                 const std::string& hashalg,
                                                                 const Connection& connection,
                                                                 bool* connectionFailed, std::string* error)
{
    return requestText(connection, {"token sign: agent timeout", "token sign: failed", kTokenSignTimeout},
                       connectionFailed, error,
                       [&](CRVNUserAgentXPC& agent, CRVNUserAgentXPC::TextReply reply) {
                           agent.signWithToken(keyId, dataB64, algorithm, hashalg, std::move(reply));
                       });
}

// Parameters and results match signTokenForKeyid, with the alias in place of the key id and a wait
// of at most 30 s. A reply without a text or a description gives "keychain sign: failed".
std::optional<std::string> CRVNKeychainHelper::keychainSignForAlias(const std::string& alias,
                                                                    const std::string& dataB64,
                                                                    const std::string& algorithm,
                                                                    const std::string& hashalg,
                                                                    const Connection& connection,
                                                                    bool* connectionFailed, std::string* error)
{
    return requestText(connection, {"keychain sign: agent timeout", "keychain sign: failed", kKeychainSignTimeout},
                       connectionFailed, error,
                       [&](CRVNUserAgentXPC& agent, CRVNUserAgentXPC::TextReply reply) {
                           agent.signWithSystemStorage(alias, dataB64, algorithm, hashalg, std::move(reply));
                       });
}
