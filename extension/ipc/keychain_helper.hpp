#pragma once
// The extension's synchronous requests to the user agent: saved credentials, profile text, certificates
// and signatures. The extension never reads the keychain, the profile files or the certificate store
// itself; it asks the agent over the connection XPCService keeps and waits for the answer with a fixed
// time-out per request: 5 s for credentials and profile text, 10 s for certificates, 30 s for a keychain
// signature and 120 s for a token signature (a smart card may ask for its PIN). An answer after the
// time-out only fills cells that nobody reads any more: the cells and the semaphore are shared by the
// waiting call and the reply blocks.
//
// Out-parameters may be null and are then not written; a given connection-failed flag is first set to
// false. It becomes true when the connection dropped or refused the call (a proxy error), or, except for
// the credential load, when there is no connection at all, so that the caller can wait for a
// replacement connection and try once more; a time-out never sets it. Certificate and signature
// requests report failure through an error text that is written only when they return nothing.
//
// Log lines go to subsystem "corvane.connect", category "ne.tunnel"; credentials are never logged and
// profile ids only as private values.
//
// Thread safety: callable on any thread except the one that delivers the agent connection's replies.
// No exception leaves these methods.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/data.hpp"
#include "platform/foundation/value.hpp"
#include "platform/xpc/connection.hpp"
#include "shared/agent_errors.hpp"

class CRVNKeychainHelper {
public:
    using Connection = std::shared_ptr<platform::xpc::Connection>;

    static constexpr double kCredentialsTimeout = 5;
    static constexpr double kProfileBodyTimeout = 5;
    static constexpr double kCertificateTimeout = 10;
    static constexpr double kKeychainSignTimeout = 30;
    static constexpr double kTokenSignTimeout = 120;

    // The extension's check of a profile id before it is sent: 1 to 128 UTF-16 code units, a Unicode
    // letter, mark or digit at both ends, only ASCII letters, digits, '.', '_' and '-' between, never
    // "..". The agent applies its own, stricter rule again.
    static bool isValidProfileId(std::string_view profileId);

    // The saved credential fields (string keys to non-empty string values), or nullopt with `result`
    // (a CredsLoadResult or the agent's own code) telling why: Empty without a connection or without usable fields, StorageFailure for a refused id,
    // a time-out or a failed call, or the agent's own code.
    static std::optional<platform::foundation::Dictionary> loadCredentialsForProfile(const std::string& profileId,
                                                                                   const Connection& connection,
                                                                                   std::int64_t* result,
                                                                                   bool* connectionFailed);
    // The profile's text; nullopt when it is empty, the agent answered an error, or the request failed,
    // and then `why`, when given, says which ("no profile named \"work\"" for a file that is not there).
    static std::optional<platform::foundation::Data> loadProfileBodyForProfile(const std::string& profileId,
                                                                             const Connection& connection,
                                                                             bool* connectionFailed,
                                                                             std::string* why = nullptr);

    // Certificates as PEM text and signatures as Base64 text, of the token identity `keyId` or of the
    // keychain identity `alias`.
    static std::optional<std::string> tokenCertForKeyid(const std::string& keyId, const Connection& connection,
                                                        bool* connectionFailed, std::string* error);
    static std::optional<std::string> keychainCertForAlias(const std::string& alias, const Connection& connection,
                                                           bool* connectionFailed, std::string* error);
    static std::optional<std::string> signTokenForKeyid(const std::string& keyId, const std::string& dataB64,
                                                        const std::string& algorithm, const std::string& hashalg,
                                                        const Connection& connection, bool* connectionFailed,
                                                        std::string* error);
    static std::optional<std::string> keychainSignForAlias(const std::string& alias, const std::string& dataB64,
                                                           const std::string& algorithm, const std::string& hashalg,
                                                           const Connection& connection, bool* connectionFailed,
                                                           std::string* error);
};
