/*
 * Answers yes-or-no questions about a tunnel's protocol configuration and start options. Small
 * readers turn an absent dictionary, key or wrongly typed value into null, an empty string or
 * nullopt, and the three `TunnelConfig` predicates at the end combine them, each with its own
 * default. Nothing is kept between calls.
 */
#include "extension/provider/tunnel_config.hpp"

namespace tunnel_config {

using platform::foundation::Dictionary;
using platform::foundation::Value;

const Dictionary* appPrefs(const TunnelConfig::Protocol& protocol)
{
    return protocol.providerConfiguration ? protocol.providerConfiguration->getDictionary("appPrefs") : nullptr;
}

const Value* topLevel(const TunnelConfig::Protocol& protocol, std::string_view key)
{
    return protocol.providerConfiguration ? protocol.providerConfiguration->get(key) : nullptr;
}

std::string text(const Dictionary* dictionary, std::string_view key)
{
    const std::string* s = dictionary ? dictionary->getString(key) : nullptr;
    return s ? *s : std::string();
}

// Nullopt keeps "not set" apart from a stored false, so each caller picks its own default: false
// for `externalPki`, true for captive portal detection.
std::optional<bool> flag(const Value* value)
{
    if (!value || !value->isNumber())
        return std::nullopt;
    return value->boolValue();
}

SecurityLevel securityLevel(const TunnelConfig::Protocol& protocol)
{
    const auto level = text(appPrefs(protocol), "securityLevel");
    if (level == "preferred")
        return SecurityLevel::Preferred;
    if (level == "insecure")
        return SecurityLevel::Insecure;
    // An absent or unrecognised level lands here too; the match is exact, so "Insecure" gives
    // Legacy.
    return SecurityLevel::Legacy;
}

// The application's preference wins when it holds the key with the expected type; one of another type
// counts as absent, so the top-level key is read then, as when the preferences lack it.
static const Value* preferenceOrTopLevel(const TunnelConfig::Protocol& protocol, std::string_view key,
                                         bool (Value::*expected)() const)
{
    if (const auto* prefs = appPrefs(protocol))
        if (const Value* v = prefs->get(key); v && (v->*expected)())
            return v;
    // The expected type is not checked on this path, so callers must check it themselves.
    return topLevel(protocol, key);
}

bool externalPki(const TunnelConfig::Protocol& protocol)
{
    return flag(preferenceOrTopLevel(protocol, "externalPki", &Value::isNumber)).value_or(false);
}

// An empty alias string in the preferences still wins over a top-level one.
std::string externalPkiAlias(const TunnelConfig::Protocol& protocol)
{
    const Value* alias = preferenceOrTopLevel(protocol, "externalPkiAlias", &Value::isString);
    const std::string* s = alias ? alias->asString() : nullptr;
    return s ? *s : std::string();
}

}  // namespace tunnel_config

using namespace tunnel_config;

bool TunnelConfig::needsExternalPkiCert(const Protocol& protocol)
{
    return externalPki(protocol) && externalPkiAlias(protocol).empty() &&
           text(appPrefs(protocol), "connectWithoutCertificate") != "1";
}

bool TunnelConfig::captivePortalDetectionFromProtocol(const Protocol& protocol)
{
    // Only the preferences are consulted here, with no top-level fallback.
    const auto* prefs = appPrefs(protocol);
    return flag(prefs ? prefs->get("captivePortalDetection") : nullptr).value_or(true);
}

bool TunnelConfig::basicAuthProxyBlockedFromProtocol(const Protocol& protocol, const Options& options)
{
    const Dictionary* opts = options ? &*options : nullptr;
    // With a host, cleartext "1" and no security level, Legacy applies and the proxy is blocked;
    // only "insecure" lets it through. Without options the host reads as empty, so nothing is
    // blocked.
    return !text(opts, "crvn_proxy_host").empty() && text(opts, "crvn_proxy_cleartext") == "1" &&
           securityLevel(protocol) != SecurityLevel::Insecure;
}
