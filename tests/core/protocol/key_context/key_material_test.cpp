// The pieces of a key's data channel that stand alone: the data limit's report sequence, the key
// block's slices and text form, and the MSS clamp value computed from the bound and the overheads.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/corvane/protocol/key_data_limit.hpp"
#include "tests/core/protocol/key_context/key_context_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace corvane {
namespace {

using test::KeyContext;
using KDL = KeyDataLimit;

struct LimitStep {
    KDL::Mode mode;
    std::uint32_t bytes;
    KDL::State report;
};

// Each state is reported once per direction; the encrypt side's Red waits for decrypted traffic and
// then comes as (Decrypt, Red).
TEST(KeyDataLimit, ReportSequences)
{
    const std::vector<std::vector<LimitStep>> cases = {
        // Both directions in turn.
        {{KDL::Encrypt, 10, KDL::Green},
         {KDL::Encrypt, 10, KDL::None},
         {KDL::Decrypt, 10, KDL::Green},
         {KDL::Decrypt, 100, KDL::Red},
         {KDL::Decrypt, 100, KDL::None},
         {KDL::Encrypt, 100, KDL::Red}},
        // The encrypt limit before any decrypted byte: held back, then reported by the first decrypt.
        {{KDL::Encrypt, 10, KDL::Green},
         {KDL::Encrypt, 100, KDL::None},
         {KDL::Encrypt, 100, KDL::None},
         {KDL::Decrypt, 1, KDL::Red},
         {KDL::Decrypt, 200, KDL::Red},
         {KDL::Decrypt, 1, KDL::None}},
        // Empty payloads move nothing.
        {{KDL::Decrypt, 0, KDL::None}, {KDL::Decrypt, 1, KDL::Green}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        KDL limit(100);
        for (std::size_t j = 0; j < cases[i].size(); ++j) {
            const LimitStep& s = cases[i][j];
            EXPECT_EQ(limit.add(s.mode, s.bytes), s.report) << "case " << i << " step " << j;
        }
    }
    EXPECT_STREQ(KDL::mode_str(7), "Mode_???");
    EXPECT_STREQ(KDL::state_str(-1), "State_???");
}

TEST(CorvaneStaticKey, SlicesByDirectionAndRendering)
{
    CorvaneStaticKey key;
    EXPECT_THROW(key.render(), CorvaneStaticKey::static_key_bad_size);
    EXPECT_THROW(key.slice(CorvaneStaticKey::CIPHER_ENCRYPT, CorvaneStaticKey::NORMAL),
                 CorvaneStaticKey::static_key_bad_size);

    BufferAllocated bytes(CorvaneStaticKey::KEY_SIZE, BufAllocFlags::START_FULL);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(i);
    key.set(std::move(bytes));
    // What the client encrypts with, the server decrypts with, and the other way round.
    const std::vector<std::pair<CorvaneStaticKey::Use, int>> normal = {
        {CorvaneStaticKey::CIPHER_ENCRYPT, 0},
        {CorvaneStaticKey::HMAC_ENCRYPT, 1},
        {CorvaneStaticKey::CIPHER_DECRYPT, 2},
        {CorvaneStaticKey::HMAC_DECRYPT, 3},
    };
    for (const auto& [use, slice] : normal) {
        EXPECT_EQ(key.slice(use, CorvaneStaticKey::NORMAL)[0], slice * 64);
        EXPECT_EQ(key.slice(use, CorvaneStaticKey::INVERSE)[0], ((slice + 2) % 4) * 64);
        EXPECT_EQ(key.slice(use, CorvaneStaticKey::NORMAL).size(), 64u);
    }

    // The text form parses back to the same key.
    const std::string text = key.render();
    EXPECT_EQ(text.substr(0, text.find('\n')), CorvaneStaticKey::BEGIN_LINE);
    EXPECT_NE(text.find("\n000102030405060708090a0b0c0d0e0f\n"), std::string::npos);
    CorvaneStaticKey parsed;
    parsed.parse(text);
    EXPECT_EQ(test::string_of(parsed.key()), test::string_of(key.key()));
}

struct MssCase {
    const char* name;
    const char* cipher;
    std::uint32_t bound;
    bool fixed;
    bool mtu;
    bool is_default;
    std::uint32_t tun_mtu;
    bool op32;
    Protocol::Type proto;
    CompressContext::Type comp;
    std::uint32_t value;
    const char* log;  // a line the computation writes
};

// The data-channel overhead here is the configuration fixture's: 20 bytes for AEAD, 40 for CBC.
TEST(KeyContext, MssfixValues)
{
    const MssCase cases[] = {
        {"fixed", "AES-256-GCM", 1492, true, false, false, 1500, false, Protocol::UDPv4, CompressContext::NONE, 1452,
         "fixed mssfix=1452\n"},
        {"tun_mtu_9000", "AES-256-GCM", 1492, false, true, true, 9000, false, Protocol::UDPv4, CompressContext::NONE,
         0, "mssfix disabled since tun-mtu is non-default (9000)\n"},
        // 20 + 4 (P_DATA_V2) + 0 + 4 = 28, payload overhead 40.
        {"gcm_v2_udp", "AES-256-GCM", 1450, false, false, true, 1500, true, Protocol::UDPv4, CompressContext::NONE,
         1382, "mssfix=1382 (upper bound=1450, overhead=28, payload_overhead=40, target=1422)\n"},
        {"tun_mtu_unknown", "AES-256-GCM", 1450, false, false, true, 0, true, Protocol::UDPv4, CompressContext::NONE,
         1382, nullptr},
        // 40 + 1 + 20 + 8 = 69: target 1423, and 1424 is a multiple of 16; payload 40 + 4.
        {"cbc_udp_mtu", "AES-256-CBC", 1492, false, true, true, 1500, false, Protocol::UDPv4, CompressContext::NONE,
         1379, "mssfix=1379 (upper bound=1492, overhead=69, payload_overhead=44, target=1423)\n"},
        // 40 + 1: target 1451 becomes 1455 (1456 = 91 blocks is the last boundary within 1451 + 16).
        {"cbc_round", "AES-256-CBC", 1492, false, false, true, 1500, false, Protocol::UDPv4, CompressContext::NONE,
         1411, nullptr},
        // 20 + 1 + 2 + 4 + 40 + 20 = 87; the LZO byte.
        {"gcm_tcp6_lzo", "AES-256-GCM", 1492, false, true, true, 1500, false, Protocol::TCPv6, CompressContext::LZO,
         1364, nullptr},
        {"too_small", "AES-256-GCM", 50, false, false, true, 1500, false, Protocol::UDPv4, CompressContext::NONE, 0,
         "mssfix disabled since computed value is outside type bounds (7)\n"},
    };
    ProtoConfig::Logging::log_.set_level(2);
    for (const MssCase& c : cases) {
        ProtoConfig::Ptr config = test::new_config();
        config->dc_settings.choose_cipher(CryptoAlgs::lookup(c.cipher));
        config->mssfix = c.bound;
        config->mssfix_fixed = c.fixed;
        config->mssfix_mtu = c.mtu;
        config->mssfix_default = c.is_default;
        config->tun_mtu = c.tun_mtu;
        config->peer_id_set = c.op32;
        config->protocol = Protocol(c.proto);
        config->compression = CompressContext(c.comp, false);
        config->mss_clamp = 7;
        test::LogCapture log;
        KeyContext::calculate_mssfix(*config);
        EXPECT_EQ(config->mss_clamp, c.value) << c.name;
        if (c.log) {
            EXPECT_NE(log.text().find(c.log), std::string::npos) << c.name << ": " << log.text();
        }
    }
    ProtoConfig::Logging::log_.set_level(1);
}

}  // namespace
}  // namespace corvane
