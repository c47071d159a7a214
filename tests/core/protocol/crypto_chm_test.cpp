// The CBC+HMAC data channel between a client and a server instance keyed from one key block: packet
// layouts and sizes, the answers to damaged, replayed and short packets, the cipher failure that drops
// a packet, and the data-channel legality check made when a key's instance is built.

#include <gtest/gtest.h>

#include <cstring>

#include "core/corvane/protocol/crypto_chm.hpp"
#include "tests/core/protocol/data_channel_fixture.hpp"
#include "tests/support/expect_what.hpp"

namespace corvane {
namespace {

using namespace test;
namespace CA = CryptoAlgs;
// Works on packets that carry the HMAC first, then the IV, then the encrypted id and payload;
// without a cipher there is no IV and the id is readable. Failures reach the caller in different
// ways. For a damaged or replayed packet decrypt returns an Error and empties the buffer, while
// for a packet that is too short it throws. When the cipher fails, encrypt empties the buffer and
// counts an error. Mistakes in setup are thrown by new_obj, by the init calls or by encrypt on an
// instance without keys.
constexpr std::time_t NOW = 1700000000;

class CryptoCHMTest : public ::testing::Test {
protected:
    // Widens the allowed set again before each test, since
    // InstanceRefusesCipherNotAllowedOnTheDataChannel narrows it and leaves it so.
    void SetUp() override { allow_all_dc_algs(); }
    Frame::Ptr frame{new Frame};
};

TEST_F(CryptoCHMTest, LayoutsAndRoundTrips)
{
    struct Case {
        CA::Type cipher, digest;
        std::size_t payload;
        std::size_t wire;        // bytes after encrypt
        // In these rows the value 1 goes with a cipher and 2 with a digest, while 4 is present
        // even when both are NONE.
        std::uint32_t defined;
        // Worst-case growth without the 4-byte id: the HMAC and, for a CBC cipher, one block of IV
        // and up to one block of padding. AES-128-CBC with SHA256 gives 32 + 16 + 16 = 64.
        std::size_t overhead;    // encap_overhead of the context
    };
    // The id is padded together with the payload. In the DES row 4 + 1 bytes fill one 8-byte
    // block, and in the AES-192 row 4 + 27 = 31 bytes pad to 32.
    const Case cases[] = {
        {CA::AES_128_CBC, CA::SHA256, 100, 32 + 16 + 112, 7, 64},  // 104 bytes of id and payload pad to 112
        {CA::AES_256_CBC, CA::SHA1, 100, 20 + 16 + 112, 7, 52},
        {CA::AES_256_CBC, CA::SHA512, 12, 64 + 16 + 32, 7, 96},    // 16 bytes of id and payload: a whole block more
        {CA::DES_EDE3_CBC, CA::SHA1, 1, 20 + 8 + 8, 7, 36},
        {CA::AES_192_CBC, CA::NONE, 27, 16 + 32, 5, 32},
        {CA::NONE, CA::SHA256, 100, 32 + 4 + 100, 6, 32},
        {CA::NONE, CA::NONE, 100, 4 + 100, 4, 0},
    };
    const Bytes block = key_block();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(CA::name(c.cipher)) + "/" + CA::name(c.digest));
        const CryptoDCChoice choice(c.cipher, c.digest, KeyDerivation::CRVN_PRF, false);
        CryptoDCSelect<OpenSSLCryptoAPI> select(nullptr, frame, SessionStats::Ptr(new SessionStats),
                                                StrongRandomAPI::Ptr(new CountingRandom));
        EXPECT_EQ(select.new_obj(choice)->encap_overhead(), c.overhead);
        Side client = make_side(choice, true, block, frame);
        Side server = make_side(choice, false, block, frame);
        EXPECT_EQ(client.dc->defined(), c.defined);

        // The pair is kept across the loop, so the ids run 1, 2, 3 and the server accepts them in
        // turn. The id also seeds the payload, so that no two packets carry the same bytes.
        for (std::uint32_t id = 1; id <= 3; ++id) {
            const Bytes payload = payload_of(c.payload, static_cast<unsigned char>(id));
            BufferAllocated buf = packet(*frame, payload);
            EXPECT_FALSE(client.dc->encrypt(buf, nullptr));
            ASSERT_EQ(buf.size(), c.wire);
            if (c.cipher == CA::NONE) {
                // The id stands in clear behind the HMAC.
                const std::size_t at = c.digest == CA::NONE ? 0 : CA::size(c.digest);
                EXPECT_EQ(bytes_of(ConstBuffer(buf.c_data() + at, 4, true)), (Bytes{0, 0, 0, static_cast<unsigned char>(id)}));
            }
            ASSERT_EQ(server.dc->decrypt(buf, NOW, nullptr), Error::SUCCESS);
            EXPECT_EQ(bytes_of(buf), payload);
        }
    }
}

