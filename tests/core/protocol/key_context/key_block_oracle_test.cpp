// An independent check of the data channel's keys: with every random draw of both ends recorded, a
// python3 TLS-PRF recomputes the key block from the drawn key sources and the session ids seen on the
// wire, and python3-cryptography opens the data packets captured on the link with the slices of each
// direction (header as additional data).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/corvane/openssl/crypto/openssl_random.hpp"
#include "tests/core/protocol/key_context/proto_session_fixture.hpp"
#include "tests/platform/support/run_command.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane {
namespace {

using test::hex_of;
using test::ProtoSession;

// A strong random source that keeps every draw.
class RecordingRandom : public StrongRandomAPI {
public:
    std::string name() const override { return "RecordingRandom"; }
    void rand_bytes(unsigned char* buf, std::size_t size) override
    {
        real_.rand_bytes(buf, size);
        draws.emplace_back(reinterpret_cast<const char*>(buf), size);
    }
    bool rand_bytes_noexcept(unsigned char* buf, std::size_t size) override
    {
        rand_bytes(buf, size);
        return true;
    }

    std::vector<std::string> draws;

private:
    OpenSSLRandom real_;
};

struct OracleCase {
    const char* name;
    const char* cipher;
    bool op32;
};

class KeyBlockOracle : public testing::TestWithParam<OracleCase> {};

TEST_P(KeyBlockOracle, PythonDerivesTheKeysAndOpensThePackets)
{
    test::SessionSetup setup;
    setup.cipher = GetParam().cipher;
    setup.op32 = GetParam().op32;
    ProtoSession s(setup);
    RCPtr<RecordingRandom> client_rng(new RecordingRandom());
    RCPtr<RecordingRandom> server_rng(new RecordingRandom());
    s.client.end.config->strong_rng = client_rng;
    s.server.end.config->strong_rng = server_rng;

    // The session ids as the first packet of each side carries them (plain control channel: op, id).
    s.start();
    const std::vector<std::string> client_first = s.client.end.cb.take_sent();
    ASSERT_FALSE(client_first.empty());
    const std::string client_id = client_first[0].substr(1, 8);
    for (const std::string& p : client_first)
        ProtoSession::receive(s.server, p);
    ASSERT_FALSE(s.server.end.cb.sent.empty());
    const std::string server_id = s.server.end.cb.sent[0].substr(1, 8);
    ASSERT_TRUE(s.run_until([&] { return s.both_active(); }));

    const std::string up = test::payload_of(300, 'u');
    const std::string down = test::payload_of(77, 'd');
    const std::string up_wire = ProtoSession::send_data(s.client, up);
    const std::string down_wire = ProtoSession::send_data(s.server, down);

    // Draws: the session id (8), then the key source: client 48 + 32 + 32, server 32 + 32.
    const auto& cd = client_rng->draws;
    const auto& sd = server_rng->draws;
    ASSERT_GE(cd.size(), 4u);
    ASSERT_GE(sd.size(), 3u);
    ASSERT_EQ(cd[0], client_id);
    ASSERT_EQ(sd[0], server_id);
    ASSERT_EQ(cd[1].size(), 48u);
    const auto prf = platform::test::runCommand(
        {"python3", CRVN_SOURCE_DIR "/tests/core/protocol/key_context/tls_prf_oracle.py", hex_of(cd[1]), hex_of(cd[2]),
         hex_of(sd[1]), hex_of(cd[3]), hex_of(sd[2]), hex_of(client_id), hex_of(server_id)});
    ASSERT_EQ(prf.status, 0) << prf.out;
    const std::string block = prf.out.substr(prf.out.find('\n') + 1, 512);
    ASSERT_EQ(block.size(), 512u);
    // 64-byte slices in hex: the client encrypts with 0 (cipher) and 1 (HMAC slot), the server with 2 and 3.
    const auto slice = [&](int n) { return block.substr(n * 128, 128); };

    const std::size_t header = GetParam().op32 ? 4 : 1;
    const auto packet_id = [&](const std::string& wire) {
        std::uint32_t id = 0;
        for (std::size_t i = header; i < header + 4; ++i)
            id = (id << 8) | static_cast<unsigned char>(wire[i]);
        return std::to_string(id);
    };
    const auto line = [&](const char* name, const std::string& wire, const std::string& payload, int ckey, int hkey) {
        std::string l = std::string(name) + " aead cipher=" + GetParam().cipher + " ckey=" + slice(ckey) +
                        " hkey=" + slice(hkey) + " id=" + packet_id(wire) + " payload=" + hex_of(payload) +
                        " ours=" + hex_of(wire.substr(header));
        if (GetParam().op32)
            l += " header=" + hex_of(wire.substr(0, 4));
        return l + "\n";
    };
    test::TempDir dir;
    const std::string cases =
        dir.write("cases", line("up", up_wire, up, 0, 1) + line("down", down_wire, down, 2, 3)).string();
    const auto open = platform::test::runCommand({"python3", CRVN_SOURCE_DIR "/tests/data/protocol/dc_oracle.py", cases});
    ASSERT_EQ(open.status, 0) << open.out;
    EXPECT_NE(open.out.find("opened=" + hex_of(up) + "\n"), std::string::npos) << open.out;
    EXPECT_NE(open.out.find("opened=" + hex_of(down) + "\n"), std::string::npos) << open.out;
}

INSTANTIATE_TEST_SUITE_P(Ciphers, KeyBlockOracle,
                         testing::Values(OracleCase{"gcm_v2", "AES-256-GCM", true},
                                         OracleCase{"chacha_v1", "CHACHA20-POLY1305", false}),
                         [](const testing::TestParamInfo<OracleCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
