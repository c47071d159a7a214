// The tunnel up and down through the real programs, in the variants a user meets: each transport
// (UDP, TCP, TCP through an HTTP proxy), each control-channel protection (tls-crypt-v2 also with the
// server asking for the wrapped client key again), each kind of data cipher, a password or a client
// certificate.

#include "tests/e2e/e2e_fixture.hpp"

namespace corvane::e2e {
namespace {

struct Variant {
    const char* name;
    std::vector<std::string> flags;
    bool password = true;  // else the client certificate alone
    bool proxy = false;
};

void PrintTo(const Variant& v, std::ostream* os)
{
    *os << v.name;
}

class Variants : public E2E, public ::testing::WithParamInterface<Variant> {};

// Connected: the pushed address and MTU on the device, pings through it both ways; stopped: nothing left.
TEST_P(Variants, ConnectsPingsAndStopsCleanly)
{
    const Variant& v = GetParam();
    std::vector<std::string> flags = v.flags;
    flags.insert(flags.end(), {"--echo", "icmp"});
    std::optional<std::map<std::string, std::string>> options;
    if (!v.password) {
        flags.push_back("--require-cert");
        options = std::map<std::string, std::string>{};
    }
    if (v.proxy) {
        const std::string proxyPassword = lab->newPassword();
        lab->startSquid("proxyuser", proxyPassword);
        password = lab->newPassword();
        flags = withUser(flags);
        options = std::map<std::string, std::string>{{"crvn_username", "e2e"},
                                                     {"crvn_password", password},
                                                     {"crvn_proxy_host", kServer4},
                                                     {"crvn_proxy_port", "3128"},
                                                     {"crvn_proxy_username", "proxyuser"},
                                                     {"crvn_proxy_password", proxyPassword},
                                                     {"crvn_proxy_cleartext", "1"}};
        // Basic authentication to a proxy is refused unless the application's security level allows it.
        configuration = R"({"appPrefs": {"securityLevel": "insecure"}})";
    }
    ASSERT_NO_FATAL_FAILURE(connect(flags, options));

    const auto link = TunnelLab::ipJson({"addr", "show", "dev", device});
    ASSERT_EQ(link.size(), 1u) << link;
    std::vector<std::string> addresses;
    for (const auto& a : link[0]["addr_info"])
        addresses.push_back(a["local"].asString());
    EXPECT_NE(std::find(addresses.begin(), addresses.end(), kTunnelClient4), addresses.end()) << link;
    EXPECT_NE(std::find(addresses.begin(), addresses.end(), "fd00:8::2"), addresses.end()) << link;
    expectPings();
    stopAndExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(
    E2E, Variants,
    ::testing::Values(Variant{"udp_tls_auth_cbc_cert", {"--proto", "udp", "--protection", "tls-auth", "--cipher", "AES-256-CBC"}, false},
                      Variant{"tcp_tls_crypt_chacha_password", {"--proto", "tcp", "--protection", "tls-crypt", "--cipher", "CHACHA20-POLY1305"}},
                      Variant{"proxy_tls_crypt_v2_gcm_password", {"--proto", "tcp", "--protection", "tls-crypt-v2", "--cipher", "AES-256-GCM"}, true, true},
                      // The server's reset asks for the wrapped client key again, with the first TLS record.
                      Variant{"udp_tls_crypt_v2_key_resent_password", {"--proto", "udp", "--protection", "tls-crypt-v2", "--resend-wrapped-key"}}),
    [](const ::testing::TestParamInfo<Variant>& info) { return std::string(info.param.name); });

// A log folder removed while a test runs costs that test its logs, never the program its neighbours run
// in: ending the lab throws nothing.
TEST_F(E2E, ALostLogFolderEndsTheLabQuietly)
{
    std::filesystem::remove_all(lab->logDir());
    lab.reset();
}

}  // namespace
}  // namespace corvane::e2e