// An empty buffer gets no id, IV or HMAC, and decrypt answers SUCCESS for it where a short but
// non-empty one throws. Callers must therefore expect SUCCESS with nothing to deliver. The client
// can decrypt on its own instance here, although its receive keys differ from its send keys,
// because there is nothing to verify.
TEST_F(CryptoCHMTest, EmptyPacketsPassUntouched)
{
    const CryptoDCChoice choice(CA::AES_256_CBC, CA::SHA256, KeyDerivation::CRVN_PRF, false);
    Side client = make_side(choice, true, key_block(), frame);
    BufferAllocated buf = packet(*frame, {});
    EXPECT_FALSE(client.dc->encrypt(buf, nullptr));
    EXPECT_TRUE(buf.empty());
    EXPECT_EQ(client.dc->decrypt(buf, NOW, nullptr), Error::SUCCESS);
}

TEST_F(CryptoCHMTest, DamagedPacketsAreRefusedWithoutTouchingTheWindow)
{
    const Bytes block = key_block();
    struct Case {
        const char* name;
        CA::Type cipher, digest;
        std::size_t flip;  // byte to alter
        Error::Type expected;
    };
    // With SHA256 the HMAC fills bytes 0 to 31 and the IV bytes 32 to 47, so byte 40 is in the IV.
    // With SHA1 and no cipher the id fills bytes 20 to 23. In the last case 4 + 50 bytes pad to 64
    // with ten bytes of 0x0a. Byte 60 is in the ciphertext block before the last, and CBC carries
    // its flipped bit to offset 12 of the last plaintext block. That padding byte becomes 0x0b, so
    // the padding check fails.
    const Case cases[] = {
        {"first HMAC byte", CA::AES_256_CBC, CA::SHA256, 0, Error::HMAC_ERROR},
        {"IV under HMAC", CA::AES_256_CBC, CA::SHA256, 40, Error::HMAC_ERROR},
        {"clear id under HMAC", CA::NONE, CA::SHA1, 23, Error::HMAC_ERROR},
        // Without a MAC a damaged last block breaks the padding.
        {"last block without HMAC", CA::AES_128_CBC, CA::NONE, 60, Error::DECRYPT_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CryptoDCChoice choice(c.cipher, c.digest, KeyDerivation::CRVN_PRF, false);
        Side client = make_side(choice, true, block, frame);
        Side server = make_side(choice, false, block, frame);
        BufferAllocated buf = packet(*frame, payload_of(50));
        client.dc->encrypt(buf, nullptr);
        const Bytes genuine = bytes_of(buf);
        BufferAllocated bad = packet(*frame, genuine);
        bad.data()[c.flip] ^= 0x01;
        EXPECT_EQ(server.dc->decrypt(bad, NOW, nullptr), c.expected);
        EXPECT_TRUE(bad.empty());
        // The genuine packet is still accepted, once.
        BufferAllocated good = packet(*frame, genuine);
        // The damaged copy carried the same id, so this would be a replay if its refusal had
        // marked the window.
        EXPECT_EQ(server.dc->decrypt(good, NOW, nullptr), Error::SUCCESS);
        BufferAllocated again = packet(*frame, genuine);
        EXPECT_EQ(server.dc->decrypt(again, NOW, nullptr), Error::REPLAY_ERROR);
        EXPECT_TRUE(again.empty());
        // A count of 1 shows that the damaged packet was not counted as a replay.
        EXPECT_EQ(server.stats->get_error_count(Error::PKTID_REPLAY), 1u);
    }
}

TEST_F(CryptoCHMTest, ShortPacketsRaiseUnderflow)
{
    struct Case {
        CA::Type cipher, digest;
        std::size_t size;
    };
    // Each size is one byte below the first field that decrypt must take off: 32 bytes of HMAC, 16
    // of IV, 4 of id.
    const Case cases[] = {
        {CA::AES_256_CBC, CA::SHA256, 31},  // shorter than the MAC
        {CA::AES_256_CBC, CA::NONE, 15},    // shorter than the IV
        {CA::NONE, CA::NONE, 3},            // shorter than the id
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        Side server = make_side(CryptoDCChoice(c.cipher, c.digest, KeyDerivation::CRVN_PRF, false), false,
                                key_block(), frame);
        BufferAllocated buf = packet(*frame, payload_of(c.size));
        try {
            server.dc->decrypt(buf, NOW, nullptr);
            ADD_FAILURE() << "no exception";
        } catch (const BufferException& e) {
            EXPECT_EQ(e.status(), BufferException::buffer_underflow);
        }
    }
}

TEST_F(CryptoCHMTest, InstanceRefusesCipherNotAllowedOnTheDataChannel)
{
    // The preferred set admits only AEAD ciphers: a CBC context is still made (its overhead goes into
    // the options string), but no key's data channel is built on it.
    CA::allow_default_dc_algs<OpenSSLCryptoAPI>(nullptr, true, false);
    // NONE is tried as well, because running without a cipher needs permission just as a real
    // cipher does.
    for (CA::Type cipher : {CA::AES_256_CBC, CA::NONE}) {
        CryptoDCSelect<OpenSSLCryptoAPI> select(nullptr, frame, SessionStats::Ptr(new SessionStats),
                                                StrongRandomAPI::Ptr(new CountingRandom));
        const CryptoDCContext::Ptr context =
            select.new_obj(CryptoDCChoice(cipher, CA::SHA1, KeyDerivation::CRVN_PRF, false));
        EXPECT_EQ(context->crypto_info().digest, CA::SHA1);
        expect_what<CA::crypto_alg>([&] { context->new_obj(0); },
                                    std::string("crypto_alg: ") + CA::name(cipher) + ": bad cipher for data channel use");
    }
}

TEST_F(CryptoCHMTest, KeysShorterThanNeededAreRefused)
{
    Side side;
    CryptoDCSelect<OpenSSLCryptoAPI> select(nullptr, frame, side.stats, StrongRandomAPI::Ptr(new CountingRandom));
    const CryptoDCInstance::Ptr dc =
        select.new_obj(CryptoDCChoice(CA::AES_256_CBC, CA::SHA512, KeyDerivation::CRVN_PRF, false))->new_obj(0);
    const Bytes block = key_block();
    // AES-256 needs 32 key bytes. The sending key has 31 and the receiving key is long enough, so
    // the first argument is what is refused.
    EXPECT_THROW(dc->init_cipher(BufferAllocated(block.data(), 31), BufferAllocated(block.data(), 32)),
                 CipherContext<OpenSSLCryptoAPI>::cipher_init_insufficient_key_material);
    // The HMAC key must be as long as the digest, 64 bytes for SHA512, and the sending key is one
    // byte short.
    EXPECT_THROW(dc->init_hmac(BufferAllocated(block.data(), 63), BufferAllocated(block.data(), 64)),
                 CrvnHMAC<OpenSSLCryptoAPI>::crvn_hmac_context_digest_size);
}

// A cipher binding whose final step fails on demand, as the library does when it cannot finish.
struct FailingCipherAPI : OpenSSLCryptoAPI {
    // Hides the CipherContext inherited from OpenSSLCryptoAPI, so code templated on the API picks
    // up this one while the rest of the binding stays real.
    struct CipherContext : OpenSSLCrypto::CipherContext {
        // Static because the test cannot reach the context inside the instance. It applies to
        // every FailingCipherAPI context, so a test that sets it must clear it.
        static inline bool fail = false;
        // While fail is set the library's final step is not run and out_len is left as it was.
        bool final(unsigned char* out, std::size_t& out_len) noexcept
        {
            return !fail && OpenSSLCrypto::CipherContext::final(out, out_len);
        }
    };
};

TEST_F(CryptoCHMTest, CipherFailureDropsThePacketAndCountsIt)
{
    Stats::Ptr stats(new Stats);
    // make_side is tied to OpenSSLCryptoAPI, so the context is built directly and then keyed by
    // hand as a client: slots 0 and 1 to send, 2 and 3 to receive.
    CryptoContextCHM<FailingCipherAPI> context(CryptoDCChoice(CA::AES_256_CBC, CA::SHA256, KeyDerivation::CRVN_PRF, false),
                                               frame, stats, StrongRandomAPI::Ptr(new CountingRandom), nullptr);
    const CryptoDCInstance::Ptr dc = context.new_obj(0);
    const Bytes block = key_block();
    dc->init_cipher(key_slot(block, 0), key_slot(block, 2));
    dc->init_hmac(key_slot(block, 1), key_slot(block, 3));
    dc->init_pid("DATA", 0, stats);

    FailingCipherAPI::CipherContext::fail = true;
    BufferAllocated buf = packet(*frame, payload_of(40));
    // The return value is false here just as for a packet that was sealed, so a caller learns of
    // the drop from the empty buffer.
    EXPECT_FALSE(dc->encrypt(buf, nullptr));
    FailingCipherAPI::CipherContext::fail = false;
    EXPECT_TRUE(buf.empty());
    EXPECT_EQ(stats->get_error_count(Error::ENCAPSULATION_ERROR), 1u);

    BufferAllocated next = packet(*frame, payload_of(40));
    dc->encrypt(next, nullptr);
    // The instance stays usable after the failure, and 4 + 40 bytes pad to 48 as usual.
    EXPECT_EQ(next.size(), 32u + 16 + 48);
    EXPECT_EQ(stats->get_error_count(Error::ENCAPSULATION_ERROR), 1u);
}

TEST_F(CryptoCHMTest, UnkeyedInstanceRefusesToSend)
{
    Side side;
    CryptoDCSelect<OpenSSLCryptoAPI> select(nullptr, frame, side.stats, StrongRandomAPI::Ptr(new CountingRandom));
    const CryptoDCInstance::Ptr dc =
        select.new_obj(CryptoDCChoice(CA::AES_256_CBC, CA::SHA256, KeyDerivation::CRVN_PRF, false))->new_obj(0);
    BufferAllocated buf = packet(*frame, payload_of(40));
    // Sending before init_cipher and init_hmac is a misuse that throws, unlike a cipher failure,
    // which drops the packet and lets the caller go on.
    EXPECT_THROW(dc->encrypt(buf, nullptr), EncryptCHM<OpenSSLCryptoAPI>::chm_unsupported_cipher_mode);
}

}  // namespace
}  // namespace corvane
