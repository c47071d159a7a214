/*
 * Checks how directives in an option list become fields of a TLS configuration. Most of it is a
 * table: each row's lines are turned into an OptionList, loaded into a freshly preset Config, and
 * then either the fields or the exact exception text are compared. Separate tests cover
 * certificates and keys, the relay mode with its prefixed directives, and the fingerprint parser
 * called directly. The flags given to load choose what is read: in these tests 1 lets it set the
 * mode, 2 admits client-cert-not-required and 4 selects relay mode. The touched state of an option
 * shows whether the load used it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/corvane/foundation/option_list.hpp"
#include "core/corvane/openssl/ssl/ssl_config.hpp"
#include "core/corvane/openssl/ssl/tls_directives.hpp"
#include "core/corvane/openssl/xkey/external_pki.hpp"
#include "tests/support/data_files.hpp"

namespace corvane {
namespace {

using Config = OpenSSLContext::Config;
using test::read_data;
using Lines = std::vector<std::vector<std::string>>;

// Each inner vector becomes one option, with the directive name first and its arguments after it.
// The order is kept, so a test can later look up list[3] as its fourth line.
OptionList make_list(const Lines& lines)
{
    OptionList list;
    for (const auto& l : lines) {
        Option o;
        for (const auto& s : l)
            o.push_back(s);
        list.add_item(o);
    }
    return list;
}

// 32 bytes that mix lower and upper case digits. Byte 15 is 0xff and byte 16 starts again at 0x00.
const std::string FP_A = "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF";
// Also 32 bytes, with one digit where that is enough: byte i holds i + 1, from 1 up to 0x20.
const std::string FP_B = "1:2:3:4:5:6:7:8:9:a:b:c:d:e:f:10:11:12:13:14:15:16:17:18:19:1a:1b:1c:1d:1e:1f:20";

// Lets expected bytes be written as plain integers. The call's parentheses also keep the commas of
// the braced list from being taken as separate arguments of the EXPECT macro.
std::vector<std::uint8_t> bytes_of(std::initializer_list<int> b)
{
    std::vector<std::uint8_t> v;
    for (int x : b)
        v.push_back(static_cast<std::uint8_t>(x));
    return v;
}

// One row of the table. A row expects success if it has a `check` and failure if `check` is null;
// `error` is then the complete message, and it stays empty in rows that should load.
struct Case {
    const char* name;
    Lines lines;
    unsigned flags;
    std::function<void(const Config&)> check;  // when the load succeeds
    std::string error;                          // what() when it fails
};

// The start of the full what() text, before the message. The two prefixes differ in the error
// code, so a row also fixes which code a directive reports.
const std::string CRYPTO = "ERR_INVALID_OPTION_CRYPTO: option_error: ";
const std::string VAL = "ERR_INVALID_OPTION_VAL: option_error: ";

TEST(TLSDirectives, EachDirectiveGivesItsResultOrItsError)
{
    // 63 values are one more than accepted. Together with the 62 below they fix the limit from
    // both sides.
    Lines ku_too_many = {{"remote-cert-ku"}};
    for (int i = 0; i < 63; ++i)
        ku_too_many[0].push_back("80");
    Lines ku_max = {{"remote-cert-ku"}};
    for (int i = 0; i < 62; ++i)
        ku_max[0].push_back("80");

    // Rows rely on the values preset in the loop below: one that expects 7, "PRESET" or an empty
    // tls_remote tests whether load left or reset a preset. In the failing fingerprint rows,
    // FP_A.substr(3) drops the leading "00:" and leaves 31 bytes. Putting "00: " or "100:" in
    // front brings the count back to 32, so there it is the blank or the third digit that is
    // refused.
    const Case cases[] = {
        {"client gives mode 0", {{"client"}}, 1, [](const Config& c) { EXPECT_EQ(c.mode, 0u); }, ""},
        {"no client gives mode 1", {}, 1, [](const Config& c) { EXPECT_EQ(c.mode, 1u); }, ""},
        {"mode left without flag 1", {{"client"}}, 0, [](const Config& c) { EXPECT_EQ(c.mode, 7u); }, ""},
        {"client-cert-not-required with flag 2", {{"client-cert-not-required"}}, 2,
         [](const Config& c) { EXPECT_EQ(c.flags, 0x2u); }, ""},
        {"client-cert-not-required ignored without flag 2", {{"client-cert-not-required"}}, 1,
         [](const Config& c) { EXPECT_EQ(c.flags, 0u); }, ""},
        {"sni", {{"sni", "vpn.example"}}, 0, [](const Config& c) { EXPECT_EQ(c.sni_name, "vpn.example"); }, ""},
        {"sni too long", {{"sni", std::string(257, 'a')}}, 0, nullptr, VAL + "option 'sni' is too long"},
        {"ca occurrences concatenated", {{"ca", read_data("pki/ca.crt")}, {"ca", read_data("pki/sub-ca.crt")}}, 0,
         [](const Config& c) { EXPECT_EQ(c.ca.certs.size(), 2u); }, ""},
        {"relay-extra-ca only in relay mode",
         {{"ca", read_data("pki/ca.crt")}, {"relay-extra-ca", read_data("pki/sub-ca.crt")}}, 0,
         [](const Config& c) { EXPECT_EQ(c.ca.certs.size(), 1u); }, ""},
        {"crl-verify", {{"crl-verify", read_data("pki/crl.pem")}}, 0,
         [](const Config& c) { EXPECT_EQ(c.ca.crls.size(), 1u); }, ""},
        {"ns-cert-type server", {{"ns-cert-type", "server"}}, 0,
         [](const Config& c) { EXPECT_EQ(c.ns_cert_type, NSCert::SERVER); }, ""},
        {"ns-cert-type client", {{"ns-cert-type", "client"}}, 0,
         [](const Config& c) { EXPECT_EQ(c.ns_cert_type, NSCert::CLIENT); }, ""},
        {"ns-cert-type other", {{"ns-cert-type", "both"}}, 0, nullptr,
         CRYPTO + "ns-cert-type must be 'client' or 'server'"},
        {"ns-cert-type without argument", {{"ns-cert-type"}}, 0, nullptr,
         CRYPTO + "ns-cert-type must be 'client' or 'server'"},
        {"remote-cert-tls server then eku", {{"remote-cert-tls", "server"}, {"remote-cert-eku", "1.2.3.4"}}, 0,
         [](const Config& c) {
             // remote-cert-tls sets both fields. The later remote-cert-eku replaces only the
             // extended usage, and the key usage stays at 0xffff, the value that stands for any
             // usage.
             EXPECT_EQ(c.ku, std::vector<unsigned int>{0xffff});
             EXPECT_EQ(c.eku, "1.2.3.4");
         },
         ""},
        {"remote-cert-tls client", {{"remote-cert-tls", "client"}}, 0,
         [](const Config& c) { EXPECT_EQ(c.eku, "TLS Web Client Authentication"); }, ""},
        {"remote-cert-tls other", {{"remote-cert-tls", "peer"}}, 0, nullptr,
         CRYPTO + "remote-cert-tls must be 'client' or 'server'"},
        {"remote-cert-tls without argument", {{"remote-cert-tls"}}, 0, nullptr,
         VAL + "option 'remote-cert-tls' must have at least 1 arguments"},
        {"remote-cert-ku list", {{"remote-cert-tls", "server"}, {"remote-cert-ku", "a0", "88"}}, 0,
         [](const Config& c) {
             // The arguments are read as hex without a 0x prefix and kept in their order. They
             // replace the key usage from remote-cert-tls, while its extended usage stays.
             EXPECT_EQ(c.ku, (std::vector<unsigned int>{0xa0, 0x88}));
             EXPECT_EQ(c.eku, "TLS Web Server Authentication");
         },
         ""},
        {"remote-cert-ku upper case and leading zeros", {{"remote-cert-ku", "00000000000000A8"}}, 0,
         [](const Config& c) { EXPECT_EQ(c.ku, std::vector<unsigned int>{0xa8}); }, ""},
        {"remote-cert-ku alone means any", {{"remote-cert-ku"}}, 0,
         [](const Config& c) { EXPECT_EQ(c.ku, std::vector<unsigned int>{0xffff}); }, ""},
        {"remote-cert-ku 62 values", ku_max, 0, [](const Config& c) { EXPECT_EQ(c.ku.size(), 62u); }, ""},
        {"remote-cert-ku too many", ku_too_many, 0, nullptr, CRYPTO + "remote-cert-ku: too many parameters"},
        {"remote-cert-ku 100", {{"remote-cert-ku", "100"}}, 0, nullptr,
         CRYPTO + "remote-cert-ku: values must be nonzero and use only the bits 80 to 02"},
        {"remote-cert-ku 0", {{"remote-cert-ku", "0"}}, 0, nullptr,
         CRYPTO + "remote-cert-ku: values must be nonzero and use only the bits 80 to 02"},
        {"remote-cert-ku bit 01", {{"remote-cert-ku", "81"}}, 0, nullptr,
         CRYPTO + "remote-cert-ku: values must be nonzero and use only the bits 80 to 02"},
        {"remote-cert-ku 0x80", {{"remote-cert-ku", "0x80"}}, 0, nullptr,
         CRYPTO + "remote-cert-ku: error parsing hex value list"},
        {"remote-cert-ku empty", {{"remote-cert-ku", "80", ""}}, 0, nullptr,
         CRYPTO + "remote-cert-ku: error parsing hex value list"},
        {"remote-cert-ku 17 digits", {{"remote-cert-ku", "00000000000000080"}}, 0, nullptr,
         VAL + "option 'remote-cert-ku' is too long"},
        {"remote-cert-eku empty", {{"remote-cert-eku", ""}}, 0, nullptr, CRYPTO + "remote-cert-eku: empty value"},
        {"tls-remote", {{"tls-remote", "server"}}, 0, [](const Config& c) { EXPECT_EQ(c.tls_remote, "server"); }, ""},
        {"tls-remote absent clears", {}, 0, [](const Config& c) { EXPECT_EQ(c.tls_remote, ""); }, ""},
        {"verify-x509-name default type", {{"verify-x509-name", "C=US, CN=vpn01"}}, 0,
         [](const Config& c) {
             // Without a second argument the type is the whole subject, and the text is stored
             // with its commas and blanks as given.
             EXPECT_EQ(c.verify_x509_name_type, VerifyX509Name::SUBJECT);
             EXPECT_EQ(c.verify_x509_name_value, "C=US, CN=vpn01");
         },
         ""},
        {"verify-x509-name name-prefix", {{"verify-x509-name", "vpn", "name-prefix"}}, 0,
         [](const Config& c) { EXPECT_EQ(c.verify_x509_name_type, VerifyX509Name::NAME_PREFIX); }, ""},
        {"verify-x509-name name", {{"verify-x509-name", "vpn01", "name"}}, 0,
         [](const Config& c) { EXPECT_EQ(c.verify_x509_name_type, VerifyX509Name::NAME); }, ""},
        {"verify-x509-name bad type", {{"verify-x509-name", "vpn", "cn"}}, 0, nullptr,
         CRYPTO + "Invalid verify-x509-name type: cn"},
        {"verify-x509-name without argument", {{"verify-x509-name"}}, 0, nullptr,
         VAL + "option 'verify-x509-name' must have at least 1 arguments"},
        {"peer-fingerprint block", {{"peer-fingerprint", "# server\n  " + FP_A + "  \n\n; old\n" + FP_B + "\n"}}, 0,
         [](const Config& c) {
             // The size is asserted before indexing. This ASSERT returns from the lambda only, so
             // the loop goes on with the next row.
             ASSERT_EQ(c.peer_fingerprints.size(), 2u);
             // Comment lines starting with # or ;, empty lines and blanks around a fingerprint are
             // skipped, so FP_A is entry 0 and FP_B entry 1.
             EXPECT_EQ(c.peer_fingerprints[0][15], 0xff);
             EXPECT_EQ(c.peer_fingerprints[1][0], 1);
             EXPECT_EQ(c.peer_fingerprints[1][31], 0x20);
             // Nothing in the row sets flags directly: finding a fingerprint turns on bit 0x100,
             // and the row without one expects 0.
             EXPECT_EQ(c.flags, 0x100u);
         },
         ""},
        {"peer-fingerprint occurrences in order", {{"peer-fingerprint", FP_B}, {"peer-fingerprint", FP_A}}, 0,
         [](const Config& c) {
             // Repeated directives add to the list in file order, so FP_B, which starts with 1,
             // comes before FP_A, which starts with 0.
             ASSERT_EQ(c.peer_fingerprints.size(), 2u);
             EXPECT_EQ(c.peer_fingerprints[0][0], 1);
             EXPECT_EQ(c.peer_fingerprints[1][0], 0);
         },
         ""},
        {"peer-fingerprint 31 bytes", {{"peer-fingerprint", FP_A.substr(3)}}, 0, nullptr,
         VAL + "malformed peer-fingerprint: " + FP_A.substr(3)},
        {"peer-fingerprint 33 bytes", {{"peer-fingerprint", FP_A + ":00"}}, 0, nullptr,
         VAL + "malformed peer-fingerprint: " + FP_A + ":00"},
        {"peer-fingerprint blank inside", {{"peer-fingerprint", "00: " + FP_A.substr(3)}}, 0, nullptr,
         VAL + "malformed peer-fingerprint: 00: " + FP_A.substr(3)},
        {"peer-fingerprint three digits", {{"peer-fingerprint", "100:" + FP_A.substr(3)}}, 0, nullptr,
         VAL + "malformed peer-fingerprint: 100:" + FP_A.substr(3)},
        {"no peer-fingerprint keeps the flag clear", {}, 0,
         [](const Config& c) {
             EXPECT_TRUE(c.peer_fingerprints.empty());
             EXPECT_EQ(c.flags, 0u);
         },
         ""},
        {"tls-version-min 1.2", {{"tls-version-min", "1.2"}}, 0,
         [](const Config& c) { EXPECT_EQ(c.tls_version_min, TLSVersion::V1_2); }, ""},
        {"tls-version-min 1.0", {{"tls-version-min", "1.0"}}, 0,
         [](const Config& c) { EXPECT_EQ(c.tls_version_min, TLSVersion::V1_0); }, ""},
        {"tls-version-min 1.4 or-highest", {{"tls-version-min", "1.4", "or-highest"}}, 0,
         [](const Config& c) { EXPECT_EQ(c.tls_version_min, TLSVersion::V1_3); }, ""},
        {"tls-version-min 1.4", {{"tls-version-min", "1.4"}}, 0, nullptr,
         CRYPTO + "tls-version-min: unrecognized TLS version"},
        {"tls-version-min absent is no minimum", {}, 0,
         [](const Config& c) { EXPECT_EQ(c.tls_version_min, TLSVersion::UNDEF); }, ""},
        {"tls-cert-profile preferred", {{"tls-cert-profile", "preferred"}}, 0,
         [](const Config& c) { EXPECT_EQ(c.tls_cert_profile, TLSCertProfile::PREFERRED); }, ""},
        {"tls-cert-profile absent resets", {}, 0,
         [](const Config& c) { EXPECT_EQ(c.tls_cert_profile, TLSCertProfile::UNDEF); }, ""},
        {"tls-cert-profile other", {{"tls-cert-profile", "strict"}}, 0, nullptr,
         CRYPTO + "tls-cert-profile: unrecognized profile name"},
        {"cipher texts",
         {{"tls-cipher", "TLS-RSA-WITH-AES-128-CBC-SHA"}, {"tls-ciphersuites", "TLS_AES_128_GCM_SHA256"},
          {"tls-groups", "X25519"}},
         0,
         [](const Config& c) {
             // The three texts are stored as written; load does not turn the cipher name into
             // OpenSSL's own spelling.
             EXPECT_EQ(c.tls_cipher_list, "TLS-RSA-WITH-AES-128-CBC-SHA");
             EXPECT_EQ(c.tls_ciphersuite_list, "TLS_AES_128_GCM_SHA256");
             EXPECT_EQ(c.tls_groups, "X25519");
         },
         ""},
        {"cipher texts absent keep the configured ones", {}, 0,
         [](const Config& c) { EXPECT_EQ(c.tls_cipher_list, "PRESET"); }, ""},
    };

    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Config::Ptr c(new Config());
        // The rows have no cert or key line, and load would otherwise stop with "option 'cert' not
        // found".
        c->set_local_cert_enabled(false);
        // 7 is neither of the modes that load sets (0 and 1), so a mode that was left alone can be
        // told apart.
        c->set_mode(7);
        // An old value that must be gone after a load without tls-remote. The profile below is
        // treated the same way, but the cipher list must survive.
        c->set_tls_remote("previous");
        c->set_tls_cert_profile(TLSCertProfile::SUITEB);
        c->set_tls_cipher_list("PRESET");
        OptionList list = make_list(tc.lines);
        try {
            c->load(list, tc.flags);
            // Reached only if load did not throw. A null check means the row expected an error,
            // and this ASSERT then ends the whole test, leaving out the remaining rows.
            ASSERT_TRUE(tc.check) << "loaded, expected: " << tc.error;
            tc.check(*c);
        } catch (const std::exception& e) {
            // A row that should have loaded has an empty `error`, so an unexpected exception fails
            // here and its text is shown.
            EXPECT_EQ(e.what(), tc.error);
        }
    }
}

// Uses configurations with the local certificate left enabled, so cert and key are required. The
// blocks cover each one missing, a complete set, and a key held outside the configuration.
TEST(TLSDirectives, CertificateAndKeyDirectives)
{
    const std::string cert = read_data("pki/client.crt");
    const std::string key = read_data("pki/client.key");
    {
        Config::Ptr c(new Config());
        // The key is present and valid, so the error can only be about the missing certificate.
        OptionList list = make_list({{"ca", read_data("pki/ca.crt")}, {"key", key}});
        try {
            c->load(list, 1);
            // Records a failure without throwing, so the handler below does not catch it.
            ADD_FAILURE() << "no exception";
        } catch (const option_error& e) {
            EXPECT_STREQ(e.what(), "ERR_INVALID_CONFIG: option_error: option 'cert' not found");
        }
    }
    {
        Config::Ptr c(new Config());
        OptionList list = make_list({{"cert", cert}});
        try {
            c->load(list, 1);
            ADD_FAILURE() << "no exception";
        } catch (const option_error& e) {
            EXPECT_STREQ(e.what(), "ERR_INVALID_CONFIG: option_error: option 'key' not found");
        }
        EXPECT_TRUE(c->cert.defined());  // what came before the failure stays
    }
    {
        Config::Ptr c(new Config());
        OptionList list = make_list({{"cert", cert},
                                     {"key", key},
                                     {"extra-certs", read_data("pki/sub-ca.crt")},
                                     {"dh", read_data("pki/dh.pem")}});
        // With flags 0 the mode is not taken from the list, so the configuration keeps the one it
        // was created with.
        c->load(list, 0);
        EXPECT_TRUE(c->cert.defined());
        EXPECT_TRUE(c->pkey.defined());
        EXPECT_EQ(c->extra_certs.size(), 1u);
        EXPECT_FALSE(c->dh.defined());  // DH parameters are read in server mode only
        // Must be checked before the server load below, which goes through the same list and does
        // read the dh line.
        EXPECT_EQ(list[3].touched(), Option::NOT_TOUCHED);

        Config::Ptr s(new Config());
        // Set by hand because the load with flags 0 leaves the mode alone.
        s->set_mode(SSLConfigAPI::SERVER);
        s->load(list, 0);
        EXPECT_TRUE(s->dh.defined());
    }
    {
        // With an external key the "key" directive is not read at all.
        struct NoSigner : ExternalPKIBase {
            bool sign(const std::string&, const std::string&, std::string&, const std::string&, const std::string&,
                      const std::string&) override
            {
                return false;
            }
        } signer;
        Config::Ptr c(new Config());
        // Has to come before load, which decides by the callback whether to read the key.
        c->set_external_pki_callback(&signer, "alias");
        // The text would fail to parse as a key, so a load that succeeds is itself a sign that it
        // was skipped.
        OptionList list = make_list({{"cert", cert}, {"key", "not a key"}});
        c->load(list, 1);
        EXPECT_FALSE(c->pkey.defined());
        EXPECT_EQ(list[1].touched(), Option::NOT_TOUCHED);
    }
}

// Most directives appear both plain and with the relay prefix, with different values, so each
// field shows which one was used. Later checks address options by index, so a line added in the
// middle would shift them.
TEST(TLSDirectives, RelayModeReadsPrefixedVerificationDirectives)
{
    Config::Ptr c(new Config());
    c->set_local_cert_enabled(false);
    OptionList list = make_list({
        {"ca", read_data("pki/ca.crt")},
        {"relay-extra-ca", read_data("pki/sub-ca.crt")},
        {"tls-remote", "plain"},
        {"relay-tls-remote", "relayed"},
        {"remote-cert-tls", "client"},
        {"relay-remote-cert-tls", "server"},
        {"relay-tls-version-min", "1.3"},
        {"tls-version-min", "1.1"},
        {"tls-cipher", "AES256-SHA"},
        {"peer-fingerprint", FP_A},
    });
    // 5 is 1 + 4: set the mode and use relay mode. No client line is present, so the mode becomes
    // server.
    c->load(list, 5);
    EXPECT_EQ(c->mode, SSLConfigAPI::SERVER);
    // In relay mode relay-extra-ca is added to the ca line; outside it the table expects one
    // certificate.
    EXPECT_EQ(c->ca.certs.size(), 2u);
    EXPECT_EQ(c->tls_remote, "relayed");
    EXPECT_EQ(c->eku, "TLS Web Server Authentication");
    // The prefixed 1.3 is used, not the plain 1.1.
    EXPECT_EQ(c->tls_version_min, TLSVersion::V1_3);
    // The cipher and fingerprint directives are read under their plain names in relay mode too.
    EXPECT_EQ(c->tls_cipher_list, "AES256-SHA");
    EXPECT_EQ(c->peer_fingerprints.size(), 1u);
    // The unprefixed verification directives stay unused.
    EXPECT_EQ(list[2].touched(), Option::NOT_TOUCHED);
    // Index 4 is the plain remote-cert-tls and index 7 the plain tls-version-min.
    EXPECT_EQ(list[4].touched(), Option::NOT_TOUCHED);
    EXPECT_EQ(list[7].touched(), Option::NOT_TOUCHED);
    // The counterpart to the checks above: an option that load has used is marked as touched.
    EXPECT_EQ(list[9].touched(), Option::TOUCHED);
}

// Calls the parser directly. It is strict up to the 32nd byte and lenient after it, unless the
// text goes on with another byte.
TEST(TLSDirectives, FingerprintReaderStopsAtTheFirstByteThatBreaksTheForm)
{
    // Anything after the 32nd byte that does not continue the list is not read.
    EXPECT_EQ(TLSDirectives::parse_peer_fingerprints(FP_A + " # comment").size(), 1u);
    // A colon alone does not start a 33rd byte, so this is accepted, while ":00" after the same
    // fingerprint is refused in the table above.
    EXPECT_EQ(TLSDirectives::parse_peer_fingerprints(FP_A + ":").size(), 1u);
    // Carriage returns count as blanks, so text with CRLF line ends works.
    EXPECT_EQ(TLSDirectives::parse_peer_fingerprints("\r\n" + FP_A + "\r\n").size(), 1u);
    EXPECT_TRUE(TLSDirectives::parse_peer_fingerprints("").empty());
    const auto fp = TLSDirectives::parse_peer_fingerprints(FP_A);
    // The expected bytes repeat after the 16th, though the second half of FP_A is written with AA
    // to FF: the case of the digits makes no difference.
    EXPECT_EQ(fp[0], bytes_of({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa,
                               0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55,
                               0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}));
    // The empty place between the colons comes before the 32nd byte, so it is an error and not the
    // end of the list.
    EXPECT_THROW(TLSDirectives::parse_peer_fingerprints("00::" + FP_A.substr(3)), option_error);
}

}  // namespace
}  // namespace corvane
