/*
 * Carries XPC calls to the agent's stores, banners and log and turns their results into replies.
 * Requests on credentials, certificates, signatures and the service state become blocks on one
 * serial queue, so a load that arrives after a save sees its effect. Inside a block, guarded
 * separates the normal answer from the one given when the work throws. Connection events take a
 * shorter path: they go to the presenter under runLogged and are acknowledged whatever became of
 * the banner. Queued blocks capture their arguments but not the service, so they use none of its
 * members when they run.
 */
#include "agent/user_agent_service.hpp"

#include <exception>
#include <string>

#include "agent/agent_log.hpp"
#include "agent/app_launcher.hpp"
#include "agent/cert_identities.hpp"
#include "agent/core_log_spool.hpp"
#include "agent/credential_store.hpp"
#include "agent/notification_presenter.hpp"
#include "agent/peer_validator.hpp"
#include "agent/profile_body.hpp"
#include "agent/service_state.hpp"
#include "platform/foundation/files.hpp"
#include "platform/foundation/paths.hpp"
#include "platform/foundation/unicode.hpp"
#include "shared/agent_errors.hpp"
#include "shared/profile_id.hpp"

namespace companion {

namespace fd = platform::foundation;
using fd::Data;
using fd::Value;

namespace {

// Runs `work`; an exception is logged and answered with `fail` instead, so that the reply still
// comes exactly once (work replies only as its last step).
template <typename Work, typename Fail>
void guarded(const char* method, Work&& work, Fail&& fail)
{
    // Stays false only when `work` throws. An early return inside `work` leaves just that lambda,
    // so `done` is still set and `fail` does not send a second reply after it.
    bool done = false;
    runLogged("[svc]", method, [&] {
        work();
        done = true;
    });
    if (!done)
        fail();
}

// Every string entry of a dictionary, with every byte kept (the store refuses a value holding NUL
// rather than saving it cut short); anything that is not a dictionary gives no fields.
FieldMap stringMapFromDictionary(const Value& payload)
{
    // Entries whose value is not a string are skipped without an error, so {"user": "a", "port":
    // 5} gives the one field "user".
    FieldMap fields;
    if (const fd::Dictionary* dictionary = payload.asDictionary()) {
        for (const auto& [key, value] : *dictionary)
            if (const std::string* text = value.asString())
                fields.emplace(key, corvane::SecretString(*text));
    }
    return fields;
}

// Leaves out a field whose key or value is not valid UTF-8 and keeps the others, so a successful
// load can return fewer fields than the store gave.
Value dictionaryFromStringMap(const FieldMap& fields)
{
    fd::Dictionary dictionary;
    for (const auto& [key, value] : fields)
        if (fd::isValidUTF8(key) && fd::isValidUTF8(value.view()))
            dictionary.set(key, Value(value.view()));
    return Value(std::move(dictionary));
}

std::filesystem::path serviceStatePath()
{
    return fd::homeDirectory() / "Library/Application Support/Corvane Connect/service_state.json";
}

// Lets a log line tell whether a URL or server name came with the call without writing the text
// itself to the log.
const char* presence(const std::string& text)
{
    return text.empty() ? "none" : "present";
}

CRVNUserAgentXPC::Error identityError(const char* text)
{
    return agentError(kAgentErrorIdentity, text);
}

// Why a profile's text was not handed over, for the log.
std::string whyUnread(bool haveContainer, const ProfileBody& body)
{
    // Must be tested first: without a container nothing was read and `body` is still default-made,
    // so the later tests would describe a file that was never opened.
    if (!haveContainer)
        return "no group container";
    if (body.error)
        return body.error->description;
    if (body.notRegular)
        return "not a regular file";
    if (body.text.empty())
        return "the file is empty";
    // Reached by elimination, so call this only for a body that loadProfileBodyForProfile has
    // turned down. A text of 20971520 bytes is still accepted there; one of 20971521 ends up here.
    return "larger than " + std::to_string(kMaxProfileBody) + " bytes";
}

}  // namespace

UserAgentService::UserAgentService(std::shared_ptr<NotificationPresenter> presenter, std::shared_ptr<CoreLogSpool> spool)
    : workQueue_(platform::dispatch::Queue::createSerial("corvane.useragent.work")),
      presenter_(std::move(presenter)),
      spool_(std::move(spool))
{
}

// The member is const and stays null when the shared presenter is in use, so other methods must go
// through this accessor and not dereference `presenter_`. The same holds for spool() and `spool_`.
NotificationPresenter& UserAgentService::presenter()
{
    return presenter_ ? *presenter_ : *NotificationPresenter::shared();
}

CoreLogSpool& UserAgentService::spool()
{
    return spool_ ? *spool_ : *CoreLogSpool::shared();
}

// One deadline covers both waits, so the second gets only the time the first left over. If the
// work queue does not finish, the spool is not waited for at all. Profile reads and the
// application's launch run on other queues and are not covered.
bool UserAgentService::drain(platform::dispatch::Time deadline)
{
    return workQueue_->waitForQueuedWork(deadline) && spool().drain(deadline);
}

bool UserAgentService::shouldAcceptNewConnection(platform::xpc::Listener&,
                                                 std::shared_ptr<platform::xpc::Connection> connection)
{
    // The peer is checked before anything is exported, so a refused connection never gets a
    // reference to the service.
    if (!PeerValidator::validateConnection(connection, PeerKindApp))
        return false;
    connection->setExportedInterface(platform::xpc::Interface::of<CRVNUserAgentXPC>());
    // shared_from_this needs the service to be owned by a shared_ptr already; one built on the
    // stack would throw here.
    connection->setExportedObject<CRVNUserAgentXPC>(shared_from_this());
    // Comes after the interface and the object are set, because messages may be delivered as soon
    // as the connection is resumed.
    connection->resume();
    serviceLogger().log("[svc] accepted app connection pid=%d", connection->processIdentifier());
    return true;
}

void UserAgentService::saveCredsForProfile(std::string profileId, Value payload, ErrorReply reply)
{
    // The conversion is done before queueing, so the block carries only the string fields and not
    // the whole payload. Holding them through a shared_ptr means that copying the block copies a
    // pointer and not the secrets. A payload that is no dictionary still reaches saveCredentials,
    // with an empty map.
    auto fields = std::make_shared<FieldMap>(stringMapFromDictionary(payload));
    workQueue_->async([profileId = std::move(profileId), fields, reply = std::move(reply)] {
        guarded(
            "saveCreds", [&] { reply(credStoreError(saveCredentials(profileId, *fields), "save")); },
            [&] { reply(credStoreError(CredStoreStorageFailed, "save")); });
    });
}

void UserAgentService::loadCredsForProfile(std::string profileId, std::function<void(Value, std::int64_t, Error)> reply)
{
    workQueue_->async([profileId = std::move(profileId), reply = std::move(reply)] {
        guarded(
            "loadCreds",
            [&] {
                FieldMap fields;
                const CredStoreResult result = loadCredentials(profileId, fields);
                // The numeric result goes out with success and failure alike, so the caller can
                // tell kinds of failure apart without reading the error. An exception is reported
                // as StorageFailure.
                const auto loadResult = static_cast<std::int64_t>(credsLoadResult(result));
                if (result == CredStoreOk)
                    reply(dictionaryFromStringMap(fields), loadResult, std::nullopt);
                else
                    reply(Value(), loadResult, credStoreError(result, "load"));
            },
            [&] {
                reply(Value(), static_cast<std::int64_t>(CredsLoadResult::StorageFailure),
                      credStoreError(CredStoreStorageFailed, "load"));
            });
    });
}

void UserAgentService::loadProfileBodyForProfile(std::string profileId, std::function<void(Data, Error)> reply)
{
    platform::dispatch::globalQueue()->async([profileId = std::move(profileId), reply = std::move(reply)] {
        // Made outside the guarded work because both the ordinary failure and the exception path
        // answer with it.
        const Error bodyMissing = agentError(kAgentErrorProfileBody, "profile body missing or oversized");
        guarded(
            "loadProfileBody",
            [&] {
                // Checked before the id is used to build a path, so a malformed id leads to no
                // file access. The log line says only that an id was rejected and does not quote
                // it.
                if (!isValidProfileId(profileId)) {
                    serviceLogger().error("[svc] profile body: rejected profile id (invalid format)");
                    reply(Data(), agentError(kAgentErrorInvalidProfileId, "invalid profile id"));
                    return;
                }
                const auto path = profileBodyPath(profileId);
                ProfileBody body;
                // `path` is empty when there is no group container; `body` then stays
                // default-made, and the test below fails on `path` itself.
                if (path)
                    body = readProfileBody(*path, kMaxProfileBody);
                // An empty file counts as a failure, not as an empty profile. These conditions and
                // the order in whyUnread belong together: a new reason to refuse a body needs a
                // branch there too, or it is logged as too large.
                if (path && !body.error && !body.notRegular && !body.text.empty() && body.text.size() <= kMaxProfileBody) {
                    reply(body.text, std::nullopt);
                    return;
                }
                serviceLogger().error("[svc] profile body read failed: %{public}s (profile %{public}s)",
                                      whyUnread(path.has_value(), body), profileId);
                // A read error is passed on as it is; a missing container, an irregular file, an
                // empty text and an oversized one share the general error and differ only in the
                // log.
                reply(Data(), body.error ? body.error : bodyMissing);
            },
            [&] { reply(Data(), bodyMissing); });
    });
}

void UserAgentService::deleteCredsForProfile(std::string profileId, ErrorReply reply)
{
    workQueue_->async([profileId = std::move(profileId), reply = std::move(reply)] {
        guarded(
            "deleteCreds", [&] { reply(credStoreError(deleteCredentials(profileId), "delete")); },
            [&] { reply(credStoreError(CredStoreStorageFailed, "delete")); });
    });
}

void UserAgentService::hasCredsForProfile(std::string profileId, std::function<void(bool, Error)> reply)
{
    workQueue_->async([profileId = std::move(profileId), reply = std::move(reply)] {
        guarded(
            "hasCreds",
            [&] {
                // The caller gets false both when nothing is stored and when the lookup failed;
                // only the error beside it tells the two apart.
                bool found = false;
                const CredStoreResult result = hasCredentials(profileId, found);
                reply(result == CredStoreOk && found, credStoreError(result, "has"));
            },
            [&] { reply(false, credStoreError(CredStoreStorageFailed, "has")); });
    });
}

void UserAgentService::getCertToken(std::string keyId, TextReply reply)
{
    workQueue_->async([keyId = std::move(keyId), reply = std::move(reply)] {
        guarded(
            "tokenCert",
            [&] {
                std::string pem = tokenCertificatePem(keyId);
                serviceLogger().log("[svc] tokenCert keyid=%{public}s len=%zu", keyId, pem.size());
                // An empty PEM is the helper's sign for no certificate. An exception gives the
                // caller the same error text, so the two cases can be told apart only in the log,
                // where the first shows len=0.
                if (pem.empty())
                    reply(std::nullopt, identityError("token cert not found"));
                else
                    reply(std::move(pem), std::nullopt);
            },
            [&] { reply(std::nullopt, identityError("token cert not found")); });
    });
}

// Works as getCertToken does, but looks the certificate up by alias through keychainCertificatePem
// and has its own error text.
void UserAgentService::getCertSystemStorage(std::string alias, TextReply reply)
{
    workQueue_->async([alias = std::move(alias), reply = std::move(reply)] {
        guarded(
            "keychainCert",
            [&] {
                std::string pem = keychainCertificatePem(alias);
                serviceLogger().log("[svc] keychainCert alias=%{public}s len=%zu", alias, pem.size());
                if (pem.empty())
                    reply(std::nullopt, identityError("keychain cert not found"));
                else
                    reply(std::move(pem), std::nullopt);
            },
            [&] { reply(std::nullopt, identityError("keychain cert not found")); });
    });
}

namespace {

// Success needs both an empty error and a non-empty signature. A result with an error text is
// answered with that text even if a signature is present; one with neither is answered with
// "internal error", so the caller never receives an empty signature as a success.
void answerSignature(const SignResult& result, const CRVNUserAgentXPC::TextReply& reply)
{
    if (result.error.empty() && !result.signatureB64.empty())
        reply(result.signatureB64, std::nullopt);
    else
        reply(std::nullopt, agentError(kAgentErrorIdentity, result.error.empty() ? "internal error" : result.error));
}

}  // namespace

void UserAgentService::signWithToken(std::string keyId, std::string dataB64, std::string algorithm, std::string hashalg,
                                     TextReply reply)
{
    workQueue_->async([keyId = std::move(keyId), dataB64 = std::move(dataB64), algorithm = std::move(algorithm),
                       hashalg = std::move(hashalg), reply = std::move(reply)] {
        guarded(
            "tokenSign",
            [&] {
                serviceLogger().log("[svc] tokenSign keyid=%{public}s algo=%{public}s/%{public}s", keyId, algorithm, hashalg);
                const SignResult result = signWithTokenIdentity(keyId, dataB64, algorithm, hashalg);
                // Logs the signature's length and the error, not the signature; the data to be
                // signed is not logged either.
                serviceLogger().log("[svc] tokenSign result len=%zu err=%{public}s", result.signatureB64.size(), result.error);
                answerSignature(result, reply);
            },
            [&] { reply(std::nullopt, identityError("internal error")); });
    });
}

void UserAgentService::signWithSystemStorage(std::string alias, std::string dataB64, std::string algorithm,
                                             std::string hashalg, TextReply reply)
{
    workQueue_->async([alias = std::move(alias), dataB64 = std::move(dataB64), algorithm = std::move(algorithm),
                       hashalg = std::move(hashalg), reply = std::move(reply)] {
        guarded(
            "keychainSign",
            [&] {
                serviceLogger().log("[svc] keychainSign alias=%{public}s algo=%{public}s/%{public}s", alias, algorithm, hashalg);
                const SignResult result = signWithKeychainIdentity(alias, dataB64, algorithm, hashalg);
                serviceLogger().log("[svc] keychainSign result len=%zu err=%{public}s", result.signatureB64.size(), result.error);
                answerSignature(result, reply);
            },
            [&] { reply(std::nullopt, identityError("internal error")); });
    });
}

void UserAgentService::persistLastEventJSON(std::string json, ErrorReply reply)
{
    // Runs before the write is queued, so outdated banners need not wait for keychain work ahead
    // of it. It also has to come first because `json` is moved into the block below. An exception
    // here is logged and the state is still written. The three tests are independent: one state
    // may withdraw several banners.
    runLogged("[svc]", "persistLastEvent withdrawals", [&] {
        const BannerWithdrawals withdrawals = withdrawalsForServiceState(json);
        if (withdrawals.connectionFailure)
            presenter().withdrawConnectionFailure();
        if (withdrawals.connected)
            presenter().withdrawConnected();
        if (withdrawals.disconnected)
            presenter().withdrawDisconnected();
    });
    workQueue_->async([json = std::move(json), reply = std::move(reply)] {
        guarded(
            "persistLastEvent",
            [&] {
                const std::filesystem::path path = serviceStatePath();
                if (json.empty()) {
                    // Empty text means the stored state is to be removed. A file that is already
                    // absent counts as success, so clearing twice gives no error.
                    reply(fd::fileExists(path) ? fd::removeItem(path) : std::nullopt);
                    return;
                }
                // The folder is seen to before each write, since it may not exist yet; if that
                // fails, the write is not tried and the caller gets the folder's error.
                if (auto error = fd::createDirectory(path.parent_path(), true)) {
                    serviceLogger().error("[svc] last-event dir create failed: %{public}@", *error);
                    reply(std::move(error));
                    return;
                }
                if (auto error = fd::writeAtomically(path, json)) {
                    serviceLogger().error("[svc] last-event write failed: %{public}@", *error);
                    reply(std::move(error));
                    return;
                }
                reply(std::nullopt);
            },
            [&] { reply(fd::Error::posix(EIO)); });
    });
}

void UserAgentService::captivePortalDetected(std::string url, ErrorReply reply)
{
    serviceLogger().log("[svc] captivePortalDetected from sysext (url=%{public}s)", presence(url));
    runLogged("[svc]", "captivePortalDetected", [&] { presenter().presentCaptivePortalWithURL(std::move(url)); });
    // Acknowledges the event, not the banner: an exception from the presenter is logged above and
    // the reply still carries no error. The other connection events and presentNotification answer
    // in the same way.
    reply(std::nullopt);
}

void UserAgentService::connectionEstablished(std::string serverName, ErrorReply reply)
{
    serviceLogger().log("[svc] connectionEstablished from sysext (server=%{public}s)", presence(serverName));
    runLogged("[svc]", "connectionEstablished", [&] { presenter().presentConnectedWithServer(std::move(serverName)); });
    reply(std::nullopt);
}

void UserAgentService::connectionEndedWithReply(ErrorReply reply)
{
    serviceLogger().log("[svc] connectionEnded from sysext");
    // Only takes the connected banner down. connectionDisconnectedWithReply is the call that puts
    // up a banner of its own.
    runLogged("[svc]", "connectionEnded", [&] { presenter().withdrawConnected(); });
    reply(std::nullopt);
}

void UserAgentService::connectionDisconnectedWithReply(ErrorReply reply)
{
    serviceLogger().log("[svc] connectionDisconnected from sysext");
    runLogged("[svc]", "connectionDisconnected", [&] { presenter().presentDisconnected(); });
    reply(std::nullopt);
}

void UserAgentService::connectionFailed(std::string code, std::string message, ErrorReply reply)
{
    // Logged before `code` is moved into the presenter's call. The message is not written to the
    // log here.
    serviceLogger().log("[svc] connectionFailed from sysext (code=%{public}@)", code.empty() ? std::string("(none)") : code);
    runLogged("[svc]", "connectionFailed",
              [&] { presenter().presentConnectionFailureWithCode(std::move(code), std::move(message)); });
    reply(std::nullopt);
}

void UserAgentService::launchAppWithReply(ErrorReply reply)
{
    serviceLogger().log("[svc] launchApp requested by sysext");
    // The reply is the launcher's completion: it carries the launcher's error or nothing, whenever the
    // launcher finishes.
    auto shared = std::make_shared<ErrorReply>(std::move(reply));
    // Both the completion and the failure lambda need the reply, and the completion may run after
    // this block has returned, so they share ownership of it. guarded counts the work as done once
    // launchWithCompletion returns, not once the application is up; the failure lambda answers
    // only if that call throws.
    platform::dispatch::mainQueue()->async([shared] {
        guarded(
            "launchApp", [&] { AppLauncher::launchWithCompletion([shared](Error error) { (*shared)(std::move(error)); }); },
            [&] { (*shared)(fd::Error{kAgentLaunchErrorDomain, -1, "Corvane Connect.app not found"}); });
    });
}

void UserAgentService::presentNotification(std::string identifier, std::string title, std::string body, std::string action,
                                           std::string actionArg, bool suppressWhenFrontmost, ErrorReply reply)
{
    serviceLogger().log("[svc] presentNotification from app (id=%{public}@ action=%{public}@ suppress=%{public}s)",
                 identifier.empty() ? std::string("(none)") : identifier,
                 action.empty() ? std::string("(none)") : action, suppressWhenFrontmost ? "YES" : "NO");
    runLogged("[svc]", "presentNotification", [&] {
        presenter().presentWithID(std::move(identifier), std::move(title), std::move(body), std::move(action),
                                  std::move(actionArg), suppressWhenFrontmost);
    });
    reply(std::nullopt);
}

void UserAgentService::appendCoreLogLines(Value lines, std::function<void(bool, Error)> reply)
{
    // Anything but an array is ignored, and the reply is still true. True means the call was
    // received, not that the lines are in the file: a caller that needs them written must also
    // drain the spool.
    if (const fd::Array* array = lines.asArray())
        runLogged("[svc]", "appendCoreLogLines", [&] { spool().appendLines(*array); });
    reply(true, std::nullopt);
}

void UserAgentService::setCoreLogPaused(bool paused, ErrorReply reply)
{
    runLogged("[svc]", "setCoreLogPaused", [&] { spool().setPaused(paused); });
    reply(std::nullopt);
}

void UserAgentService::clearCoreLogWithReply(ErrorReply reply)
{
    Error error;
    // Unlike in the queued methods, neither lambda replies; each only sets `error`, and the single
    // reply follows. The spool is cleared on the caller's thread, so the reply carries the outcome
    // of the clearing itself, or EIO if it threw.
    guarded("clearCoreLog", [&] { error = spool().clear(); }, [&] { error = fd::Error::posix(EIO); });
    reply(std::move(error));
}

}  // namespace companion
