/*
 * Relays JSON requests from the server to the privileged helper and hands the answers to a
 * delegate, which sends them back. Payloads are handled one at a time on a serial queue, while
 * delegate calls go to the main queue. Each request leaves its issuers and correlation id under
 * `lock_`. The certificate and signature calls, which run on their caller's thread, read them
 * there, so they fail until a request with issuers has come in.
 */
#include "extension/ipc/dpc_router.hpp"

#include <exception>
#include <utility>

#include "extension/ipc/helper_client.hpp"
#include "extension/tun/tunnel_log.hpp"
#include "platform/foundation/unicode.hpp"
#include "platform/sysconfig/dynamic_store.hpp"
#include "shared/cf_wrap.hpp"

namespace {

void dpcLog(const std::string& line)
{
    logCore(line + "\n");
}

// The console user's id in decimal; empty with nobody at the console.
std::string consoleUserId()
{
    uid_t uid = 0;
    // The name only tells whether somebody is at the console; the id comes from `uid`. Without
    // that test an empty console would give "0", which is root's id. The wrapper releases the
    // name, which a Copy function hands over as owned.
    const crvn_utils::CFWrap<platform::foundation::CFStringRef> name(
        platform::sysconfig::SCDynamicStoreCopyConsoleUser(nullptr, &uid, nullptr));
    return name ? std::to_string(uid) : std::string();
}

// `value`'s member `key` when `value` is an object holding it; else null. Never throws.
const Json::Value& member(const Json::Value& value, const char* key)
{
    // Static because callers keep the returned reference and nest calls: `member(member(a, "x"),
    // "y")` gives null when any level is absent. A found member lives inside `value`, which must
    // outlive the reference.
    static const Json::Value null;
    if (!value.isObject())
        return null;
    const Json::Value* found = value.find(key, key + std::char_traits<char>::length(key));
    return found ? *found : null;
}

// A text member; empty when it is absent or not text.
std::string textMember(const Json::Value& value, const char* key)
{
    const Json::Value& found = member(value, key);
    return found.isString() ? found.asString() : std::string();
}

bool hasErrors(const Json::Value& response)
{
    const Json::Value& errors = member(response, "errors");
    // An empty list, or an `errors` member that is not an array, does not count as a failure.
    return errors.isArray() && !errors.empty();
}

// Accepts both ways of writing a flag: true and 1 pass, while 0, null and the text "true" do not.
bool isTrue(const Json::Value& value)
{
    if (value.isBool())
        return value.asBool();
    if (value.isNumeric())
        return value.asDouble() != 0;
    return false;
}

// The texts of one kind of external-key request.
struct ExternalKeyTexts {
    // The key under which the request's fields are sent; the helper's answer is read under the
    // same name.
    const char* member;
    const char* noIssuers;
    const char* missingResponse;
    const char* failed;
    // Goes to the core log, while the three texts above are handed to the caller as the error.
    const char* logLine;
};

constexpr ExternalKeyTexts kCertTexts{"epki_certificate", "dpc epki cert: no issuers from prior dpc1",
                                      "dpc epki cert: missing dpc_response", "dpc epki cert failed",
                                      "ERROR: Failed to process dpc-epki cert request"};
constexpr ExternalKeyTexts kSignTexts{"epki_signature", "dpc epki sign: no issuers from prior dpc1",
                                      "dpc epki sign: missing dpc_response", "dpc epki sign failed",
                                      "ERROR: Failed to process dpc-epki sign request"};

}  // namespace

std::shared_ptr<DpcRouter> DpcRouter::initWithDelegate(std::weak_ptr<DpcRouterDelegate> delegate)
{
    return std::make_shared<DpcRouter>(Private{}, std::move(delegate));
}

DpcRouter::DpcRouter(Private, std::weak_ptr<DpcRouterDelegate> delegate)
    : queue_(platform::dispatch::Queue::createSerial("corvane.dpc.router")), delegate_(std::move(delegate))
{
}

std::shared_ptr<DpcRouterDelegate> DpcRouter::delegate() const
{
    std::lock_guard<std::mutex> g(lock_);
    // Gives a strong pointer, so the delegate cannot vanish during the caller's use of it; null
    // when it is already gone.
    return delegate_.lock();
}

void DpcRouter::setDelegate(std::weak_ptr<DpcRouterDelegate> delegate)
{
    std::lock_guard<std::mutex> g(lock_);
    delegate_ = std::move(delegate);
}

void DpcRouter::handleDpc1Payload(std::string payload)
{
    // The block holds the router strongly, so a payload that was accepted is still processed after
    // the last outside owner lets go.
    queue_->async([self = shared_from_this(), payload = std::move(payload)] { self->processDpc1Payload(payload); });
}

