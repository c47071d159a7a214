#pragma once
// The two vocabularies the application configures a tunnel with, and what the start asks of them before
// it builds anything. The provider configuration (stored with the system's VPN configuration) holds a
// few top-level keys and the application's preferences under "appPrefs"; the start options come with
// each start. A value that is absent or of another type than its key expects counts as absent, so no
// method here fails: each falls back to its default.
//
// Stateless; callable from any thread.

#include <optional>
#include <string>
#include <vector>

#include "core/corvane/client/corvane_client.hpp"
#include "platform/foundation/value.hpp"
#include "platform/ne/packet_tunnel_provider.hpp"

class TunnelConfig {
public:
    using Protocol = platform::ne::TunnelProviderProtocol;
    using Options = std::optional<platform::foundation::Dictionary>;

    // The core's configuration for a start: the profile text of the start options (after the
    // application-verification preprocessing), the external key, the version, the proxy, the security
    // level and the application's preferences. The application-control protocols are offered only when
    // the evaluated profile's CA is pinned (`pinnedCaDigests`, the build's list by default). Fields not
    // named keep the record's defaults. Blocks while the application verification asks the privileged
    // helper (at most 30 s).
    static corvane::ClientAPI::Config loadFromProtocol(const Protocol& protocol, const Options& options);
    static corvane::ClientAPI::Config loadFromProtocol(const Protocol& protocol, const Options& options,
                                                       const std::vector<std::string>& pinnedCaDigests);
    // The process-wide holder of the client API's static operations: made on first use, kept until the
    // process ends.
    static corvane::ClientAPI::StaticServices& staticServices();

    // An external key is chosen, no identity is chosen for it, and "connectWithoutCertificate" is not
    // the text "1": the start refuses.
    static bool needsExternalPkiCert(const Protocol& protocol);
    // The "captivePortalDetection" preference; true when absent or not a number.
    static bool captivePortalDetectionFromProtocol(const Protocol& protocol);
    // A proxy host is given with clear-text authentication allowed ("crvn_proxy_cleartext" "1") while
    // the security level is not "insecure": Basic proxy authentication is allowed only there, so the
    // start refuses.
    static bool basicAuthProxyBlockedFromProtocol(const Protocol& protocol, const Options& options);
};

// How the preferences are read; shared by the methods above and the configuration builder.
namespace tunnel_config {

enum class SecurityLevel { Preferred, Insecure, Legacy };

// The "appPrefs" dictionary, or null when the configuration has none or it is not a dictionary.
const platform::foundation::Dictionary* appPrefs(const TunnelConfig::Protocol& protocol);
// The top-level value under `key`, or null.
const platform::foundation::Value* topLevel(const TunnelConfig::Protocol& protocol, std::string_view key);
// A text value, or the empty text for anything else.
std::string text(const platform::foundation::Dictionary* dictionary, std::string_view key);
// A number's truth, or nullopt for anything else.
std::optional<bool> flag(const platform::foundation::Value* value);

// "securityLevel": "preferred", "insecure", anything else "legacy".
SecurityLevel securityLevel(const TunnelConfig::Protocol& protocol);
// Whether the profile's client key is held outside the process, and the identity chosen for it: each
// read from "appPrefs" when the key is there with its type (a number, a text), else from the top level.
bool externalPki(const TunnelConfig::Protocol& protocol);
std::string externalPkiAlias(const TunnelConfig::Protocol& protocol);

}  // namespace tunnel_config
