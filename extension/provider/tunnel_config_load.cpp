// Builds the core's configuration record from the provider configuration and the start options.

#include "extension/provider/tunnel_config.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "extension/ipc/app_verify.hpp"
#include "extension/provider/app_control.hpp"
#include "extension/provider/provider_log.hpp"
#include "platform/foundation/bundle.hpp"
#include "platform/foundation/unicode.hpp"

using namespace tunnel_config;
using platform::foundation::Dictionary;

namespace {

// A missing key and a value that is not a string both give the fallback, so the caller always has
// text to join.
std::string bundleText(const platform::foundation::Bundle& bundle, std::string_view key, const char* fallback)
{
    const auto* value = bundle.objectForInfoDictionaryKey(key);
    const std::string* s = value ? value->asString() : nullptr;
    return s ? *s : std::string(fallback);
}

// The crypto policy of a security level.
struct SecurityPolicy {
    // The first, second and last fields are handed to the core as they stand, as the texts of its
    // own options; the two flags switch algorithm groups on.
    const char* certProfile;
    const char* compression;
    bool legacyAlgorithms;
    bool nonPreferredDataChannelAlgorithms;
    const char* tlsVersionMin;
};

// The switch leaves Legacy to the return after it, so a level outside the enumeration would also
// get the legacy policy instead of running off the end.
SecurityPolicy policyOf(SecurityLevel level)
{
    switch (level) {
    case SecurityLevel::Preferred:
        return {"preferred", "no", false, false, "tls_1_2"};
    case SecurityLevel::Insecure:
        return {"insecure", "yes", true, true, "tls_1_0"};
    case SecurityLevel::Legacy:
        break;
    }
    return {"legacy", "asym", false, true, "tls_1_2"};
}

// Overwrites all five fields whatever they held, so it has to run before applyPreferences, which
// may replace the minimum TLS version set here.
void applySecurityLevel(corvane::ClientAPI::Config& config, SecurityLevel level)
{
    const auto policy = policyOf(level);
    config.tls_cert_profile_override = policy.certProfile;
    config.compression_mode = policy.compression;
    config.enable_legacy_algorithms = policy.legacyAlgorithms;
    config.enable_nonpreferred_dc_algorithms = policy.nonPreferredDataChannelAlgorithms;
    config.tls_version_min_override = policy.tlsVersionMin;
}

// Each preference touches its field only when present with the expected type; otherwise the
// record's default, or the security level's choice, stays.
void applyPreferences(corvane::ClientAPI::Config& config, const Dictionary& prefs)
{
    // An explicit override wins over the server picked from the list; with both empty the field is
    // left alone.
    auto server = text(&prefs, "serverOverride");
    if (server.empty())
        server = text(&prefs, "selectedServer");
    if (!server.empty())
        config.server_override = server;
    if (auto proto = text(&prefs, "protoOverride"); !proto.empty())
        config.proto_override = proto;
    // The clamp comes before the narrowing cast: a stored 3000000000 becomes 2147483647 instead of
    // turning negative. Zero and negative numbers that fit pass unchanged.
    if (const auto* timeout = prefs.get("connTimeout"); timeout && timeout->isNumber())
        config.connect_timeout = static_cast<std::int32_t>(std::clamp<std::int64_t>(
            timeout->int64Value(), std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
    // The optional is tested, not the truth in it, so a stored 0 does switch the setting off while
    // an absent key changes nothing.
    if (const auto v = flag(prefs.get("googleDnsFallback")))
        config.google_dns_fallback = *v;
    if (const auto v = flag(prefs.get("tunPersist")))
        config.tun_persist = *v;
    // Can only raise the minimum: with "insecure" it goes from tls_1_0 to tls_1_3, and any other
    // text keeps the level's value.
    if (text(&prefs, "tlsVersionMinOverride") == "tls_1_3")
        config.tls_version_min_override = "tls_1_3";
    if (text(&prefs, "blockIPv6") == "yes") {
        providerLog().log("block-ipv6 enabled — injecting directive into config");
        config.content_list.push_back({"block-ipv6", "NOARGS"});
    }
}

}  // namespace

corvane::ClientAPI::StaticServices& TunnelConfig::staticServices()
{
    // Made once, on first use, and kept until the process ends.
    static corvane::ClientAPI::StaticServices services;
    return services;
}

corvane::ClientAPI::Config TunnelConfig::loadFromProtocol(const Protocol& protocol, const Options& options)
{
    return loadFromProtocol(protocol, options, builtInPinnedCaDigests());
}

corvane::ClientAPI::Config TunnelConfig::loadFromProtocol(const Protocol& protocol, const Options& options,
                                                          const std::vector<std::string>& pinnedCaDigests)
{
    corvane::ClientAPI::Config config;
    const Dictionary* opts = options ? &*options : nullptr;

    // The profile text: loaded through the agent into the start options.
    const auto* bodyValue = opts ? opts->get("crvn_profile_body") : nullptr;
    const auto* body = bodyValue ? bodyValue->asData() : nullptr;
    std::string profile;
    if (body && body->size() != 0) {
        providerLog().log("[TunnelConfig] profile body loaded via agent");
        profile.assign(reinterpret_cast<const char*>(body->bytes()), body->size());
        // Text that is not valid UTF-8 is dropped whole and then treated like a missing profile:
        // the error is logged, the content stays at its default and the rest of the record is
        // still filled in.
        if (!platform::foundation::isValidUTF8(profile))
            profile.clear();
    }
    if (!profile.empty())
        config.content = processAppVerifyBlock(profile);
    else
        providerLog().log("Error reading Corvane configuration from network extension settings");

    config.sso_methods = "webauth,crtext";
    config.info = true;

    const bool external = externalPki(protocol);
    const auto alias = externalPkiAlias(protocol);
    if (!alias.empty())
        config.external_pki_alias = alias;
    // An external key without a chosen identity cannot present a certificate, so the client
    // certificate is switched off; refusing such a start is left to needsExternalPkiCert.
    if (external && alias.empty())
        config.disable_client_cert = true;

    const auto bundle = platform::foundation::Bundle::main();
    // Version "1.2" with build "45" gives "QKmacOS_1.2-45"; with neither key in the bundle it is
    // "QKmacOS_0.0.0-0".
    config.gui_version = "QKmacOS_" + bundleText(bundle, "CFBundleShortVersionString", "0.0.0") + "-" +
                         bundleText(bundle, "CFBundleVersion", "0");

    if (const auto keyPassword = text(opts, "crvn_private_key_password"); !keyPassword.empty())
        config.private_key_password.assign(keyPassword);
    // Port and clear-text permission count only along with a host, and only the exact text "1"
    // grants the permission.
    if (const auto host = text(opts, "crvn_proxy_host"); !host.empty()) {
        config.proxy_host = host;
        if (const auto port = text(opts, "crvn_proxy_port"); !port.empty())
            config.proxy_port = port;
        config.proxy_allow_cleartext_auth = text(opts, "crvn_proxy_cleartext") == "1";
    }

    config.alt_proxy = flag(topLevel(protocol, "altProxy")).value_or(false);
    applySecurityLevel(config, securityLevel(protocol));
    if (const auto* prefs = appPrefs(protocol))
        applyPreferences(config, *prefs);

    // The application-control protocols only for a profile whose CA is pinned.
    config.app_custom_protocols.clear();
    // Evaluated last, so that the core judges the record with its content and every setting above
    // in place.
    const auto eval = corvane::ClientAPI::StaticServices::evaluate_config(staticServices(), config);
    // The error is tested first, so the CA of a failed evaluation is never compared; on failure
    // the protocol list stays empty.
    if (!eval.error && isPinnedCaCertificate(eval.ca, pinnedCaDigests))
        config.app_custom_protocols = "cck1:dpc1";
    return config;
}