void DpcRouter::processDpc1Payload(const std::string& payload)
{
    try {
        if (!platform::foundation::isValidUTF8(payload)) {
            dpcLog("ERROR: non-utf8 payload");
            sendDpc1ErrorResponse("non-utf8 payload");
            return;
        }
        Json::Value root;
        std::string errors;
        if (!parseJson(payload, root, errors)) {
            dpcLog("ERROR: " + errors);
            sendDpc1ErrorResponse(errors.c_str());
            return;
        }
        if (!root.isObject()) {
            dpcLog("ERROR: Malformed payload - expected object");
            sendDpc1ErrorResponse("Malformed payload - expected object");
            return;
        }
        // A status message asks for nothing, so it is logged and gets no reply. This test comes
        // first, so a payload with both members is taken as a status.
        if (member(root, "dpc_status").isObject()) {
            dpcLog("DPC Status RECEIVED");
            return;
        }
        const Json::Value& request = member(root, "dpc_request");
        if (!request.isObject()) {
            dpcLog("ERROR: Unknown DPC message type");
            sendDpc1ErrorResponse("Unknown DPC message type");
            return;
        }

        // A copy, since `request` belongs to this call's `root`. It is null when the request names
        // no issuers, and that null replaces the issuers of an earlier request.
        const Json::Value issuers = member(member(request, "certificate"), "issuers");
        {
            // Saved before the helper is asked, so they are in place when the certificate check
            // starts. The lock covers only the assignments; holding it during the helper call
            // would block the delegate accessors and external-key calls.
            std::lock_guard<std::mutex> g(lock_);
            correlationId_ = textMember(request, "correlation_id");
            certIssuers_ = issuers;
            signIssuers_ = issuers;
        }
        Json::Value forwarded = request;
        // Overwrites any `user_id` the server sent, so the helper gets the id found on this
        // machine.
        forwarded["user_id"] = consoleUserId();
        Json::Value helperRequest(Json::objectValue);
        helperRequest["dpc_request"] = std::move(forwarded);
        dpcLog("DPC Request RECEIVED");

        Json::Value answer;
        try {
            answer = sendHelperJSONRequest(helperRequest, kPostureTimeout);
        } catch (const std::exception& e) {
            dpcLog(std::string("ERROR: Failed to communicate with helper service: ") + e.what());
            return;
        }
        const Json::Value& response = member(answer, "dpc_response");
        // Errors are only logged here; the response still goes to the server with its error list
        // intact.
        if (hasErrors(response))
            dpcLog("ERROR: Failed to process dpc request");

        Json::Value reply(Json::objectValue);
        reply["dpc_response"] = response;
        dpcLog("DPC Response SENT");
        sendToServer(compactJson(reply));
        // Both steps are queued on the main queue in this order, so the delegate gets the response
        // before it is told to start the certificate check.
        if (isTrue(member(member(response, "certificate"), "status")))
            startCertCheck();
    } catch (...) {
        dpcLog("ERROR: Failed to process dpc request");
    }
}

void DpcRouter::sendDpc1ErrorResponse(const char* text)
{
    try {
        Json::Value error(Json::objectValue);
        error["description"] = text ? text : "unknown";
        error["location"] = kProtocol;
        Json::Value errors(Json::arrayValue);
        errors.append(std::move(error));
        Json::Value reply(Json::objectValue);
        // Indexing creates the missing object, giving for example
        // {"dpc_response":{"errors":[{"description":"non-utf8 payload","location":...}]}}, the
        // same outer shape as a normal response.
        reply["dpc_response"]["errors"] = std::move(errors);
        sendToServer(compactJson(reply));
    } catch (...) {
        dpcLog("ERROR: Failed to process dpc request");
    }
}

void DpcRouter::sendToServer(std::string message)
{
    platform::dispatch::mainQueue()->async([self = shared_from_this(), message = std::move(message)] {
        // Looked up when the block runs, not when it is queued, so a delegate set in between gets
        // the message. Without one the message is dropped.
        if (const auto delegate = self->delegate()) {
            try {
                // The delegate's exceptions are caught inside the block, because the `try` around
                // the code that queued it has ended by then.
                delegate->sendAppControlProtocol(*self, kProtocol, message);
            } catch (...) {
                dpcLog("ERROR: Failed to process dpc request");
            }
        }
    });
}

void DpcRouter::startCertCheck()
{
    platform::dispatch::mainQueue()->async([self = shared_from_this()] {
        if (const auto delegate = self->delegate()) {
            try {
                delegate->dpcRouterStartEpkiCertCheck(*self);
            } catch (...) {
                dpcLog("ERROR: Failed to process dpc request");
            }
        }
    });
}

