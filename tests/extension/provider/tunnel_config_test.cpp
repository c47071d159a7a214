// What the start asks of the provider configuration and the start options before it builds anything:
// tables over the keys, their types and their fall-backs.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "extension/provider/tunnel_config.hpp"

namespace {

using platform::foundation::Dictionary;
using platform::foundation::Value;
using Protocol = TunnelConfig::Protocol;

Protocol protocolWith(std::optional<Dictionary> configuration)
{
    Protocol p;
    p.providerConfiguration = std::move(configuration);
    return p;
}
Protocol withPrefs(Dictionary prefs, Dictionary top = {})
{
    top.set("appPrefs", Value(std::move(prefs)));
    return protocolWith(std::move(top));
}

TEST(TunnelConfig, ExternalKeyWithoutIdentityNeedsACertificateUnlessAllowed)
{
    struct Case {
        const char* name;
        Protocol protocol;
        bool needs;
    };
    const Case cases[] = {
        {"no configuration", protocolWith(std::nullopt), false},
        {"no external key", withPrefs({}), false},
        {"external key, no alias", withPrefs({{"externalPki", true}}), true},
        {"external key as integer 1", withPrefs({{"externalPki", 1}}), true},
        {"external key as text is no external key", withPrefs({{"externalPki", "1"}}), false},
        {"preference of another type falls back to the top level",
         withPrefs({{"externalPki", "1"}}, {{"externalPki", true}}), true},
        {"external key with alias", withPrefs({{"externalPki", true}, {"externalPkiAlias", "T:::ctk:::ab"}}), false},
        {"allowed without certificate", withPrefs({{"externalPki", true}, {"connectWithoutCertificate", "1"}}), false},
        {"allowance given as number does not count",
         withPrefs({{"externalPki", true}, {"connectWithoutCertificate", 1}}), true},
        {"top-level external key", protocolWith(Dictionary{{"externalPki", true}}), true},
        {"top-level alias", protocolWith(Dictionary{{"externalPki", true}, {"externalPkiAlias", "id"}}), false},
        {"preferences hold the key: top level ignored",
         withPrefs({{"externalPki", false}}, {{"externalPki", true}}), false},
        {"preference alias of another type is no alias", withPrefs({{"externalPki", true}, {"externalPkiAlias", 5}}),
         true},
        {"preference alias of another type falls back to the top level",
         withPrefs({{"externalPki", true}, {"externalPkiAlias", 5}}, {{"externalPkiAlias", "id"}}), false},
        {"preferences not a dictionary: top level", protocolWith(Dictionary{{"appPrefs", "x"}, {"externalPki", true}}),
         true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TunnelConfig::needsExternalPkiCert(c.protocol), c.needs) << c.name;
}

TEST(TunnelConfig, CaptivePortalDetectionIsOnUnlessANumberTurnsItOff)
{
    struct Case {
        const char* name;
        Protocol protocol;
        bool on;
    };
    const Case cases[] = {
        {"no configuration", protocolWith(std::nullopt), true},
        {"absent", withPrefs({}), true},
        {"preferences not a dictionary", protocolWith(Dictionary{{"appPrefs", 1}}), true},
        {"false", withPrefs({{"captivePortalDetection", false}}), false},
        {"0", withPrefs({{"captivePortalDetection", 0}}), false},
        {"0.0", withPrefs({{"captivePortalDetection", 0.0}}), false},
        {"true", withPrefs({{"captivePortalDetection", true}}), true},
        {"text \"0\" is not a number", withPrefs({{"captivePortalDetection", "0"}}), true},
        {"top level is not read", protocolWith(Dictionary{{"captivePortalDetection", false}}), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TunnelConfig::captivePortalDetectionFromProtocol(c.protocol), c.on) << c.name;
}

TEST(TunnelConfig, ClearTextProxyAuthenticationIsBlockedBelowInsecure)
{
    const Dictionary proxy{{"crvn_proxy_host", "proxy.example"}, {"crvn_proxy_cleartext", "1"}};
    struct Case {
        const char* name;
        Protocol protocol;
        TunnelConfig::Options options;
        bool blocked;
    };
    const Case cases[] = {
        {"legacy by default", withPrefs({}), proxy, true},
        {"preferred", withPrefs({{"securityLevel", "preferred"}}), proxy, true},
        {"insecure allows it", withPrefs({{"securityLevel", "insecure"}}), proxy, false},
        {"insecure in other case is legacy", withPrefs({{"securityLevel", "Insecure"}}), proxy, true},
        {"no options", withPrefs({}), std::nullopt, false},
        {"no host", withPrefs({}), Dictionary{{"crvn_proxy_cleartext", "1"}}, false},
        {"empty host", withPrefs({}), Dictionary{{"crvn_proxy_host", ""}, {"crvn_proxy_cleartext", "1"}}, false},
        {"clear text not allowed", withPrefs({}), Dictionary{{"crvn_proxy_host", "p"}, {"crvn_proxy_cleartext", "0"}}, false},
        {"allowance as number does not count", withPrefs({}),
         Dictionary{{"crvn_proxy_host", "p"}, {"crvn_proxy_cleartext", 1}}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TunnelConfig::basicAuthProxyBlockedFromProtocol(c.protocol, c.options), c.blocked) << c.name;
}

}  // namespace
