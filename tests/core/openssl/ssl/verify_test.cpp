/*
 * Tests peer certificate verification by real handshakes between a client and a server context.
 * `run` builds both configurations, lets a test adjust them, does the handshake and collects the
 * errors, the verification log lines, the client's warnings and the server's record of the client
 * certificate in an Outcome. The client tests look at how the server's leaf is accepted or refused
 * and what is logged. The server tests look at the same for the client certificate, and at
 * deferred verification, where most failures are recorded and the handshake still completes. The
 * last test calls the failure record directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/corvane/openssl/ssl/server_hooks.hpp"
#include "core/corvane/openssl/ssl/tls_directives.hpp"
#include "tests/support/tls_test_util.hpp"
#include "tests/support/data_files.hpp"
#include "tests/support/log_capture.hpp"

namespace corvane {
namespace {

using Config = OpenSSLContext::Config;
using Setup = std::function<void(Config&)>;
using test::TlsSide;

// SHA-256 fingerprints as `openssl x509 -fingerprint -sha256` prints them.
const char* const SELFSIGNED_FP =
    "B3:75:36:97:96:9A:64:71:BF:53:D0:67:B7:41:5B:1C:5F:D8:14:0E:92:20:7C:05:FA:16:C0:85:E2:4B:52:A8";

// What one handshake leaves behind. An empty error string means that side finished; `authcert` is
// the server's record about the client and may be null.
struct Outcome {
    std::string client_error;
    std::string server_error;
    std::vector<std::string> verify_lines;  // log lines about verification, without their line feed
    std::uint32_t client_warnings = 0;
    AuthCert::Ptr authcert;
};

// One handshake between a client (pki/<client_cert>) and a server presenting pki/<server_cert>.
Outcome run(const std::string& server_cert, const Setup& client_setup, const Setup& server_setup = {},
            const std::string& client_cert = "client")
{
    InitProcess::Init init;
    auto cc = test::tls_client_config();
    cc->load_cert(test::read_data("pki/" + client_cert + ".crt"));
    cc->load_private_key(test::read_data("pki/" + client_cert + ".key"));
    // An empty std::function means no change. The setup runs after the defaults are loaded and
    // before the context is built, so it can replace values such as the CA list.
    if (client_setup)
        client_setup(*cc);
    auto sc = test::tls_server_config(server_cert);
    if (server_setup)
        server_setup(*sc);
    auto client_ctx = test::tls_context(cc);
    auto server_ctx = test::tls_context(sc);

    Outcome out;
    // Capture begins just before the handshake and takes in both sides, so client and server lines
    // end up in one list.
    test::LogCapture log;
    TlsSide client(client_ctx->ssl());
    TlsSide server(server_ctx->ssl());
    test::tls_handshake(client, server);
    out.client_error = client.error;
    out.server_error = server.error;
    for (const std::string& line : log.lines)
        if (line.starts_with("VERIFY") || line.starts_with("tls-remote"))
            out.verify_lines.push_back(line.substr(0, line.size() - 1));
    out.client_warnings = client.ssl->tls_warnings;
    out.authcert = server.ssl->auth_cert();
    return out;
}

// The two dashes select the lines written by the leaf checks. Status lines for library errors
// begin with "VERIFY FAIL:" and are left out.
std::vector<std::string> fail_lines(const Outcome& o)
{
    std::vector<std::string> lines;
    for (const auto& l : o.verify_lines)
        if (l.starts_with("VERIFY FAIL --"))
            lines.push_back(l);
    return lines;
}

// One setting of a client check against one server certificate. The reasons are listed in the
// order they are logged.
struct LeafCase {
    const char* name;
    const char* server_cert;
    Setup setup;
    std::vector<std::string> fails;  // the "VERIFY FAIL -- " reasons; empty means accepted
};

// Each row changes the client's requirements and compares the complete list of failure lines, so
// an extra or missing line fails as well as a wrong one.
TEST(VerifyClient, LeafChecksAcceptOrRejectWithTheirLines)
{
    // These helpers return setups that run later, within `run`, so the inner lambdas capture by
    // value.
    const auto ku = [](std::vector<unsigned int> v) { return [v](Config& c) { c.ku = v; }; };
    const auto eku = [](const char* v) { return [v](Config& c) { c.eku = v; }; };
    const auto x509_name = [](VerifyX509Name::Type t, const char* v) {
        return [t, v](Config& c) {
            c.verify_x509_name_type = t;
            c.verify_x509_name_value = v;
        };
    };
    const auto remote = [](const char* v) { return [v](Config& c) { c.tls_remote = v; }; };
    const auto ns = [](NSCert::Type t) { return [t](Config& c) { c.ns_cert_type = t; }; };
    const std::string KU = "bad X509 key usage in leaf certificate";
    const std::string EKU = "bad X509 extended key usage in leaf certificate";
    const std::string NAME = "verify-x509-name failed";
    const std::string REMOTE = "tls-remote match failed";
    const std::string NS = "bad ns-cert-type in leaf certificate";

    // A key usage entry matches if all its bits are in the certificate, and one matching entry is
    // enough. With a0 in the certificate, 08 gives 0 and 88 gives 80, so both fail, but 80
    // matches. A wanted a0 also matches a8, where the extra bit does no harm. tls-remote accepts a
    // prefix of the common name or the whole remapped subject, but not a prefix of the subject.
    const LeafCase cases[] = {
        {"ku a0 on a0", "server", ku({0xa0}), {}},
        {"ku a0 on a8", "server-ka", ku({0xa0}), {}},
        {"ku any", "server", ku({0xffff}), {}},
        {"ku 08 or 88 on a0", "server", ku({0x08, 0x88}), {KU}},
        {"ku second entry", "server", ku({0x08, 0x80}), {}},
        {"eku by name", "server", eku("TLS Web Server Authentication"), {}},
        {"eku by oid", "server", eku("1.3.6.1.5.5.7.3.1"), {}},
        {"eku other", "server", eku("TLS Web Client Authentication"), {EKU}},
        {"eku absent", "spaced", eku("TLS Web Server Authentication"), {EKU}},
        {"ns-cert-type server", "server", ns(NSCert::SERVER), {}},
        {"ns-cert-type client", "server", ns(NSCert::CLIENT), {NS}},
        {"x509 subject", "server", x509_name(VerifyX509Name::SUBJECT, "C=US, O=Corvane Test, CN=vpn01"), {}},
        {"x509 subject slash form", "server", x509_name(VerifyX509Name::SUBJECT, "/C=US/O=Corvane Test/CN=vpn01"), {NAME}},
        {"x509 name", "server", x509_name(VerifyX509Name::NAME, "vpn01"), {}},
        {"x509 name is exact", "server", x509_name(VerifyX509Name::NAME, "vpn0"), {NAME}},
        {"x509 name-prefix", "server", x509_name(VerifyX509Name::NAME_PREFIX, "vpn"), {}},
        {"x509 name-prefix longer", "server", x509_name(VerifyX509Name::NAME_PREFIX, "myvpn"), {NAME}},
        {"tls-remote cn prefix", "server", remote("vpn"), {}},
        {"tls-remote remapped subject", "server", remote("/C=US/O=Corvane_Test/CN=vpn01"), {}},
        {"tls-remote raw subject", "server", remote("/C=US/O=Corvane Test/CN=vpn01"), {REMOTE}},
        {"tls-remote subject prefix", "server", remote("/C=US/O=Corvane_Test"), {REMOTE}},
        {"tls-remote longer than cn", "server", remote("vpn01x"), {REMOTE}},
        {"tls-remote blank", "spaced", remote("/C=US/CN=a_b"), {}},
        {"tls-remote leading dashes of cn", "dashes", remote("--da"), {}},
        {"two checks fail", "server",
         [&](Config& c) {
             // Applies both setups to one configuration. Both reasons are expected, so the first
             // failing check must not stop the later ones.
             ns(NSCert::CLIENT)(c);
             x509_name(VerifyX509Name::NAME, "nope")(c);
         },
         {NS, NAME}},
    };
    for (const LeafCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        const Outcome o = run(tc.server_cert, tc.setup);
        std::vector<std::string> expected;
        for (const auto& r : tc.fails)
            expected.push_back("VERIFY FAIL -- " + r);
        EXPECT_EQ(fail_lines(o), expected);
        if (tc.fails.empty()) {
            EXPECT_EQ(o.client_error, "");
        } else {
            // One rejection: the handshake ends with the library's verification failure.
            EXPECT_NE(o.client_error.find("certificate verify failed"), std::string::npos) << o.client_error;
        }
    }
}

// The comparison is logged on success too. The expected entry is a single log message with line
// feeds inside, which is why the list has size 1.
TEST(VerifyClient, TlsRemoteReportsWhatItCompares)
{
    const Outcome o = run("server", [](Config& c) { c.tls_remote = "vpn"; });
    ASSERT_EQ(o.verify_lines.size(), 1u);
    EXPECT_EQ(o.verify_lines[0],
              "tls-remote validation\n  tls-remote: 'vpn'\n  Subj: '/C=US/O=Corvane_Test/CN=vpn01'\n  CN: 'vpn01'");

    // Both leading dashes become underscores, as does the blank, but the dash after the slash
    // stays. The last character is two bytes in UTF-8, and each of them becomes an underscore.
    EXPECT_EQ(OpenSSLContext::escape_tls_remote_subject("--a b/-x\xc3\xa9"), "__a_b/-x__");
    // The text starts with a slash, so the dashes after "CN=" are not leading ones and stay.
    EXPECT_EQ(OpenSSLContext::escape_tls_remote_subject("/CN=--dash"), "/CN=--dash");
    EXPECT_EQ(OpenSSLContext::escape_tls_remote_subject("-"), "_");
}

// With the CA list emptied, the chain alone could not be accepted, so success here must come from
// the fingerprint.
TEST(VerifyClient, PeerFingerprintAcceptsASelfSignedLeafWithoutCA)
{
    const Outcome o = run("selfsigned", [](Config& c) {
        c.ca = CertCRLList();
        // Assigning replaces all default flags. Status logging is turned on because the test also
        // looks for the OK line.
        c.flags = SSLConst::LOG_VERIFY_STATUS | SSLConst::VERIFY_PEER_FINGERPRINT;
        c.peer_fingerprints = TLSDirectives::parse_peer_fingerprints(SELFSIGNED_FP);
    });
    EXPECT_EQ(o.client_error, "");
    // The self-signed failure that the fingerprint overrides is not reported.
    for (const auto& line : o.verify_lines)
        EXPECT_FALSE(line.starts_with("VERIFY FAIL")) << line;
    EXPECT_NE(std::find(o.verify_lines.begin(), o.verify_lines.end(),
                        "VERIFY OK: depth=0, /CN=selfsigned, signature: RSA-SHA256"),
              o.verify_lines.end())
        << ::testing::PrintToString(o.verify_lines);
}

// The default CA verifies this server, but the expected fingerprint belongs to another
// certificate. A good chain must not make up for that.
TEST(VerifyClient, PeerFingerprintMismatchRejectsAVerifiedChain)
{
    const Outcome o = run("server", [](Config& c) {
        c.flags = SSLConst::VERIFY_PEER_FINGERPRINT;
        c.peer_fingerprints = TLSDirectives::parse_peer_fingerprints(SELFSIGNED_FP);
    });
    EXPECT_EQ(fail_lines(o), std::vector<std::string>{"VERIFY FAIL -- bad peer-fingerprint in leaf certificate"});
    // The chain is complete, so this library text is simply how a fingerprint mismatch appears in
    // the handshake error.
    EXPECT_NE(o.client_error.find("[unable to verify the first certificate at depth 0]"), std::string::npos)
        << o.client_error;
}

TEST(VerifyClient, StatusLinesAndExpiredLeaf)
{
    const Outcome ok = run("server", [](Config& c) { c.flags = SSLConst::LOG_VERIFY_STATUS; });
    // The library verifies from the root down to the leaf, so depth 1 is logged before depth 0.
    EXPECT_EQ(ok.verify_lines,
              (std::vector<std::string>{
                  "VERIFY OK: depth=1, /C=US/O=Corvane Test/CN=Test Root CA, signature: RSA-SHA256",
                  "VERIFY OK: depth=0, /C=US/O=Corvane Test/CN=vpn01, signature: RSA-SHA256"}));
    EXPECT_EQ(ok.client_warnings, 0u);

    const Outcome expired = run("expired", [](Config& c) { c.flags = SSLConst::LOG_VERIFY_STATUS; });
    ASSERT_FALSE(expired.verify_lines.empty());
    // Only the last line is compared, as lines for other certificates may come before it.
    EXPECT_EQ(expired.verify_lines.back(),
              "VERIFY FAIL: depth=0, /CN=expired, signature: RSA-SHA256 [certificate has expired]");
    EXPECT_NE(expired.client_error.find("[certificate has expired at depth 0]"), std::string::npos)
        << expired.client_error;
}

// A weak signature does not end the handshake; it sets a warning bit on the client session. The
// comparison is exact, so another warning would fail the test.
TEST(VerifyClient, Sha1RootRaisesTheWeakSignatureWarning)
{
    const Outcome o = run("sha1-leaf", [](Config& c) {
        // Empties the list first, so that the SHA-1 root loaded next is the only trusted one.
        c.ca = CertCRLList();
        c.load_ca(test::read_data("pki/ca-sha1.crt"), true);
    });
    EXPECT_EQ(o.client_error, "");
    EXPECT_EQ(o.client_warnings, SSLAPI::TLS_WARN_SIG_SHA1);
}

// Rejects every common name, or throws, as told.
struct RejectAll : CommonNameReject {
    bool reject(const std::string& cn) override
    {
        // Stored before the throw, so the test can read the name in both modes.
        seen = cn;
        if (fail)
            throw std::runtime_error("handler broke");
        return true;
    }
    std::string seen;
    bool fail = false;
};

// Runs the same expired client certificate twice: with the deferred flag the failure goes into the
// record and both sides finish, without it the server's handshake fails.
TEST(VerifyServer, ExpiredClientCertIsRecordedWhenVerificationIsDeferred)
{
    const Outcome deferred = run(
        "server", {}, [](Config& c) { c.flags = SSLConst::DEFERRED_CERT_VERIFY; }, "expired");
    EXPECT_EQ(deferred.server_error, "");
    EXPECT_EQ(deferred.client_error, "");
    // Both pointers are tested before the lines below go through them.
    ASSERT_TRUE(deferred.authcert && deferred.authcert->failure);
    EXPECT_EQ(deferred.authcert->failure->type(), AuthCert::Failure::EXPIRED);
    // Reported twice by the library at depth 0, recorded once.
    EXPECT_EQ(deferred.authcert->failure->reasons(), std::vector<std::string>{"certificate has expired"});
    // The certificate's details are filled in even though its verification failed.
    EXPECT_TRUE(deferred.authcert->defined);
    EXPECT_EQ(deferred.authcert->cn, "expired");

    const Outcome strict = run("server", {}, {}, "expired");
    EXPECT_NE(strict.server_error.find("[certificate has expired at depth 0]"), std::string::npos)
        << strict.server_error;
}

// Covers a certificate that passes, with its digest, serial and tracked attributes, and then one
// usage mismatch under deferred and under strict verification.
TEST(VerifyServer, LeafChecksRecordTheirReasonAndTrackedAttributes)
{
    // Key usage of the client certificate is 0x80 alone.
    const Outcome pass = run("server", {}, [](Config& c) {
        c.ku = {0x80};
        // The second member says whether the attribute is tracked along the whole chain or for the
        // leaf only. SHA1 therefore gives two entries, and L gives none because neither subject
        // has it.
        c.x509_track_config = {{X509Track::CN, false}, {X509Track::SHA1, true}, {X509Track::SERIAL, false},
                               {X509Track::SERIAL_HEX, false}, {X509Track::EMAIL, false}, {X509Track::L, true}};
    });
    EXPECT_EQ(pass.server_error, "");
    ASSERT_TRUE(pass.authcert);
    EXPECT_FALSE(pass.authcert->failure);
    // The digest is the issuer's, the serial the leaf's.
    const std::array<std::uint8_t, 20> ca_sha1 = {0x8C, 0xDC, 0xC8, 0x24, 0x69, 0xDF, 0x14, 0x43, 0x8F, 0x00,
                                                  0xCC, 0x0E, 0x34, 0x27, 0x46, 0xE6, 0xE3, 0xE3, 0x48, 0x8C};
    EXPECT_EQ(pass.authcert->digest, ca_sha1);
    std::array<std::uint8_t, 20> serial{};
    // The serial is stored big-endian at the end of the 20 bytes, with zeros in front. 0x1290787E
    // is 311457918, the decimal value expected among the tracked attributes below.
    serial[16] = 0x12, serial[17] = 0x90, serial[18] = 0x78, serial[19] = 0x7E;
    EXPECT_EQ(pass.authcert->serial, serial);
    ASSERT_TRUE(pass.authcert->x509_track);
    std::vector<std::string> tracked;
    for (const auto& kv : *pass.authcert->x509_track)
        tracked.push_back(std::to_string(kv.type) + "@" + std::to_string(kv.depth) + "=" + kv.value);
    ASSERT_EQ(tracked.size(), 6u);
    // The CA at depth 1 is handled first, then the leaf in the order of the configuration. Its
    // bytes are those of the issuer digest above.
    EXPECT_EQ(tracked[0], "2@1=8C:DC:C8:24:69:DF:14:43:8F:00:CC:0E:34:27:46:E6:E3:E3:48:8C");
    EXPECT_EQ(tracked[1], "3@0=client1");
    EXPECT_TRUE(tracked[2].starts_with("2@0=")) << tracked[2];
    EXPECT_EQ(tracked[3], "0@0=311457918");
    EXPECT_EQ(tracked[4], "1@0=12:90:78:7e");
    EXPECT_EQ(tracked[5], "9@0=client1@example.com");

    const Outcome deferred = run("server", {}, [](Config& c) {
        // The certificate has 0x80 only, and 0x80 & 0xa0 is 0x80, not a0, so the check fails.
        c.ku = {0xa0};
        c.flags = SSLConst::DEFERRED_CERT_VERIFY;
    });
    EXPECT_EQ(deferred.server_error, "");
    // Deferring does not silence the check: the reason is logged here and also stored in the
    // record.
    EXPECT_EQ(fail_lines(deferred), std::vector<std::string>{"VERIFY FAIL -- bad X509 key usage in leaf certificate"});
    ASSERT_TRUE(deferred.authcert && deferred.authcert->failure);
    EXPECT_EQ(deferred.authcert->failure->type(), AuthCert::Failure::BAD_LEAF);
    EXPECT_EQ(deferred.authcert->failure->reasons(),
              std::vector<std::string>{"bad X509 key usage in leaf certificate"});

    const Outcome strict = run("server", {}, [](Config& c) { c.ku = {0xa0}; });
    EXPECT_NE(strict.server_error.find("[unsuitable certificate purpose at depth 0]"), std::string::npos)
        << strict.server_error;
}

// Runs twice, with a handler that returns true and with one that throws. Both must end the
// server's handshake, as deferral does not cover this decision.
TEST(VerifyServer, CommonNameRejectHandlerRejectsEvenWhenVerificationIsDeferred)
{
    RejectAll handler;
    for (const bool fail : {false, true}) {
        SCOPED_TRACE(fail);
        handler.fail = fail;
        const Outcome o = run("server", {}, [&](Config& c) {
            c.cn_reject_handler = &handler;
            c.flags = SSLConst::DEFERRED_CERT_VERIFY;
        });
        EXPECT_EQ(handler.seen, "client1");
        EXPECT_EQ(fail_lines(o), std::vector<std::string>{
                                     fail ? "VERIFY FAIL -- early rejection of leaf cert Common Name due to handler "
                                            "exception: handler broke"
                                          : "VERIFY FAIL -- early rejection of leaf cert Common Name"});
        // The deferred flag is set, yet the error is there, unlike with the expired certificate or
        // the wrong key usage.
        EXPECT_NE(o.server_error.find("[certificate rejected at depth 0]"), std::string::npos) << o.server_error;
    }
}

// An empty factory pointer is the answer for a name that no server is configured for.
struct NoServers : SNI::HandlerBase {
    RCPtr<SSLFactoryAPI> sni_hello(const std::string&, std::unique_ptr<SNI::Metadata>&,
                                   RCPtr<SSLConfigAPI>) override
    {
        return {};
    }
};

// The client sends a name that the handler does not know. With deferral the handshake completes
// and the failure is left in the record.
TEST(VerifyServer, UnknownSniNameIsRecordedWhenVerificationIsDeferred)
{
    NoServers handler;
    const Outcome o = run(
        "server", [](Config& c) { c.sni_name = "unknown.example"; },
        [&](Config& c) {
            c.sni_handler = &handler;
            c.flags = SSLConst::DEFERRED_CERT_VERIFY;
        });
    EXPECT_EQ(o.server_error, "");
    ASSERT_TRUE(o.authcert && o.authcert->failure);
    // The requested name is stored although no server was found for it.
    EXPECT_EQ(o.authcert->sni, "unknown.example");
    EXPECT_EQ(o.authcert->failure->type(), AuthCert::Failure::SNI);
    EXPECT_EQ(o.authcert->failure->reasons(), std::vector<std::string>{"SNI name not found"});
}

// Calls add out of depth order and with repeats, giving the depth, the type and the reason each
// time.
TEST(AuthCertFailure, AddKeepsTheHighestTypeAndEachReasonOnce)
{
    AuthCert::Failure f;
    f.add(2, AuthCert::Failure::VERIFY, "a");
    f.add(2, AuthCert::Failure::EXPIRED, "b");
    f.add(2, AuthCert::Failure::EXPIRED, "a");
    f.add(2, AuthCert::Failure::EXPIRED, "");
    f.add(0, AuthCert::Failure::BAD_LEAF, "");
    f.add(0, AuthCert::Failure::BAD_LEAF, "c");
    // VERIFY was added first and stays, because the types added later rank lower.
    EXPECT_EQ(f.type(), AuthCert::Failure::VERIFY);
    // The result has one string per depth, starting at 0. Depth 1 got nothing and stays as an
    // empty string, so the index still equals the depth. At depth 2 the second "a" and the empty
    // reason add nothing, and the rest is sorted and joined as "a, b".
    EXPECT_EQ(f.reasons(), (std::vector<std::string>{"c", "", "a, b"}));
}

}  // namespace
}  // namespace corvane
