// The key-source exchange: a client and a server instance derive the same key block, and that block
// and its master secret equal what OpenSSL's command-line TLS1-PRF and an independent hashlib/hmac
// PRF compute from the same key sources and session ids. The wire layout of each side, the reader
// over pieces, erasing and the error cases.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/corvane/protocol/buffer_composed.hpp"
#include "core/corvane/protocol/crypto_tls_prf.hpp"
#include "core/corvane/protocol/proto_session_id.hpp"
#include "tests/core/protocol/control_channel_fixture.hpp"
#include "tests/platform/support/run_command.hpp"
#include "tests/support/expect_what.hpp"
#include "tests/support/scripted_random.hpp"

namespace corvane {
namespace {

using test::string_of;
using test::hex_of;

// A random source handing out first, first + 1, ... (mod 256).
test::ScriptedRandom::Ptr counting_rng(unsigned char first, std::size_t n)
{
    test::ScriptedRandom::Ptr rng(new test::ScriptedRandom());
    // One push per byte, and the cast wraps the sum, so a start of 0xf0 goes on with 0x00 after
    // sixteen bytes.
    for (std::size_t i = 0; i < n; ++i)
        rng->push_bytes({static_cast<unsigned char>(first + i)});
    return rng;
}

// The id is drawn from a counting source, so it is the same on every run and the derivation and
// the oracles can be given identical ids.
ProtoSessionID session_id(unsigned char first)
{
    ProtoSessionID id;
    id.randomize(*counting_rng(first, ProtoSessionID::SIZE));
    return id;
}

// The buffer starts empty and grows, so the string holds exactly what write_own() appended. An
// exception from write_own() passes through to the caller, which the Errors test relies on.
std::string own_bytes(TLSPRFInstance& inst)
{
    BufferAllocated buf(0, BufAllocFlags::MAY_GROW);
    inst.write_own(buf);
    return string_of(buf);
}

void read_peer(TLSPRFInstance& inst, const std::string& bytes)
{
    BufferAllocated buf(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    inst.read_peer(buf);
    // The instance must take its peer's whole key source. Leftover bytes would mean the two sides
    // disagree on the length.
    EXPECT_TRUE(buf.empty());
}

std::string key_hex(const CorvaneStaticKey& key)
{
    return hex_of(string_of(key.key()));
}

// `openssl kdf` TLS1-PRF with digest MD5-SHA1 of hex secret and hex seed, as lowercase hex.
std::string openssl_prf(const std::string& secret, const std::string& seed, std::size_t len)
{
    const auto run = platform::test::runCommand({"openssl", "kdf", "-keylen", std::to_string(len), "-kdfopt",
                                                 "digest:MD5-SHA1", "-kdfopt", "hexsecret:" + secret, "-kdfopt",
                                                 "hexseed:" + seed, "TLS1-PRF"});
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void.
    // After a failed run the caller still gets a string, built from whatever was printed.
    EXPECT_EQ(run.status, 0) << run.out;
    std::string hex;
    // The tool prints uppercase hex pairs separated by colons. Keeping only the digits,
    // lowercased, makes the result comparable with hex_of().
    for (char c : run.out)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return hex;
}

// Both sides after a complete exchange, ready for expand_keys(). Each side has to draw its own
// source before it can be written, and both are written before either is read.
struct Exchange {
    Exchange()
    {
        // The client draws 0x10 to 0x7f and the server 0xa0 to 0xdf. The ranges do not overlap, so
        // a mixed-up field changes the result.
        client->randomize_own(*counting_rng(0x10, 112));
        server->randomize_own(*counting_rng(0xa0, 64));
        client_src = own_bytes(*client);
        server_src = own_bytes(*server);
        read_peer(*client, server_src);
        read_peer(*server, client_src);
    }
    // Declared before client and server because their initializers call it, and members are
    // initialized in declaration order.
    CryptoTLSPRFFactory factory;
    TLSPRFInstance::Ptr client = factory.new_obj(false);
    TLSPRFInstance::Ptr server = factory.new_obj(true);
    std::string client_src;
    std::string server_src;
    ProtoSessionID client_id = session_id(0x01);
    ProtoSessionID server_id = session_id(0xf0);
};

TEST(TlsPrf, KeySourcesHaveTheirSidesLayout)
{
    Exchange x;
    ASSERT_EQ(x.client_src.size(), 112u);  // pre-master 48, random1 32, random2 32
    ASSERT_EQ(x.server_src.size(), 64u);   // random1 32, random2 32
    EXPECT_EQ(static_cast<unsigned char>(x.client_src[0]), 0x10);
    EXPECT_EQ(static_cast<unsigned char>(x.client_src[111]), static_cast<unsigned char>(0x10 + 111));
    EXPECT_EQ(static_cast<unsigned char>(x.server_src[0]), 0xa0);
}

TEST(TlsPrf, BothSidesDeriveTheBlockTheOraclesCompute)
{
    Exchange x;
    CorvaneStaticKey client_key;
    CorvaneStaticKey server_key;
    // Each side passes its own id first and its peer's second, so the arguments are mirrored. The
    // blocks can match only if expand_keys() puts them into one common order by role.
    x.client->expand_keys(client_key, x.client_id, x.server_id);
    x.server->expand_keys(server_key, x.server_id, x.client_id);
    ASSERT_EQ(client_key.key().size(), 256u);
    EXPECT_EQ(client_key.key().capacity(), 256u);
    EXPECT_TRUE(client_key.key().flags() & BufAllocFlags::ZERO_ON_FREE);
    EXPECT_EQ(key_hex(client_key), key_hex(server_key));

    // The offsets follow the client's layout: 48 + 32 = 80 is where random2 starts, and 80 + 32 =
    // 112 is the end.
    const std::string pre = hex_of(x.client_src.substr(0, 48));
    const std::string cr1 = hex_of(x.client_src.substr(48, 32));
    const std::string cr2 = hex_of(x.client_src.substr(80, 32));
    const std::string sr1 = hex_of(x.server_src.substr(0, 32));
    const std::string sr2 = hex_of(x.server_src.substr(32, 32));
    const std::string cid = hex_of(string_of(ConstBuffer(x.client_id.data(), 8, true)));
    const std::string sid = hex_of(string_of(ConstBuffer(x.server_id.data(), 8, true)));

    const auto py = platform::test::runCommand(
        {"python3", CRVN_SOURCE_DIR "/tests/core/protocol/key_context/tls_prf_oracle.py", pre, cr1, sr1, cr2, sr2, cid,
         sid});
    ASSERT_EQ(py.status, 0) << py.out;
    // The script prints the master secret on its first line and the key block on the second. 512
    // hex digits are 256 bytes, which also cuts off the trailing newline.
    const std::string py_master = py.out.substr(0, py.out.find('\n'));
    const std::string py_block = py.out.substr(py.out.find('\n') + 1, 512);

    const std::string master =
        openssl_prf(pre, hex_of("Corvane master secret") + cr1 + sr1, 48);
    EXPECT_EQ(master, py_master);
    // The second step uses the master secret as its key and the second randoms as seed. The
    // session ids enter only here, client's first.
    EXPECT_EQ(openssl_prf(master, hex_of("Corvane key expansion") + cr2 + sr2 + cid + sid, 256), py_block);
    EXPECT_EQ(key_hex(client_key), py_block);

    // Our PRF alone on the master-secret step.
    unsigned char out[48];
    const std::string pre_bytes = x.client_src.substr(0, 48);
    // The null pointers stand for the session ids, which the master-secret step does not use.
    // Offset 48 is the client's random1; the server's source begins with its own.
    TLSPRF::prf(reinterpret_cast<const unsigned char*>(pre_bytes.data()), 48, "Corvane master secret",
                reinterpret_cast<const unsigned char*>(x.client_src.data() + 48),
                reinterpret_cast<const unsigned char*>(x.server_src.data()), nullptr, nullptr, out, sizeof out);
    EXPECT_EQ(hex_of(std::string(reinterpret_cast<const char*>(out), sizeof out)), py_master);
}

// Swapping the two ids must change the block, so their order counts and not just their values.
// Expanding twice also shows that expand_keys() leaves the sources in place.
TEST(TlsPrf, SessionIdsEnterTheBlock)
{
    Exchange x;
    CorvaneStaticKey a;
    CorvaneStaticKey b;
    x.client->expand_keys(a, x.client_id, x.server_id);
    x.client->expand_keys(b, x.server_id, x.client_id);
    EXPECT_NE(key_hex(a), key_hex(b));
}

TEST(TlsPrf, Errors)
{
    CryptoTLSPRFFactory factory;
    ProtoSessionID id = session_id(1);
    CorvaneStaticKey key;

    // Nothing drawn or read yet.
    TLSPRFInstance::Ptr fresh = factory.new_obj(false);
    test::expect_what<TLSPRF::tlsprf_uninitialized>([&] { own_bytes(*fresh); }, "tlsprf_uninitialized");
    test::expect_what<TLSPRF::tlsprf_uninitialized>([&] { fresh->expand_keys(key, id, id); },
                                                    "tlsprf_uninitialized");

    // Own side drawn, peer's not read.
    fresh->randomize_own(*counting_rng(0, 112));
    test::expect_what<TLSPRF::tlsprf_uninitialized>([&] { fresh->expand_keys(key, id, id); },
                                                    "tlsprf_uninitialized");

    // A peer key source one byte short.
    TLSPRFInstance::Ptr server = factory.new_obj(true);
    BufferAllocated short_src(111, BufAllocFlags::START_FULL);
    // rfind() with position 0 matches only at the start, so the message may carry further text
    // after the error name.
    EXPECT_EQ(test::what_of<BufferException>([&] { server->read_peer(short_src); }).rfind("buffer_underflow", 0), 0u);

    // Erased sources cannot be expanded.
    Exchange x;
    // The exchange was complete, so only the erase can make this expansion fail.
    x.client->erase();
    test::expect_what<TLSPRF::tlsprf_uninitialized>([&] { x.client->expand_keys(key, id, id); },
                                                    "tlsprf_uninitialized");

    // Two sides in the wrong roles.
    TLSPRF c(false);
    TLSPRF s(true);
    c.randomize(*counting_rng(0, 112));
    s.randomize(*counting_rng(0, 64));
    // gen_exp() expects the client's source before the server's. The first call has them reversed,
    // the second passes a client twice.
    test::expect_what<TLSPRF::tlsprf_client_server_mismatch>([&] { TLSPRF::gen_exp(key, s, id, c, id); },
                                                             "tlsprf_client_server_mismatch");
    test::expect_what<TLSPRF::tlsprf_client_server_mismatch>([&] { TLSPRF::gen_exp(key, c, id, c, id); },
                                                             "tlsprf_client_server_mismatch");
    // The same key object went through every failed expansion above, and none of them may leave
    // key material in it.
    EXPECT_FALSE(key.defined());
}

// The peer's key source is complete once 112 (client peer) or 64 (server peer) bytes are listed, in
// however many pieces.
TEST(TlsPrf, PeerCompleteOverPieces)
{
    CryptoTLSPRFFactory factory;
    struct Case {
        bool own_server;
        std::size_t listed;
        bool complete;
    } cases[] = {{true, 111, false}, {true, 112, true}, {false, 63, false}, {false, 64, true}, {false, 0, false}};
    for (const Case& c : cases) {
        TLSPRFInstance::Ptr inst = factory.new_obj(c.own_server);
        BufferComposed bc;
        for (std::size_t done = 0; done < c.listed;) {
            // Piece sizes vary from 7 to 11 and the last is clipped to land exactly on the total.
            // For 63 they are 7, 9, 8, 11, 7, 9, 8 and 4, so fields straddle piece borders.
            const std::size_t n = std::min<std::size_t>(7 + done % 5, c.listed - done);
            bc.put(BufferPtr(new BufferAllocatedRc(n, BufAllocFlags::START_FULL)));
            done += n;
        }
        bc.put(BufferPtr(new BufferAllocatedRc()));  // an empty piece at the end is passed over
        auto reader = bc.complete();
        EXPECT_EQ(inst->peer_complete(reader), c.complete) << c.own_server << " " << c.listed;
        EXPECT_EQ(bc.size(), c.listed);  // nothing consumed
    }
}

}  // namespace
}  // namespace corvane
