// The AEAD data channel between a client and a server instance, for each AEAD cipher: layout, the
// header as additional data, replays, short packets, keying errors and the renegotiation advice; and
// the factory's choice of implementation.

#include <gtest/gtest.h>

#include "core/corvane/protocol/crypto_aead.hpp"
#include "core/corvane/protocol/crypto_aead_epoch.hpp"
#include "core/corvane/protocol/crypto_chm.hpp"
#include "tests/core/openssl/crypto/crypto_test_util.hpp"
#include "tests/core/protocol/data_channel_fixture.hpp"
#include "tests/support/expect_what.hpp"

namespace corvane {
namespace {

using namespace test;
namespace CA = CryptoAlgs;
// Runs paired client and server instances that make_side keys from one block, so what one encrypts
// the other can open, and checks wire bytes and result codes. Buffers are changed in place, so a
// test that needs the sealed bytes twice keeps a copy. Each instance numbers its own packets from
// 1, which makes ids predictable. The last two tests need no pair: one checks the usage threshold
// as arithmetic, the other asks the factory for contexts and looks at their concrete class. The
// set of allowed algorithms is process-wide state and must be set before instances are made.
constexpr std::time_t NOW = 1700000000;

class CryptoAEADTest : public ::testing::TestWithParam<CA::Type> {
protected:
    // Repeated before each test because the allowed set outlives a test.
    void SetUp() override { allow_all_dc_algs(); }
    CryptoDCChoice choice() const { return CryptoDCChoice(GetParam(), CA::NONE, KeyDerivation::CRVN_PRF, false); }
    Frame::Ptr frame{new Frame};
    Bytes block = key_block();
};

INSTANTIATE_TEST_SUITE_P(Ciphers, CryptoAEADTest,
                         ::testing::Values(CA::AES_128_GCM, CA::AES_192_GCM, CA::AES_256_GCM, CA::CHACHA20_POLY1305),
                         [](const auto& info) {
                             std::string name = CA::name(info.param);
                             // gtest accepts letters, digits and underscores in a parameter name,
                             // so AES-256-GCM becomes AES_256_GCM.
                             for (char& ch : name)
                                 if (ch == '-')
                                     ch = '_';
                             return name;
                         });

TEST_P(CryptoAEADTest, LayoutAndRoundTrip)
{
    Side client = make_side(choice(), true, block, frame);
    Side server = make_side(choice(), false, block, frame);
    // The HMAC bit is set although the digest is NONE: make_side reads it to call init_hmac, and
    // an AEAD cipher takes its nonce tail from that key.
    EXPECT_EQ(client.dc->defined(), 7u);
    // One pair serves both passes, so the pass with a header carries id 1 and the pass without one
    // id 2. The cast gives both list elements the same type, which the braced list needs for its
    // type to be deduced.
    for (const unsigned char* header : {v2_header(), static_cast<const unsigned char*>(nullptr)}) {
        const Bytes payload = payload_of(1000);
        BufferAllocated buf = packet(*frame, payload);
        EXPECT_FALSE(client.dc->encrypt(buf, header));
        // The payload is not padded, and the header is not counted because encrypt does not write
        // it into the buffer.
        ASSERT_EQ(buf.size(), 4u + 16 + 1000);
        EXPECT_EQ(buf[3], header ? 1 : 2);
        EXPECT_EQ(Bytes(buf.c_data(), buf.c_data() + 3), (Bytes{0, 0, 0}));
        ASSERT_EQ(server.dc->decrypt(buf, NOW, header), Error::SUCCESS);
        EXPECT_EQ(bytes_of(buf), payload);
    }
}

// A packet that fails authentication must not use up its id. The packet in v2 has id 1 and is
// refused twice with a wrong header, then has to open with the right one; had a refusal recorded
// the id, that last call would return REPLAY_ERROR.
TEST_P(CryptoAEADTest, HeaderIsAuthenticated)
{
    Side client = make_side(choice(), true, block, frame);
    Side server = make_side(choice(), false, block, frame);

    // The same payload under the same id as P_DATA_V1 and as P_DATA_V2 gets different tags.
    Side client2 = make_side(choice(), true, block, frame);
    BufferAllocated v1 = packet(*frame, payload_of(64));
    BufferAllocated v2 = packet(*frame, payload_of(64));
    client.dc->encrypt(v1, nullptr);
    client2.dc->encrypt(v2, v2_header());
    EXPECT_NE(bytes_of(v1), bytes_of(v2));

    struct Case {
        const char* name;
        const unsigned char* header;
    };
    // Differs from v2_header by a single bit, 0x03 for 0x02 in the last byte.
    const unsigned char other_peer[4] = {0x48, 0x00, 0x01, 0x03};
    for (const Case& c : {Case{"header stripped but not passed", nullptr}, Case{"peer id altered", other_peer}}) {
        SCOPED_TRACE(c.name);
        // Each case works on a copy, because decrypt empties a buffer it refuses and v2 is needed
        // intact at the end.
        BufferAllocated bad = packet(*frame, bytes_of(v2));
        EXPECT_EQ(server.dc->decrypt(bad, NOW, c.header), Error::DECRYPT_ERROR);
        EXPECT_TRUE(bad.empty());
    }
    // The window saw none of them.
    EXPECT_EQ(server.dc->decrypt(v2, NOW, v2_header()), Error::SUCCESS);
}

TEST_P(CryptoAEADTest, ReplayedPacketIsRefusedAndCounted)
{
    Side client = make_side(choice(), true, block, frame);
    Side server = make_side(choice(), false, block, frame);
    BufferAllocated buf = packet(*frame, payload_of(30));
    client.dc->encrypt(buf, v2_header());
    // Saved before decrypt, which replaces the sealed bytes with the plaintext.
    const Bytes sealed = bytes_of(buf);
    EXPECT_EQ(server.dc->decrypt(buf, NOW, v2_header()), Error::SUCCESS);
    BufferAllocated again = packet(*frame, sealed);
    EXPECT_EQ(server.dc->decrypt(again, NOW, v2_header()), Error::REPLAY_ERROR);
    EXPECT_TRUE(again.empty());
    // The caller sees REPLAY_ERROR while the statistics count the event as PKTID_REPLAY.
    EXPECT_EQ(server.stats->get_error_count(Error::PKTID_REPLAY), 1u);
}

TEST_P(CryptoAEADTest, ShortPacketsRaiseUnderflow)
{
    Side server = make_side(choice(), false, block, frame);
    // Three bytes cannot hold the 4-byte id; 19 bytes hold it but leave 15, one short of the tag.
    for (std::size_t size : {3u, 4u + 15u}) {
        SCOPED_TRACE(size);
        BufferAllocated buf = packet(*frame, payload_of(size));
        // A truncated packet leaves decrypt as an exception, not as an Error value, so callers
        // must handle both. The catch is written out because the status is checked as well as the
        // type.
        try {
            server.dc->decrypt(buf, NOW, v2_header());
            ADD_FAILURE() << "no exception";
        } catch (const BufferException& e) {
            EXPECT_EQ(e.status(), BufferException::buffer_underflow);
        }
    }
}

TEST_P(CryptoAEADTest, ShortKeysAreRefused)
{
    Side side;
    CryptoDCSelect<OpenSSLCryptoAPI> select(nullptr, frame, side.stats, StrongRandomAPI::Ptr(new CountingRandom));
    const CryptoDCInstance::Ptr dc = select.new_obj(choice())->new_obj(0);
    const std::size_t key_size = CA::size(GetParam());
    // The sending key is one byte short and the receiving key is ample, so the error must come
    // from the first argument.
    expect_what<OpenSSLCrypto::CipherContextAEAD::openssl_gcm_error>(
        [&] { dc->init_cipher(BufferAllocated(block.data(), key_size - 1), BufferAllocated(block.data(), 64)); },
        "openssl_gcm_error: insufficient key material");
    // Here the receiving key is the short one. A 12-byte nonce less the 4-byte id leaves 8 bytes
    // for the tail, and 7 are given.
    expect_what<AEAD::aead_error>(
        [&] { dc->init_hmac(BufferAllocated(block.data(), 64), BufferAllocated(block.data(), 7)); },
        "aead_error: insufficient key material for nonce tail");
}

// The cases fix the order of the arithmetic: the limit is divided by 8, rounding down, then
// multiplied by 7, and usage must exceed the result. The GCM limit gives 8589934591 * 7 =
// 60129542137, so that usage brings no advice and one more does. With a limit of 7 the threshold
// is 0 and the first unit used already brings advice.
TEST(AEADAdvice, UsageThresholdIsSevenEighthsOfTheLimit)
{
    constexpr std::uint64_t GCM = 68719476735;  // 2^36 - 1
    struct Case {
        std::uint64_t usage, limit;
        bool advised;
    };
    const Case cases[] = {
        {60129542137, GCM, false}, {60129542138, GCM, true}, {GCM, GCM, true},
        {7, 8, false},             {8, 8, true},             {0, 7, false},  // 7 * (7 / 8) = 0
        {1, 7, true},              {~0ull, 0, false},        // no limit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.usage) + " of " + std::to_string(c.limit));
        EXPECT_EQ(AEAD::usage_advises_renegotiation(c.usage, c.limit), c.advised);
    }
}

TEST(CryptoDCSelect, ChoosesTheImplementationByCipherMode)
{
    allow_all_dc_algs();
    const Frame::Ptr frame(new Frame);
    CryptoDCSelect<OpenSSLCryptoAPI> select(nullptr, frame, SessionStats::Ptr(new SessionStats),
                                            StrongRandomAPI::Ptr(new CountingRandom));
    // SHA256 is requested in each call, to show that the CBC context keeps it while the AEAD
    // contexts report NONE.
    const auto context = [&](CA::Type cipher, bool epoch) {
        return select.new_obj(CryptoDCChoice(cipher, CA::SHA256, KeyDerivation::TLS_EKM, epoch));
    };

    // The epoch flag is set here, yet a CBC cipher still gets the CBC+HMAC context.
    const CryptoDCContext::Ptr chm = context(CA::AES_256_CBC, true);
    EXPECT_NE(dynamic_cast<CryptoContextCHM<OpenSSLCryptoAPI>*>(chm.get()), nullptr);
    EXPECT_EQ(chm->crypto_info().digest, CA::SHA256);
    EXPECT_EQ(chm->key_derivation, KeyDerivation::TLS_EKM);

    const CryptoDCContext::Ptr aead = context(CA::AES_256_GCM, false);
    EXPECT_NE(dynamic_cast<AEAD::CryptoContext<OpenSSLCryptoAPI>*>(aead.get()), nullptr);
    EXPECT_EQ(aead->crypto_info().digest, CA::NONE);
    // The overhead covers the tag but not the 4-byte id, which is why LayoutAndRoundTrip sees
    // packets grow by 20 bytes.
    EXPECT_EQ(aead->encap_overhead(), 16u);

    const CryptoDCContext::Ptr epoch = context(CA::CHACHA20_POLY1305, true);
    EXPECT_NE(dynamic_cast<AEADEpoch::CryptoContext<OpenSSLCryptoAPI>*>(epoch.get()), nullptr);
    EXPECT_EQ(epoch->crypto_info().digest, CA::NONE);
    EXPECT_TRUE(epoch->crypto_info().epoch);
    EXPECT_EQ(epoch->encap_overhead(), 20u);

    expect_what<crypto_dc_select>([&] { context(CA::AES_256_CTR, false); },
                                  "crypto_dc_select: AES-256-CTR: only CBC/HMAC and AEAD cipher modes supported");
    expect_what<crypto_dc_select>([&] { context(CA::SHA256, false); },
                                  "crypto_dc_select: SHA256: only CBC/HMAC and AEAD cipher modes supported");
    EXPECT_THROW(context(static_cast<CA::Type>(19), false), CA::crypto_alg_index);

    // A library without AES-GCM: the cipher is not allowed, and no AEAD context is handed out.
    LibCtx base({"base"});
    CA::allow_default_dc_algs<OpenSSLCryptoAPI>(base.get(), false, true);
    // An AEAD cipher is refused while its context is being made, whereas a CBC context is made
    // first and refuses later, in its own new_obj.
    expect_what<CA::crypto_alg>([&] { context(CA::AES_256_GCM, true); },
                                "crypto_alg: AES-256-GCM: bad cipher for data channel use");
    // Puts the process-wide set back, which would otherwise stay without AES-GCM for whatever runs
    // next.
    allow_all_dc_algs();
}

}  // namespace
}  // namespace corvane
