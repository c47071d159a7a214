// The core's configuration record as the provider builds it from the provider configuration and the
// start options: security levels, preferences and their fall-backs, proxy keys, the profile body, the
// external key, the version text and the pinned-CA rule for the application-control protocols.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extension/provider/tunnel_config.hpp"
#include "platform/foundation/bundle.hpp"
#include "platform/testing/sandbox.hpp"
#include "tests/support/data_files.hpp"
#include "tests/support/peer_process.hpp"

namespace {

using corvane::ClientAPI::Config;
using platform::foundation::Data;
using platform::foundation::Dictionary;
using platform::foundation::Value;
using Protocol = TunnelConfig::Protocol;

const std::string kProfile = "client\nremote vpn.example.net 1194 udp\nauth-user-pass\n";

Protocol withPrefs(Dictionary prefs, Dictionary top = {})
{
    top.set("appPrefs", Value(std::move(prefs)));
    Protocol p;
    p.providerConfiguration = std::move(top);
    return p;
}
Dictionary withBody(const std::string& profile, Dictionary options = {})
{
    options.set("crvn_profile_body", Value(Data::fromString(profile)));
    return options;
}

class TunnelConfigLoadTest : public ::testing::Test {
protected:
    Config load(const Protocol& protocol, const TunnelConfig::Options& options = withBody(kProfile))
    {
        return TunnelConfig::loadFromProtocol(protocol, options);
    }

