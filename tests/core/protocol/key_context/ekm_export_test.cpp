// Keys from TLS keying-material export: a key context whose TLS session ran against `openssl
// s_server -keymatexport` exports, through its own export path, exactly the 256 bytes the server prints
// for the data-channel label and for the dynamic tls-crypt label.

#include <gtest/gtest.h>

#include <string>

#include "tests/core/protocol/key_context/key_context_fixture.hpp"
#include "tests/support/s_server.hpp"
#include "tests/support/tls_link.hpp"
#include "tests/support/tls_test_util.hpp"

namespace corvane {
namespace {

// Hands the key context the TLS session the test already connected.
class OneSessionFactory : public SSLFactoryAPI {
public:
    explicit OneSessionFactory(SSLAPI::Ptr ssl) : ssl_(std::move(ssl)) {}
    SSLAPI::Ptr ssl() override { return ssl_; }
    OSSL_LIB_CTX* lib_ctx() override { return nullptr; }
    SSLAPI::Ptr ssl(const std::string*, const std::string*) override { return ssl_; }
    const std::uint32_t& mode() const override { return mode_; }

private:
    SSLAPI::Ptr ssl_;
    std::uint32_t mode_ = 0;
};

std::string upper_hex(const BufferAllocated& b)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < b.size(); ++i) {
        out += digits[b[i] >> 4];
        out += digits[b[i] & 15];
    }
    return out;
}

TEST(KeyContextExport, MatchesWhatSServerExports)
{
    InitProcess::Init init;
    const auto ctx = test::tls_context(test::tls_client_config());  // outlives its sessions
    for (const std::string label : {"EXPORTER-Corvane-datakeys", "EXPORTER-Corvane-dynamic-tls-crypt"}) {
        SCOPED_TRACE(label);
        test::SServer server({"-keymatexport", label, "-keymatexportlen", "256"});
        const std::string host = "vpn01";
        test::TlsLink link(server.port(), ctx->ssl(&host, nullptr));
        link.pending = "ready\n";
        ASSERT_TRUE(link.run(server, [&] { return test::keying_material_lines(server.output()).size() == 1; }));

        test::ProtoEnd end(false, SSLFactoryAPI::Ptr(new OneSessionFactory(link.ssl)));
        end.proto.reset();
        CorvaneStaticKey key;
        end.key().export_key_material(key, label);
        ASSERT_EQ(key.key().size(), 256u);
        EXPECT_TRUE(key.key().flags() & BufAllocFlags::ZERO_ON_FREE);
        EXPECT_EQ(upper_hex(key.key()), test::keying_material_lines(server.output())[0]);
    }
}

// A session that cannot export (not yet connected) fails with the export error.
TEST(KeyContextExport, FailureIsAnExpansionError)
{
    InitProcess::Init init;
    const auto ctx = test::tls_context(test::tls_client_config());
    const std::string host = "vpn01";
    test::ProtoEnd end(false, SSLFactoryAPI::Ptr(new OneSessionFactory(ctx->ssl(&host, nullptr))));
    end.proto.reset();
    CorvaneStaticKey key;
    try {
        end.key().export_key_material(key, "EXPORTER-Corvane-datakeys");
        ADD_FAILURE() << "no exception";
    } catch (const ErrorCode& e) {
        EXPECT_EQ(e.code(), Error::KEV_EXPANSION_ERROR);
        EXPECT_TRUE(e.fatal());
        EXPECT_STREQ(e.what(), "TLS Keying material export error");
    }
}

}  // namespace
}  // namespace corvane
