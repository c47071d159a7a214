// The epoch data channel: HKDF-Expand on RFC 5869's vectors and the label record, the packet layout,
// how the receiver follows the sender's epochs (promotion, retiring key, refusals), send rotation at the
// end of an epoch's ids, the renegotiation advice, and the keying errors.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "core/corvane/protocol/crypto_aead_epoch.hpp"
#include "core/corvane/protocol/hkdf.hpp"
#include "tests/core/openssl/crypto/crypto_test_util.hpp"
#include "tests/core/protocol/data_channel_fixture.hpp"
#include "tests/support/expect_what.hpp"

namespace corvane {
namespace {

using namespace test;
namespace CA = CryptoAlgs;
using EpochCrypto = AEADEpoch::Crypto<OpenSSLCryptoAPI>;
// A fixed clock value for every decrypt() here, so the results do not depend on when the tests
// run.
constexpr std::time_t NOW = 1700000000;

TEST(HKDF, ExpandGivesRfc5869Okm)
{
    struct Case {
        const char *prk, *info;
        std::size_t length;
        const char* okm;
    };
    // Eighty bytes counting up from 0xb0, which ends at 0xff.
    const std::string info2 = to_hex(payload_of(80, 0xb0));
    // The vectors start from the pseudorandom key, as only the expand step is tested. With
    // SHA-256's 32-byte blocks, 42 bytes need two rounds and 82 need three, and the last block is
    // cut in both. The third vector has an empty info.
    const Case cases[] = {
        {"077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5", "f0f1f2f3f4f5f6f7f8f9", 42,
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244", info2.c_str(), 82,
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09"
         "da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {"19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04", "", 42,
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const Bytes prk = from_hex(c.prk);
        const Bytes info = from_hex(c.info);
        Bytes okm(c.length);
        hkdf_expand(prk.data(), prk.size(), info.data(), info.size(), okm.data(), okm.size());
        EXPECT_EQ(to_hex(okm), c.okm);
    }
}

TEST(HKDF, ExpandLabelBuildsTheLabelRecord)
{
    // The expected value comes from hkdf_expand() on a record written out by hand, so a wrong
    // field in the label code cannot hide.
    const Bytes secret = payload_of(32, 0x40);
    // 00 20 · 10 · "crvn " · "datakey upd" · 00
    const Bytes record = from_hex("002010" + to_hex(bytes_of(std::string("crvn datakey upd"))) + "00");
    // 2 bytes of output length (0x0020 = 32), 1 byte of label length (0x10 = 16, prefix included),
    // 16 bytes of label and 1 zero byte for the empty context.
    ASSERT_EQ(record.size(), 20u);
    Bytes expected(32), labelled(32);
    hkdf_expand(secret.data(), 32, record.data(), record.size(), expected.data(), 32);
    hkdf_expand_label(secret.data(), 32, "datakey upd", labelled.data(), 32);
    EXPECT_EQ(labelled, expected);

    unsigned char out[12];
    // The secret must have exactly 32 bytes; one less is refused before anything is derived.
    expect_what<std::runtime_error>([&] { hkdf_expand_label(secret.data(), 31, "data_iv", out, 12); },
                                    "hkdf secret length mismatch");
    // The label length is a single byte and counts the 5-byte prefix: 250 + 5 = 255 just fits, 251
    // + 5 = 256 does not.
    hkdf_expand_label(secret.data(), 32, std::string(250, 'x'), out, 12);  // the longest label that fits
    expect_what<std::runtime_error>([&] { hkdf_expand_label(secret.data(), 32, std::string(251, 'x'), out, 12); },
                                    "HKDF input parameters are too large");
}

// Runs each test once per cipher. Both ends are keyed from the same key block and differ in the
// role given to make_side(), so what one seals the other can open.
class AEADEpochTest : public ::testing::TestWithParam<CA::Type> {
protected:
    void SetUp() override { allow_all_dc_algs(); }
    CryptoDCChoice choice() const { return CryptoDCChoice(GetParam(), CA::NONE, KeyDerivation::TLS_EKM, true); }
    // Reaches the key schedule, which the general data channel interface does not offer. The cast
    // holds only for sides made with choice(), whose last argument asks for epoch keys.
    static EpochCrypto& epoch_dc(const Side& side) { return static_cast<EpochCrypto&>(*side.dc); }

    // Returns the packet as it travels: 8 bytes of id, the ciphertext and a 16-byte tag, so 50
    // bytes of payload give 74. The renegotiation advice from encrypt() is dropped.
    Bytes seal(Side& side, std::size_t size = 50)
    {
        BufferAllocated buf = packet(*frame, payload_of(size));
        side.dc->encrypt(buf, v2_header());
        return bytes_of(buf);
    }
    // Works on a copy of the sealed bytes, as decrypt() changes its buffer in place. A test can
    // therefore open the same packet several times. left receives the size of what remains in the
    // buffer.
    Error::Type open(Side& side, const Bytes& sealed, std::size_t* left = nullptr)
    {
        BufferAllocated buf = packet(*frame, sealed);
        const Error::Type result = side.dc->decrypt(buf, NOW, v2_header());
        if (left)
            *left = buf.size();
        return result;
    }

    Frame::Ptr frame{new Frame};
    Bytes block = key_block();
};

// The name function knows two ciphers. Another one added to the list would also be called
// CHACHA20, and gtest requires unique names.
INSTANTIATE_TEST_SUITE_P(Ciphers, AEADEpochTest, ::testing::Values(CA::AES_256_GCM, CA::CHACHA20_POLY1305),
                         [](const auto& info) { return info.param == CA::AES_256_GCM ? "AES_256_GCM" : "CHACHA20"; });

TEST_P(AEADEpochTest, FirstPacketLayout)
{
    Side client = make_side(choice(), true, block, frame);
    Side server = make_side(choice(), false, block, frame);
    EXPECT_EQ(client.dc->defined(), 5u);
    BufferAllocated buf = packet(*frame, payload_of(50));
    // encrypt() returns whether a renegotiation is advised, which it is not in the first epoch.
    EXPECT_FALSE(client.dc->encrypt(buf, v2_header()));
    ASSERT_EQ(buf.size(), 8u + 50 + 16);
    // The id is two bytes of epoch followed by six bytes of counter; both start at 1.
    EXPECT_EQ(Bytes(buf.c_data(), buf.c_data() + 8), (Bytes{0, 1, 0, 0, 0, 0, 0, 1}));
    ASSERT_EQ(server.dc->decrypt(buf, NOW, v2_header()), Error::SUCCESS);
    EXPECT_EQ(bytes_of(buf), payload_of(50));
}

TEST_P(AEADEpochTest, ReceiverFollowsThePeersEpochs)
{
    Side client = make_side(choice(), true, block, frame);
    Side server = make_side(choice(), false, block, frame);
    // The server is the sending side in this test and is driven through 22 epochs by hand. The
    // client only receives, and has to follow from the packets alone.
    DataChannelEpoch& sender = epoch_dc(server).key_schedule();
    std::map<int, Bytes> sent;  // one packet of each epoch the server reaches
    sent[1] = seal(server);
    for (int epoch = 2; epoch <= 22; ++epoch) {
        sender.rotate_send_key();
        sent[epoch] = seal(server);
    }
    Bytes forged = sent[5];
    // One changed bit makes the authentication fail while the epoch in the id stays 5.
    forged.back() ^= 0x01;

    // The packet is held by reference, so sent and forged must outlive the steps.
    struct Step {
        const char* what;
        const Bytes& packet;
        Error::Type expected;
        std::uint16_t current, retiring, send_epoch;
    };
    // The receiver keeps the current key, one retiring key and 16 future ones. At epoch 5 it
    // reaches up to 21, so 22 is refused; after moving to 21 it reaches 37 and 22 opens. Moving up
    // makes the old current key the retiring one, which drops epoch 1. Packets 2 and 4 were not
    // opened before, so their refusal means a missing key and not a replay.
    const Step steps[] = {
        {"a future epoch with a bad tag moves nothing", forged, Error::DECRYPT_ERROR, 1, 0, 1},
        {"epoch 5 authenticates: the receiver and the sender move to it", sent[5], Error::SUCCESS, 5, 1, 5},
        {"the retiring epoch is still accepted", sent[1], Error::SUCCESS, 5, 1, 5},
        {"skipped epochs are gone", sent[2], Error::DECRYPT_ERROR, 5, 1, 5},
        {"skipped epochs are gone", sent[4], Error::DECRYPT_ERROR, 5, 1, 5},
        {"more than 16 ahead", sent[22], Error::DECRYPT_ERROR, 5, 1, 5},
        {"the farthest future key", sent[21], Error::SUCCESS, 21, 5, 21},
        {"the old retiring epoch is dropped", sent[1], Error::DECRYPT_ERROR, 21, 5, 21},
        {"now within reach", sent[22], Error::SUCCESS, 22, 21, 22},
    };
    const DataChannelEpoch& receiver = epoch_dc(client).key_schedule();
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        std::size_t left = 0;
        EXPECT_EQ(open(client, s.packet, &left), s.expected);
        // A refused packet is emptied, so no unauthenticated bytes are left for the caller.
        EXPECT_EQ(left, s.expected == Error::SUCCESS ? 50u : 0u);
        EXPECT_EQ(receiver.current_receive_key().epoch, s.current);
        EXPECT_EQ(receiver.retiring_receive_key().epoch, s.retiring);
        // Each promotion refills the future keys to 16, without a gap after the current epoch.
        ASSERT_EQ(receiver.future_receive_keys().size(), 16u);
        EXPECT_EQ(receiver.future_receive_keys().front().epoch, s.current + 1);
        EXPECT_EQ(receiver.future_receive_keys().back().epoch, s.current + 16);
        EXPECT_EQ(epoch_dc(client).key_schedule().send_key().epoch, s.send_epoch);
    }
    // The sender that jumped starts the new epoch's ids from 1.
    const Bytes next = seal(client);
    // The client had sent nothing until now; its send key moved along with the receive key.
    EXPECT_EQ(Bytes(next.begin(), next.begin() + 8), (Bytes{0, 22, 0, 0, 0, 0, 0, 1}));
}

TEST_P(AEADEpochTest, RefusedPacketsAreEmptied)
{
    Side client = make_side(choice(), true, block, frame);
    Side server = make_side(choice(), false, block, frame);
    const Bytes genuine = seal(client);
    // Opening the packet once records its id, which makes the last case below a replay.
    ASSERT_EQ(open(server, genuine), Error::SUCCESS);

    // Byte 1 is the low byte of the epoch. At epoch 1 the future keys end at 17, so there is none
    // for 40.
    Bytes epoch0 = genuine, epoch40 = genuine;
    epoch0[1] = 0;
    epoch40[1] = 40;
    struct Case {
        const char* what;
        Bytes packet;
        const unsigned char* header;
        Error::Type expected;
    };
    // The first case is a freshly sealed packet, so the absent header is the only thing wrong with
    // it. A 7-byte packet cannot hold the 8-byte id.
    const Case cases[] = {
        {"no data-packet header", seal(client), nullptr, Error::DECRYPT_ERROR},
        {"shorter than the id", payload_of(7), v2_header(), Error::DECRYPT_ERROR},
        {"epoch 0", epoch0, v2_header(), Error::DECRYPT_ERROR},
        {"no key for the epoch", epoch40, v2_header(), Error::DECRYPT_ERROR},
        {"replayed", genuine, v2_header(), Error::REPLAY_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BufferAllocated buf = packet(*frame, c.packet);
        EXPECT_EQ(server.dc->decrypt(buf, NOW, c.header), c.expected);
        EXPECT_TRUE(buf.empty());
    }
    // The caller sees REPLAY_ERROR, while the statistics record the precise reason.
    EXPECT_EQ(server.stats->get_error_count(Error::PKTID_REPLAY), 1u);

    // Ten bytes after the id are fewer than the 16 of the tag. This case is thrown by the cipher
    // context instead of being returned as an error.
    Bytes short_tag(genuine.begin(), genuine.begin() + 8 + 10);
    BufferAllocated buf = packet(*frame, short_tag);
    expect_what<OpenSSLCrypto::CipherContextAEAD::openssl_gcm_error>(
        [&] { server.dc->decrypt(buf, NOW, v2_header()); }, "openssl_gcm_error: decrypt input length too short");

    // The sender has the same need for a header, but reports its absence with an exception.
    BufferAllocated plain = packet(*frame, payload_of(20));
    expect_what<AEADEpoch::aead_epoch_error>([&] { client.dc->encrypt(plain, nullptr); },
                                             "aead_epoch_error: data-packet header required");
}

// The six-byte counter must not run over into the epoch bytes. The id is set close to the end, so
// two packets are enough to see the last id of epoch 1 and the first of epoch 2.
TEST_P(AEADEpochTest, SenderRotatesBeforeItsIdsRunOut)
{
    Side client = make_side(choice(), true, block, frame);
    Side server = make_side(choice(), false, block, frame);
    EpochSendKey& key = epoch_dc(client).key_schedule().send_key();
    // Holds the last id used: epoch 1 with the counter at FFFFFFFFFFFD, so the next packet gets
    // FFFFFFFFFFFE.
    key.pid = PacketIDDataSend(true, 0x0001FFFFFFFFFFFD);

    const Bytes last = seal(client);
    EXPECT_EQ(Bytes(last.begin(), last.begin() + 8), (Bytes{0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}));
    const Bytes rotated = seal(client);
    EXPECT_EQ(Bytes(rotated.begin(), rotated.begin() + 8), (Bytes{0, 2, 0, 0, 0, 0, 0, 1}));
    // The order is that of sending: epoch 1 is still current for the first packet, and the second
    // moves the server to epoch 2.
    EXPECT_EQ(open(server, last), Error::SUCCESS);
    EXPECT_EQ(open(server, rotated), Error::SUCCESS);

    struct Case {
        std::uint64_t usage, limit, last_id;
        bool used_up;
    };
    constexpr std::uint64_t GCM = 68719476735;
    // A usage equal to the limit is still allowed, one more is not, and a limit of 0 means no
    // limit. The id rule looks at the counter below the epoch: FFFFFFFFFFFD leaves one more id,
    // FFFFFFFFFFFE uses up the key in epoch 3 as in epoch 1.
    const Case cases[] = {
        {GCM, GCM, 0x0001000000000001, false}, {GCM + 1, GCM, 0x0001000000000001, true},
        {~0ull, 0, 0x0001000000000001, false}, {0, GCM, 0x0003FFFFFFFFFFFD, false},
        {0, GCM, 0x0003FFFFFFFFFFFE, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.usage);
        EXPECT_EQ(DataChannelEpoch::send_key_used_up(c.usage, c.limit, c.last_id), c.used_up);
    }
}

TEST_P(AEADEpochTest, LastEpochsAdviseRenegotiationAndTheVeryLastWraps)
{
    // Reaching these epochs by traffic would take years; the send key's fields are set instead.
    Side client = make_side(choice(), true, block, frame);
    EpochSendKey& key = epoch_dc(client).key_schedule().send_key();
    const auto advised = [&] {
        BufferAllocated buf = packet(*frame, payload_of(20));
        return client.dc->encrypt(buf, v2_header());
    };
    // Only the epoch field changes between these two packets, so it alone decides the advice,
    // which starts at 0xFF01.
    key.epoch = 0xFF00;
    EXPECT_FALSE(advised());
    key.epoch = 0xFF01;
    EXPECT_TRUE(advised());

    // Both fields are set so that the epoch in the id agrees with the key's own.
    key.epoch = 0xFFFF;
    key.pid = PacketIDDataSend(true, 0xFFFFFFFFFFFFFFFD);
    EXPECT_TRUE(advised());  // id ...FFFE: no rotation past the last epoch
    EXPECT_EQ(key.epoch, 0xFFFF);
    // With no epoch left to rotate to, the sender stops for good rather than use an id again. The
    // second call shows that the failure lasts.
    EXPECT_THROW(advised(), PacketIDDataSend::packet_id_wrap);
    EXPECT_THROW(advised(), PacketIDDataSend::packet_id_wrap);
    expect_what<epoch_key_exception>([&] { epoch_dc(client).key_schedule().rotate_send_key(); },
                                     "epoch_key_exception: Send epoch at limit");
}

TEST_P(AEADEpochTest, KeyingErrors)
{
    Side side;
    CryptoDCSelect<OpenSSLCryptoAPI> select(nullptr, frame, side.stats, StrongRandomAPI::Ptr(new CountingRandom));
    const CryptoDCInstance::Ptr with_epoch = select.new_obj(choice())->new_obj(0);
    // Takes one byte less than the 32 an epoch secret needs; the other key slot is complete, so
    // the short one is what fails.
    expect_what<epoch_key_exception>(
        [&] { with_epoch->init_cipher(BufferAllocated(block.data(), 31), key_slot(block, 2)); },
        "epoch_key_exception: Secret key too short to create epoch key");

    // An instance made for a choice without the epoch flag (the factory never makes one) refuses keys.
    AEADEpoch::CryptoContext<OpenSSLCryptoAPI> no_epoch(CryptoDCChoice(GetParam(), CA::NONE, 0, false), frame,
                                                       side.stats, nullptr);
    const CryptoDCInstance::Ptr dc = no_epoch.new_obj(0);
    // Here both key slots are complete, so the refusal comes from the missing epoch flag.
    expect_what<AEADEpoch::aead_epoch_error>([&] { dc->init_cipher(key_slot(block, 0), key_slot(block, 2)); },
                                             "aead_epoch_error: AEAD Epoch requires epoch keys to be in use");
}

TEST(DataChannelEpoch, GuardsItsInvariants)
{
    const Bytes secret = payload_of(32);
    const ConstBuffer s(secret.data(), secret.size(), true);
    // Starts at epoch 1 with future keys up to 17, so 40 is no candidate for promotion.
    DataChannelEpoch schedule(CA::AES_128_GCM, s, s, nullptr);
    expect_what<epoch_key_exception>(
        [&] { schedule.promote_receive_key(40); },
        "epoch_key_exception: Updating to new epoch receive key that is not a valid candidate");
    DataChannelEpoch empty;
    expect_what<epoch_key_exception>([&] { empty.refill_future_keys(); },
                                     "epoch_key_exception: Current receive key not initialised");
    // A key slot without a key has epoch 0. The lookup must not match it, or a packet claiming
    // epoch 0 would be given an empty key.
    EXPECT_EQ(empty.find_receive_key(0), nullptr);
}

}  // namespace
}  // namespace corvane