    platform::testing::Sandbox sandbox;
};

TEST_F(TunnelConfigLoadTest, SecurityLevelsSetTheCryptoPolicy)
{
    struct Case {
        const char* name;
        Protocol protocol;
        const char* certProfile;
        const char* compression;
        bool legacy;
        bool nonPreferred;
        const char* tlsMin;
    };
    const Case cases[] = {
        {"preferred", withPrefs({{"securityLevel", "preferred"}}), "preferred", "no", false, false, "tls_1_2"},
        {"insecure", withPrefs({{"securityLevel", "insecure"}}), "insecure", "yes", true, true, "tls_1_0"},
        {"legacy", withPrefs({{"securityLevel", "legacy"}}), "legacy", "asym", false, true, "tls_1_2"},
        {"absent", withPrefs({}), "legacy", "asym", false, true, "tls_1_2"},
        {"empty", withPrefs({{"securityLevel", ""}}), "legacy", "asym", false, true, "tls_1_2"},
        {"other case", withPrefs({{"securityLevel", "INSECURE"}}), "legacy", "asym", false, true, "tls_1_2"},
        {"not a text", withPrefs({{"securityLevel", 1}}), "legacy", "asym", false, true, "tls_1_2"},
        {"preferences not a dictionary", Protocol{Dictionary{{"appPrefs", "insecure"}}}, "legacy", "asym", false,
         true, "tls_1_2"},
        {"no configuration", Protocol{}, "legacy", "asym", false, true, "tls_1_2"},
        {"TLS 1.3 minimum keeps the insecure profile",
         withPrefs({{"securityLevel", "insecure"}, {"tlsVersionMinOverride", "tls_1_3"}}), "insecure", "yes", true,
         true, "tls_1_3"},
        {"only tls_1_3 overrides", withPrefs({{"tlsVersionMinOverride", "tls_1_0"}}), "legacy", "asym", false, true,
         "tls_1_2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto config = load(c.protocol);
        EXPECT_EQ(config.tls_cert_profile_override, c.certProfile);
        EXPECT_EQ(config.compression_mode, c.compression);
        EXPECT_EQ(config.enable_legacy_algorithms, c.legacy);
        EXPECT_EQ(config.enable_nonpreferred_dc_algorithms, c.nonPreferred);
        EXPECT_EQ(config.tls_version_min_override, c.tlsMin);
    }
}

TEST_F(TunnelConfigLoadTest, PreferencesOverrideTheRecordsDefaults)
{
    const Config defaults;
    const auto plain = load(withPrefs({}));
    EXPECT_EQ(plain.server_override, "");
    EXPECT_EQ(plain.proto_override, "");
    EXPECT_EQ(plain.connect_timeout, defaults.connect_timeout);
    EXPECT_EQ(plain.google_dns_fallback, defaults.google_dns_fallback);
    EXPECT_EQ(plain.tun_persist, defaults.tun_persist);
    EXPECT_TRUE(plain.content_list.empty());
    EXPECT_EQ(plain.sso_methods, "webauth,crtext");
    EXPECT_TRUE(plain.info);
    EXPECT_FALSE(plain.alt_proxy);

    const auto set = load(withPrefs({{"serverOverride", "a.example"},
                                     {"selectedServer", "b.example"},
                                     {"protoOverride", "tcp"},
                                     {"connTimeout", 30},
                                     {"googleDnsFallback", true},
                                     {"tunPersist", 1},
                                     {"blockIPv6", "yes"}},
                                    {{"altProxy", true}}));
    EXPECT_EQ(set.server_override, "a.example");
    EXPECT_EQ(set.proto_override, "tcp");
    EXPECT_EQ(set.connect_timeout, 30);
    EXPECT_TRUE(set.google_dns_fallback);
    EXPECT_TRUE(set.tun_persist);
    EXPECT_TRUE(set.alt_proxy);
    ASSERT_EQ(set.content_list.size(), 1u);
    EXPECT_EQ(set.content_list[0].key, "block-ipv6");
    EXPECT_EQ(set.content_list[0].value, "NOARGS");
    EXPECT_TRUE(sandbox.log().contains("block-ipv6 enabled — injecting directive into config"));

    EXPECT_EQ(load(withPrefs({{"serverOverride", ""}, {"selectedServer", "b.example"}})).server_override, "b.example");
    EXPECT_EQ(load(withPrefs({{"selectedServer", "b.example"}})).server_override, "b.example");
    // Wrong types fall back to the defaults and never throw.
    const auto wrong = load(withPrefs({{"serverOverride", 1},
                                       {"protoOverride", true},
                                       {"connTimeout", "30"},
                                       {"googleDnsFallback", "yes"},
                                       {"tunPersist", "1"},
                                       {"blockIPv6", true}},
                                      {{"altProxy", "1"}}));
    EXPECT_EQ(wrong.server_override, "");
    EXPECT_EQ(wrong.proto_override, "");
    EXPECT_EQ(wrong.connect_timeout, defaults.connect_timeout);
    EXPECT_EQ(wrong.google_dns_fallback, defaults.google_dns_fallback);
    EXPECT_EQ(wrong.tun_persist, defaults.tun_persist);
    EXPECT_FALSE(wrong.alt_proxy);
    EXPECT_TRUE(wrong.content_list.empty());
    EXPECT_TRUE(load(withPrefs({{"blockIPv6", "Yes"}})).content_list.empty());
    EXPECT_EQ(load(withPrefs({{"connTimeout", 1e12}})).connect_timeout, 2147483647);
    EXPECT_EQ(load(withPrefs({{"connTimeout", 12.9}})).connect_timeout, 12);
}

TEST_F(TunnelConfigLoadTest, ProxyKeysNeedAHost)
{
    const auto proxy = load(withPrefs({{"securityLevel", "insecure"}}),
                            withBody(kProfile, {{"crvn_proxy_host", "proxy.example"},
                                                {"crvn_proxy_port", "3128"},
                                                {"crvn_proxy_cleartext", "1"},
                                                {"crvn_private_key_password", "keypw"}}));
    EXPECT_EQ(proxy.proxy_host, "proxy.example");
    EXPECT_EQ(proxy.proxy_port, "3128");
    EXPECT_TRUE(proxy.proxy_allow_cleartext_auth);
    EXPECT_EQ(proxy.private_key_password.view(), "keypw");

    const auto noHost = load(withPrefs({}), withBody(kProfile, {{"crvn_proxy_port", "3128"}, {"crvn_proxy_cleartext", "1"}}));
    EXPECT_EQ(noHost.proxy_host, "");
    EXPECT_EQ(noHost.proxy_port, "");
    EXPECT_FALSE(noHost.proxy_allow_cleartext_auth);

    const auto hostOnly = load(withPrefs({}), withBody(kProfile, {{"crvn_proxy_host", "p"}, {"crvn_proxy_cleartext", 1},
                                                                  {"crvn_private_key_password", ""}}));
    EXPECT_EQ(hostOnly.proxy_host, "p");
    EXPECT_EQ(hostOnly.proxy_port, "");
    EXPECT_FALSE(hostOnly.proxy_allow_cleartext_auth);
    EXPECT_TRUE(hostOnly.private_key_password.empty());
}

TEST_F(TunnelConfigLoadTest, TheProfileBodyBecomesTheContent)
{
    EXPECT_EQ(load(withPrefs({})).content, kProfile);
    EXPECT_TRUE(sandbox.log().contains("[TunnelConfig] profile body loaded via agent"));
    // An application's own answers to application verification never reach the core.
    EXPECT_EQ(load(withPrefs({}), withBody(kProfile + "setenv UV_APPVER_X \"1\"\n")).content, kProfile);

    for (const auto& options : std::vector<TunnelConfig::Options>{
             std::nullopt, Dictionary{}, withBody(""), Dictionary{{"crvn_profile_body", Value(kProfile)}},
             withBody("client\n\xff\xfe\n")}) {
        sandbox.log().clear();
        EXPECT_EQ(load(withPrefs({}), options).content, "");
        EXPECT_TRUE(sandbox.log().contains("Error reading Corvane configuration from network extension settings"));
    }
}

TEST_F(TunnelConfigLoadTest, ExternalKeySelection)
{
    const auto none = load(withPrefs({}));
    EXPECT_EQ(none.external_pki_alias, "");
    EXPECT_FALSE(none.disable_client_cert);

    const auto noAlias = load(withPrefs({{"externalPki", true}}));
    EXPECT_EQ(noAlias.external_pki_alias, "");
    EXPECT_TRUE(noAlias.disable_client_cert);

    const auto alias = load(withPrefs({{"externalPki", true}, {"externalPkiAlias", "T:::ctk:::ab"}}));
    EXPECT_EQ(alias.external_pki_alias, "T:::ctk:::ab");
    EXPECT_FALSE(alias.disable_client_cert);

    const auto topLevel = load(withPrefs({}, {{"externalPki", true}, {"externalPkiAlias", "id"}}));
    EXPECT_EQ(topLevel.external_pki_alias, "id");
    EXPECT_FALSE(topLevel.disable_client_cert);
}

TEST_F(TunnelConfigLoadTest, VersionTextFromTheMainBundle)
{
    const auto main = platform::foundation::Bundle::main().infoDictionary();
    const auto restore = [&] {
        Dictionary back;
        for (const char* key : {"CFBundleShortVersionString", "CFBundleVersion"})
            back.set(key, main.get(key) ? *main.get(key) : Value());
        platform::foundation::Bundle::addMainInfo(back);
    };
    platform::foundation::Bundle::addMainInfo({{"CFBundleShortVersionString", "1.2.3"}, {"CFBundleVersion", "45"}});
    const auto set = load(withPrefs({}));
    platform::foundation::Bundle::addMainInfo({{"CFBundleShortVersionString", 7}, {"CFBundleVersion", Value()}});
    const auto fallback = load(withPrefs({}));
    restore();
    EXPECT_EQ(set.gui_version, "QKmacOS_1.2.3-45");
    EXPECT_EQ(fallback.gui_version, "QKmacOS_0.0.0-0");
}

TEST_F(TunnelConfigLoadTest, ApplicationControlProtocolsOnlyForAPinnedCa)
{
    const auto ca = corvane::test::read_data("pki/ca.crt");
    auto digest = corvane::test::run_tool({"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in",
                                           corvane::test::data_path("pki/ca.crt")});
    digest = digest.substr(digest.find('=') + 1);
    std::erase_if(digest, [](char c) { return c == ':' || c == '\n'; });
    const auto body = withBody(kProfile + "<ca>\n" + ca + "</ca>\n");

    EXPECT_EQ(TunnelConfig::loadFromProtocol(withPrefs({}), body, {digest}).app_custom_protocols, "cck1:dpc1");
    // The shipped list pins nothing.
    EXPECT_EQ(TunnelConfig::loadFromProtocol(withPrefs({}), body).app_custom_protocols, "");
    // Another CA, no CA, and a profile that does not evaluate get none.
    EXPECT_EQ(TunnelConfig::loadFromProtocol(withPrefs({}), withBody(kProfile + "<ca>\n" +
                                                                     corvane::test::read_data("pki/sub-ca.crt") + "</ca>\n"),
                                             {digest})
                  .app_custom_protocols,
              "");
    EXPECT_EQ(TunnelConfig::loadFromProtocol(withPrefs({}), withBody(kProfile), {digest}).app_custom_protocols, "");
    EXPECT_EQ(TunnelConfig::loadFromProtocol(withPrefs({}), withBody("remote\n<ca>\n" + ca + "</ca>\n"), {digest})
                  .app_custom_protocols,
              "");
}

}  // namespace