// Common path of the certificate and signature requests. True means `response` is an object
// without errors; false means the reason is in `error`, if given, and a line is logged. The
// calling thread waits for the helper's answer.
bool DpcRouter::askForExternalKey(bool signature, Json::Value fields, Json::Value& response, std::string* error)
{
    const ExternalKeyTexts& texts = signature ? kSignTexts : kCertTexts;
    const auto fail = [&](const std::string& text) {
        if (error)
            *error = text;
        dpcLog(texts.logLine);
        return false;
    };
    Json::Value issuers;
    std::string correlationId;
    {
        std::lock_guard<std::mutex> g(lock_);
        issuers = signature ? signIssuers_ : certIssuers_;
        correlationId = correlationId_;
    }
    // Null until a request has brought issuers, and again after one without them; the helper is
    // not called then.
    if (issuers.isNull())
        return fail(texts.noIssuers);

    fields["issuers"] = std::move(issuers);
    Json::Value request(Json::objectValue);
    Json::Value& body = request["dpc_request"];
    // The kind's own key holds the fields and issuers, with the common members beside it:
    // {"dpc_request":{"epki_signature":{"data":...,"issuers":...},"user_id":...}}.
    body[texts.member] = std::move(fields);
    body["user_id"] = consoleUserId();
    body["ver"] = "1.0";
    // The member is always sent, with "-" standing in when the last request had no correlation id.
    body["correlation_id"] = correlationId.empty() ? std::string("-") : correlationId;
    body["timestamp"] = "-";

    Json::Value answer;
    try {
        answer = sendHelperJSONRequest(request, kExternalKeyTimeout);
    } catch (const std::exception& e) {
        dpcLog(std::string("ERROR: Failed to communicate with helper service: ") + e.what());
        // Here the caller gets the exception's own words instead of one of the fixed texts, and
        // the log names the communication failure.
        if (error)
            *error = e.what();
        return false;
    }
    // Copied out, because `answer` ends with this function and the callers read the response
    // afterwards.
    response = member(answer, "dpc_response");
    if (!response.isObject())
        return fail(texts.missingResponse);
    if (hasErrors(response))
        return fail(texts.failed);
    return true;
}

// Each output pointer may be null. `cert` and `chain` are written only once the answer has passed
// its checks, so a refused request leaves them as they were.
bool DpcRouter::processEpkiCert(std::string* cert, std::string* chain, std::string* error)
{
    try {
        Json::Value response;
        if (!askForExternalKey(false, Json::Value(Json::objectValue), response, error))
            return false;
        const Json::Value& answer = member(response, "epki_certificate");
        // A certificate that is not text counts as missing.
        if (!member(answer, "cert").isString()) {
            if (error)
                *error = "dpc epki cert: missing epki_certificate";
            dpcLog(kCertTexts.logLine);
            return false;
        }
        if (cert)
            *cert = textMember(answer, "cert");
        // The chain is optional: when it is missing or not text, the call still succeeds and sets
        // it to an empty string.
        if (chain)
            *chain = textMember(answer, "chain");
        return true;
    } catch (const std::exception& e) {
        if (error)
            *error = e.what();
        dpcLog(kCertTexts.logLine);
        return false;
    } catch (...) {
        if (error)
            *error = "dpc epki cert failed";
        dpcLog(kCertTexts.logLine);
        return false;
    }
}

// An empty return is the failure signal, and `error`, if given, says why. All four inputs go to
// the helper as JSON text, the salt length included, without being checked here.
std::string DpcRouter::processEpkiSignDigestB64(const std::string& dataB64, const std::string& algorithm,
                                                const std::string& hashalg, const std::string& saltlen,
                                                std::string* error)
{
    try {
        Json::Value fields(Json::objectValue);
        fields["data"] = dataB64;
        fields["algorithm"] = algorithm;
        fields["hashalg"] = hashalg;
        fields["saltlen"] = saltlen;
        Json::Value response;
        if (!askForExternalKey(true, std::move(fields), response, error))
            return {};
        std::string result = textMember(member(response, "epki_signature"), "result");
        // `textMember` turns a missing or non-text result into an empty string, so these cases and
        // a truly empty signature share one error.
        if (result.empty() && error)
            *error = "dpc epki sign empty result";
        return result;
    } catch (const std::exception& e) {
        if (error)
            *error = e.what();
        dpcLog(kSignTexts.logLine);
        return {};
    } catch (...) {
        if (error)
            *error = "dpc epki sign failed";
        dpcLog(kSignTexts.logLine);
        return {};
    }
}

