// The profile summary: what the corpus profiles say, encrypted-key detection on keys the openssl CLI
// made, the server list's sources and bounds, the peer-info values, and every failure as its text.
#include "core/corvane/config/profile_summary.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/data_files.hpp"
#include "tests/support/profile_options.hpp"

namespace corvane {
namespace {

using test::profile_of;

// The smallest profile that yields a summary without an error: one remote and no cert, key or
// auth-user-pass. Tests append directives to it, so it has to end in a newline or the first one
// would run into the remote line.
const std::string kRemote = "client\ndev tun\nremote vpn.example.net 1194 udp\n";

// Parses the text and builds a summary from it. The option list is local and is destroyed on
// return, so whatever the tests read from the summary has to outlive that list.
ProfileSummary summary_of(const std::string& text)
{
    OptionList opt = profile_of(text);
    return ProfileSummary(opt);
}

TEST(ProfileSummary, EmbeddedPasswordProfile)
{
    const ProfileSummary s = summary_of(test::read_data("profiles/embedded-password.crvn"));
    // Stops here on an error, with the message as the explanation, because the field checks below
    // would only add noise.
    ASSERT_FALSE(s.error) << s.message;
    EXPECT_EQ(s.user_locked_username, "embedded-user");
    EXPECT_TRUE(s.has_embedded_password);
    EXPECT_EQ(s.embedded_password, "embedded-secret");
    EXPECT_TRUE(s.autologin);
    EXPECT_FALSE(s.allow_password_save);  // autologin never saves a password
    EXPECT_EQ(s.static_challenge, "Enter your PIN");
    EXPECT_TRUE(s.static_challenge_echo);
    EXPECT_TRUE(s.private_key_password_required);
    EXPECT_FALSE(s.external_pki);
    EXPECT_EQ(s.profile_name, "corpus");  // PROFILE meta up to its '/'
    EXPECT_EQ(s.first_remote_host, "127.0.0.1");
    EXPECT_EQ(s.first_remote_port, "1194");
    EXPECT_EQ(s.first_remote_protocol, "udp");
    EXPECT_FALSE(s.ca_text.empty());
    // The protocol settings are expected even though the TLS settings below are absent, so code
    // that uses a summary has to test the two pointers separately.
    ASSERT_TRUE(s.proto_config);
    EXPECT_FALSE(s.tls_config);  // its key does not load without the password, which is no error here
    ASSERT_TRUE(s.remote_list);
    EXPECT_EQ(s.remote_list->size(), 1u);
}

TEST(ProfileSummary, FirstRemoteProtocolAndProfileName)
{
    struct Case {
        const char* file;
        const char* protocol;
        const char* profile_name;
    };
    // An empty protocol is a valid result: the first profile expects "" while the error flag stays
    // false.
    for (const Case& c : {Case{"profiles/tls-over-tcp.crvn", "", "127.0.0.1"},
                          Case{"profiles/tcp-http-proxy.crvn", "tcp-client", "127.0.0.1"},
                          Case{"profiles/multi-remote.crvn", "udp", "alpha.example.net"}}) {
        SCOPED_TRACE(c.file);
        const ProfileSummary s = summary_of(test::read_data(c.file));
        ASSERT_FALSE(s.error) << s.message;
        EXPECT_EQ(s.first_remote_protocol, c.protocol);
        EXPECT_EQ(s.profile_name, c.profile_name);
    }
}

TEST(ProfileSummary, EncryptedKeyDetectionMatchesOpensslKeys)
{
    struct Case {
        const char* key;
        bool encrypted;
    };
    for (const Case& c : {Case{"pkcs8-enc.key", true}, Case{"rsa-trad-enc.key", true}, Case{"ec-trad-enc.key", true},
                          Case{"client-enc.key", true}, Case{"rsa-plain.key", false}, Case{"ec-plain.key", false},
                          Case{"rsa-trad-plain.key", false}, Case{"client.key", false}}) {
        SCOPED_TRACE(c.key);
        const std::string pem = test::read_data(std::string("profiles/keys/") + c.key);
        // The static check takes bare PEM text, so it is tested on the key alone before the same
        // key goes through a whole profile.
        EXPECT_EQ(ProfileSummary::has_encrypted_key(pem), c.encrypted);
        // Through a profile, the key is only examined when it is not external.
        const std::string profile = kRemote + "cert c\n<key>\n" + pem + "</key>\n";
        // The "cert c" line matters: together with the inline key it keeps the profile from
        // counting as external PKI, so the key is examined and the answer must equal the direct
        // check.
        EXPECT_EQ(summary_of(profile).private_key_password_required, c.encrypted);
        // The same profile with the external PKI marker in front expects false for the encrypted
        // keys too, since the key is then not looked at.
        EXPECT_FALSE(summary_of("# CRVN_PORTWAY_EXTERNAL_PKI=1\n" + profile).private_key_password_required);
    }
}

TEST(ProfileSummary, ExternalPkiAndAutologin)
{
    struct Case {
        const char* extra;
        bool external_pki;
        bool autologin;
    };
    // The rows show which setting wins. An explicit EXTERNAL_PKI=false beats the missing cert and
    // key. CLIENT_CERT 0 beats EXTERNAL_PKI=1, yet the marker still ends autologin. AUTOLOGIN=1
    // turns autologin on despite auth-user-pass, while AUTOLOGIN=0 does not turn it off when the
    // credentials are inline.
    const Case cases[] = {
        {"", true, true},  // no cert and key: external; no auth-user-pass: autologin
        {"cert c\nkey k\n", false, true},
        {"# CRVN_PORTWAY_EXTERNAL_PKI=false\n", false, false},  // any EXTERNAL_PKI ends autologin
        {"# CRVN_PORTWAY_EXTERNAL_PKI=TRUE\ncert c\nkey k\n", true, false},
        {"setenv CLIENT_CERT 0\n# CRVN_PORTWAY_EXTERNAL_PKI=1\n", false, false},
        {"client-cert-not-required\n", false, true},
        {"auth-user-pass\n", true, false},
        {"auth-user-pass\n# CRVN_PORTWAY_AUTOLOGIN=1\n", true, true},
        {"<auth-user-pass>\nu\np\n</auth-user-pass>\n# CRVN_PORTWAY_AUTOLOGIN=0\n", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        const ProfileSummary s = summary_of(kRemote + c.extra);
        ASSERT_FALSE(s.error) << s.message;
        EXPECT_EQ(s.external_pki, c.external_pki);
        EXPECT_EQ(s.autologin, c.autologin);
    }
}

TEST(ProfileSummary, ServerListSourcesAndBounds)
{
    const ProfileSummary s = summary_of(kRemote +
                   "setenv SERVER \"a.example.net/Site A/2\"\n"
                   "setenv SERVER b.example.net\n"
                   "# CRVN_PORTWAY_HOST_LIST_START\n# h1.example.net\n# \n# h2.example.net\n"
                   "# CRVN_PORTWAY_HOST_LIST_STOP\n");
    ASSERT_FALSE(s.error) << s.message;
    // Two entries come from setenv SERVER and two from the host list block; the blank line between
    // h1 and h2 adds none. The size is asserted because the checks below index the list.
    ASSERT_EQ(s.server_list.size(), 4u);
    EXPECT_EQ(s.server_list[0].server, "a.example.net");
    // Only the first '/' separates host from friendly name, so "a.example.net/Site A/2" keeps its
    // second slash in the name.
    EXPECT_EQ(s.server_list[0].friendly_name, "Site A/2");
    // Without a '/' the host serves as its own friendly name.
    EXPECT_EQ(s.server_list[1].friendly_name, "b.example.net");
    EXPECT_EQ(s.server_list[2].server, "h1.example.net");
    EXPECT_EQ(s.server_list[3].server, "h2.example.net");

    std::string many = kRemote;
    // Names count from s0, so a last entry of s4095 means 4096 entries were kept. The entries
    // s4096 to s4099 are dropped without an error.
    for (int i = 0; i < 4100; ++i)
        many += "setenv SERVER s" + std::to_string(i) + "\n";
    // This host comes from another source once the list is already full, so the bound has to hold
    // across sources and not just for setenv SERVER.
    many += "# CRVN_PORTWAY_HOST_LIST=late.example.net\n";
    const ProfileSummary full = summary_of(many);
    ASSERT_FALSE(full.error) << full.message;
    EXPECT_EQ(full.server_list.size(), ProfileSummary::MAX_SERVER_LIST_SIZE);
    EXPECT_EQ(full.server_list.back().server, "s4095");
}

TEST(ProfileSummary, PeerInfoValuesOnlyWhenPushed)
{
    // Two of the four names are unusable: "UV_" has nothing after the prefix and "UV_A-B" contains
    // a hyphen. UV_EMPTY has no value but is still kept, and renders as "UV_EMPTY=".
    const std::string uv = kRemote + "setenv UV_ 1\nsetenv UV_A-B 2\nsetenv UV_EMPTY\nsetenv UV_OK yes\n";
    // Without a push request the pointer stays null, even though the profile holds usable UV_
    // values.
    EXPECT_FALSE(summary_of(uv).peer_info_uv);
    // The directive and the setenv form must have the same effect.
    for (const char* push : {"push-peer-info\n", "setenv PUSH_PEER_INFO 1\n"}) {
        const ProfileSummary s = summary_of(uv + push);
        ASSERT_TRUE(s.push_peer_info);
        ASSERT_TRUE(s.peer_info_uv);
        EXPECT_EQ(s.peer_info_uv->render(), "UV_EMPTY=\nUV_OK=yes\n");
    }
    const ProfileSummary corpus = summary_of(test::read_data("profiles/push-peer-info.crvn"));
    ASSERT_TRUE(corpus.peer_info_uv);
    // UV_DEPARTMENT is expected before UV_ASSET_ID, so the values must not be sorted by name.
    EXPECT_EQ(corpus.peer_info_uv->render(), "UV_DEPARTMENT=sales\nUV_ASSET_ID=4711\n");
}

TEST(ProfileSummary, FailuresGiveTheirText)
{
    // The members are std::string because several rows are built by concatenation; a plain pointer
    // into such a temporary would dangle once the table is set up.
    struct Case {
        std::string profile;
        std::string message;
    };
    // The value alone is 4097 characters. The expected text names the option but does not repeat
    // the value.
    const std::string host_list_long = "# CRVN_PORTWAY_HOST_LIST=" + std::string(4097, 'h') + "\n";
    // Each text starts with the error code, then the exception's own text. A wrong value and a
    // missing one differ: "CLIENT_CERT 2" fails the 0 or 1 check, while a bare "CLIENT_CERT" fails
    // the argument count and is reported against 'setenv'. The word "true" is no substitute for 1
    // in allow-password-save.
    const Case cases[] = {
        {"setenv GENERIC_CONFIG x\n" + kRemote,
         "ERR_PROFILE_SERVER_LOCKED_UNSUPPORTED: server locked profiles are currently unsupported"},
        {kRemote + "setenv CLIENT_CERT 2\n",
         "ERR_INVALID_OPTION_VAL: option_error: setenv CLIENT_CERT: parameter must be 0 or 1"},
        {kRemote + "setenv CLIENT_CERT\n",
         "ERR_INVALID_OPTION_VAL: option_error: option 'setenv' must have at least 2 arguments"},
        {kRemote + "allow-password-save true\n",
         "ERR_INVALID_OPTION_VAL: option_error: allow-password-save: parameter must be 0 or 1"},
        {kRemote + "auth-user-pass a b\n",
         "ERR_PROFILE_GENERIC: creds_error: auth-user-pass : credentials option incorrectly specified"},
        {"client\n", "ERR_INVALID_CONFIG: option_error: remote option not specified"},
        {kRemote + host_list_long, "ERR_INVALID_OPTION_VAL: option_error: option 'HOST_LIST' is too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // The constructor must not throw for these profiles; the failure is read from the error
        // flag and the message.
        const ProfileSummary s = summary_of(c.profile);
        EXPECT_TRUE(s.error);
        EXPECT_EQ(s.message, c.message);
    }
    // A server-locked marker after a user name keeps the name and reads nothing else.
    const ProfileSummary locked = summary_of("setenv USERNAME alice\nsetenv GENERIC_CONFIG 1\n" + kRemote);
    EXPECT_TRUE(locked.error);
    EXPECT_EQ(locked.user_locked_username, "alice");
    // The profile does contain a valid remote, so a null list shows that reading stopped at the
    // marker.
    EXPECT_FALSE(locked.remote_list);
}

}  // namespace
}  // namespace corvane
