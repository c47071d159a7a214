// The TLS session against `openssl s_server` as the peer: the server is started by the test on a
// loopback port it picks itself, a socket pump carries the ciphertext between the session's memory
// queues and the TCP connection, and what the server prints (received text, exported keying material,
// session reuse) is compared with what the session reports.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/s_server.hpp"
#include "tests/support/tls_link.hpp"
#include "tests/support/tls_test_util.hpp"

namespace corvane {
namespace {

using test::keying_material_lines;
using test::SServer;
using test::TlsLink;

const std::string LABEL = "EXPERIMENTAL-corvane-test";

std::string exported_hex(SSLAPI& ssl)
{
    unsigned char km[256];
    if (!ssl.export_keying_material(LABEL, km, sizeof km))
        return "export failed";
    std::string hex;
    char two[3];
    for (unsigned char c : km) {
        std::snprintf(two, sizeof two, "%02X", c);
        hex += two;
    }
    return hex;
}

TEST(OpenSSLPeer, HandshakeKeyExportAndResumptionAgainstSServer)
{
    InitProcess::Init init;
    for (const auto version : {TLSVersion::V1_2, TLSVersion::V1_3}) {
        SCOPED_TRACE(version);
        SServer server({"-keymatexport", LABEL, "-keymatexportlen", "256"});
        auto cc = test::tls_client_config();
        cc->set_client_session_tickets(true);
        cc->set_tls_version_max(version);
        auto ctx = test::tls_context(cc);
        const std::string host = "vpn01", key = "vpn01:" + std::to_string(server.port());
        const char* tls = version == TLSVersion::V1_2 ? "TLSv1.2" : "TLSv1.3";

        std::string first_details;
        {
            TlsLink link(server.port(), ctx->ssl(&host, &key));
            link.pending = "hello from the core\n";
            ASSERT_TRUE(link.run(server, [&] {
                return server.output().find("hello from the core") != std::string::npos &&
                       keying_material_lines(server.output()).size() == 1;
            }));
            server.type("hello from s_server\n");
            ASSERT_TRUE(link.run(server, [&] { return link.received == "hello from s_server\n"; }));
            EXPECT_EQ(exported_hex(*link.ssl), keying_material_lines(server.output())[0]);
            first_details = link.ssl->ssl_handshake_details();
            EXPECT_TRUE(link.ssl->did_full_handshake());
        }
        EXPECT_NE(first_details.find(tls), std::string::npos) << first_details;
        EXPECT_TRUE(first_details.starts_with("peer certificate: CN=vpn01, 2048 bit RSA")) << first_details;
        EXPECT_EQ(first_details.find("[REUSED]"), std::string::npos);
        ASSERT_EQ(ctx->session_cache()->map().size(), 1u);

        TlsLink again(server.port(), ctx->ssl(&host, &key));
        again.pending = "once more\n";
        ASSERT_TRUE(again.run(server, [&] {
            return server.output().find("once more") != std::string::npos &&
                   keying_material_lines(server.output()).size() == 2;
        }));
        const std::string details = again.ssl->ssl_handshake_details();
        EXPECT_TRUE(details.ends_with(" [REUSED]")) << details;
        EXPECT_FALSE(again.ssl->did_full_handshake());
        EXPECT_NE(server.output().find("Reused session-id"), std::string::npos) << server.output();
        EXPECT_EQ(exported_hex(*again.ssl), keying_material_lines(server.output())[1]);
    }
}

}  // namespace
}  // namespace corvane
