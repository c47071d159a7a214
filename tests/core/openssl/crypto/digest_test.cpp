/*
 * Runs published test vectors through DigestContext directly and through an instance from the
 * factory, expecting the same digest from both, then checks how failures are reported. A context
 * goes through init, update and final in that order, and after final it refuses further work.
 */
#include "core/corvane/openssl/crypto/openssl_digest.hpp"

#include <gtest/gtest.h>

#include <openssl/err.h>

#include "core/corvane/openssl/crypto/digest_factory.hpp"
#include "core/corvane/openssl/crypto/openssl_crypto_api.hpp"
#include "tests/core/openssl/crypto/crypto_test_util.hpp"

using namespace corvane;
using test::Bytes;
using test::to_hex;
namespace CA = corvane::CryptoAlgs;
using Digest = OpenSSLCrypto::DigestContext;

namespace {
// The digest is compared as text with the output of to_hex, so it is written in lower case; source
// only labels a failure.
struct Vector {
    const char* source;
    CA::Type type;
    const char* message;
    const char* digest;
};

const Vector vectors[] = {
    {"FIPS 180-4 SHA-1 abc", CA::SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"FIPS 180-4 SHA-224 abc", CA::SHA224, "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
    {"FIPS 180-4 SHA-256 abc", CA::SHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"FIPS 180-4 SHA-384 abc", CA::SHA384, "abc",
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {"FIPS 180-4 SHA-512 abc", CA::SHA512, "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
     "454d4423643ce80e2a9ac94fa54ca49f"},
    {"RFC 1321 MD5 abc", CA::MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"RFC 1321 MD5 empty", CA::MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
    {"RFC 1320 MD4 abc", CA::MD4, "abc", "a448017aaf21d8525fc10ae87aa6729d"},
    {"RFC 1320 MD4 empty", CA::MD4, "", "31d6cfe0d16ae931b73c59d7e0c089c0"},
};
}  // namespace

// MD4 is only in the legacy provider, so the vectors run in a context that has it.
TEST(DigestContext, KnownAnswersThroughContextAndFactory)
{
    test::LibCtx libctx({"default", "legacy"});
    CryptoDigestFactory<OpenSSLCryptoAPI> factory(libctx.get());
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.source);
        const Bytes msg = test::bytes_of(v.message);
        unsigned char out[Digest::MAX_DIGEST_SIZE];

        Digest d;
        EXPECT_EQ(d.size(), 0u);
        d.init(v.type, libctx.get());
        d.update(msg.data(), msg.size());
        // final writes the digest and returns its length, which tells to_hex how much of the
        // buffer to read: 16 bytes for MD5, 64 for SHA512.
        EXPECT_EQ(to_hex(out, d.final(out)), v.digest);
        EXPECT_EQ(d.size(), CA::size(v.type));

        // The factory hands out an instance that is already started, so update follows without an
        // init.
        DigestInstance::Ptr inst = factory.new_digest(v.type);
        inst->update(msg.data(), msg.size());
        EXPECT_EQ(to_hex(out, inst->final(out)), v.digest);
    }
}

TEST(DigestContext, FailuresNameTheStep)
{
    Digest d;
    try {
        // A cipher row has a valid index but is no digest; the message gives the name of the row.
        d.init(CA::AES_256_GCM, nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const Digest::openssl_digest_error& e) {
        EXPECT_STREQ(e.what(), "openssl_digest_error: AES-256-GCM: not usable");
    }
    // MD4 is missing from a context without the legacy provider.
    test::LibCtx no_legacy({"default"});
    CryptoDigestFactory<OpenSSLCryptoAPI> factory(no_legacy.get());
    try {
        // MD4 is a digest row, so the failure comes from starting it in this context, and the
        // message names that step instead of the row.
        factory.new_digest(CA::MD4);
        ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "openssl_digest_error: EVP_DigestInit");
    }
    EXPECT_EQ(ERR_peek_error(), 0u);

    // After final the context must be started again.
    unsigned char out[Digest::MAX_DIGEST_SIZE];
    // The failed init at the top does not spoil d, which can still be started. Calling final
    // without an update is allowed too.
    d.init(CA::SHA256, nullptr);
    d.final(out);
    EXPECT_THROW(d.update(out, 1), Digest::openssl_digest_error);
    EXPECT_THROW(d.final(out), Digest::openssl_digest_error);
}
