/*
 * Runs the certificate-check handshake of AccHandshaker against an in-memory TLS server, once for
 * TLS 1.2 and once for TLS 1.3, and checks what the handshaker does without a usable
 * configuration. run_check ferries records between the two sides: drive hands the handshaker one
 * input and gathers its output, the server takes that as ciphertext, and its replies go back
 * through drive. Errors of both sides end up as text in CheckRun, so the tests judge them after
 * the exchange has stopped.
 */
#include "core/corvane/client/acc_handshaker.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/corvane/openssl/ssl/auth_cert.hpp"
#include "tests/support/data_files.hpp"
#include "tests/support/expect_what.hpp"
#include "tests/support/tls_test_util.hpp"

namespace corvane {
namespace {

// Feeds one input and collects what the handshaker returns, as the session's check does.
std::vector<std::string> drive(AccHandshaker& h, std::optional<std::string> input)
{
    std::vector<std::string> out;
    while (std::optional<std::string> records = h.process_msg(input)) {
        out.push_back(std::move(*records));
        // The input is offered once; later passes give nullopt and only draw pending output, so
        // the same bytes are not fed twice.
        input.reset();
    }
    return out;
}

// A server that requires a client certificate, fed through memory; the records of each side pass as
// strings, the way "cck1" messages carry them. Returns the client's exception text, if any.
struct CheckRun {
    test::TlsSide server;
    std::string client_error;
};

void run_check(AccHandshaker& h, CheckRun& run, const OpenSSLContext::Config::Ptr& config)
{
    run.server.ssl->start_handshake();
    std::vector<std::string> to_server;
    try {
        h.reset(config);
        // Nothing has arrived yet, so a call without input makes the client produce its opening
        // records; the loop needs them to start.
        to_server = drive(h, std::nullopt);
        // Stops when a round leaves the client nothing to send; the bound of 20 keeps an exchange
        // that never settles from hanging the test.
        for (int round = 0; round < 20 && !to_server.empty(); ++round) {
            for (const std::string& r : to_server)
                run.server.ssl->write_ciphertext_unbuffered(reinterpret_cast<const unsigned char*>(r.data()),
                                                            r.size());
            to_server.clear();
            // Reading drives the server's handshake, and any cleartext is dropped. A server
            // failure is caught here, not by the outer handler, so that the loop below can still
            // deliver its alert to the client.
            try {
                unsigned char buf[64];
                while (run.server.ssl->read_cleartext(buf, sizeof buf) > 0) {
                }
            } catch (const std::exception& e) {
                run.server.error = e.what();
            }
            while (run.server.ssl->read_ciphertext_ready()) {
                const BufferPtr b = run.server.ssl->read_ciphertext();
                for (std::string& r : drive(h, std::string(reinterpret_cast<const char*>(b->c_data()), b->size())))
                    to_server.push_back(std::move(r));
            }
        }
    } catch (const std::exception& e) {
        run.client_error = e.what();
    }
}

class AccHandshakerTest : public ::testing::TestWithParam<TLSVersion::Type> {
protected:
    InitProcess::Init init;

    OpenSSLContext::Ptr server_context()
    {
        OpenSSLContext::Config::Ptr c = test::tls_server_config();
        // Equal minimum and maximum leave one version to negotiate, so each instance tests the
        // version it is named for.
        c->set_tls_version_min(GetParam());
        c->set_tls_version_max(GetParam());
        return test::tls_context(c);
    }
};

TEST_P(AccHandshakerTest, ClientCertificateReachesAServerThatRequiresOne)
{
    const OpenSSLContext::Ptr ctx = server_context();
    CheckRun run{test::TlsSide(ctx->ssl()), {}};
    AccHandshaker h;
    run_check(h, run, test::cert_check_config(true));

    EXPECT_EQ(run.client_error, "");
    EXPECT_EQ(run.server.error, "");
    const AuthCert::Ptr& peer = run.server.ssl->auth_cert();
    ASSERT_TRUE(peer);
    EXPECT_TRUE(peer->defined);
    EXPECT_FALSE(peer->is_fail());
    EXPECT_EQ(peer->cn, "client1");
    ASSERT_TRUE(h.ssl());
    // Rules out a resumed session, in which the certificate would not have been sent again.
    EXPECT_TRUE(h.ssl()->did_full_handshake());
}

TEST_P(AccHandshakerTest, WithoutACertificateTheHandshakeFails)
{
    const OpenSSLContext::Ptr ctx = server_context();
    CheckRun run{test::TlsSide(ctx->ssl()), {}};
    AccHandshaker h;
    run_check(h, run, test::cert_check_config(false));
    EXPECT_NE(run.server.error, "");
    // TLS 1.2 fails at the server before the client finishes; TLS 1.3 tells the client by an alert.
    if (GetParam() == TLSVersion::V1_3) {
        EXPECT_NE(run.client_error, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, AccHandshakerTest, ::testing::Values(TLSVersion::V1_2, TLSVersion::V1_3),
                         [](const auto& info) { return info.param == TLSVersion::V1_2 ? "Tls12" : "Tls13"; });

TEST(AccHandshaker, NotConfiguredUntilReset)
{
    AccHandshaker h;
    EXPECT_FALSE(h.ssl());
    // The text input and the empty one must fail alike.
    test::expect_what<std::runtime_error>([&] { h.process_msg(std::string("x")); },
                                          "AccHandshaker::process_msg: not configured");
    test::expect_what<std::runtime_error>([&] { h.process_msg(std::nullopt); },
                                          "AccHandshaker::process_msg: not configured");
}

TEST(AccHandshaker, AFailedResetLeavesNoCheck)
{
    InitProcess::Init init;
    AccHandshaker h;
    h.reset(test::cert_check_config(true));
    // Proves that a session exists before the failing reset; otherwise the null check after it
    // would hold trivially.
    ASSERT_TRUE(h.ssl());
    // A client configuration with a certificate and no key cannot make a factory.
    OpenSSLContext::Config::Ptr broken = test::cert_check_config(false);
    broken->set_local_cert_enabled(true);
    broken->load_cert(test::read_data("pki/client.crt"));
    EXPECT_ANY_THROW(h.reset(broken));
    EXPECT_FALSE(h.ssl());
    EXPECT_THROW(h.process_msg(std::nullopt), std::runtime_error);
}

}  // namespace
}  // namespace corvane
