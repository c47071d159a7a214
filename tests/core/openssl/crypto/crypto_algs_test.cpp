/*
 * Checks the algorithm table: lookup by name, the sizes and modes in its rows, and which rows may
 * serve the data channel. That permission is a flag in the table itself, shared by the whole
 * process: allow_default_dc_algs sets it, and legal_dc_cipher throws for a cipher that lacks it.
 * Tests that depend on the flags therefore make their own decision first, except the one that
 * needs an untouched table and runs in a new process.
 */
#include "core/corvane/openssl/crypto/crypto_algs.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "core/corvane/openssl/crypto/openssl_crypto_api.hpp"
#include "tests/core/openssl/crypto/crypto_test_util.hpp"

using namespace corvane;
namespace CA = corvane::CryptoAlgs;

namespace {

// Reads the flags as they stand at the moment of the call, so it belongs after the decision under
// test.
std::set<std::string> allowed_names()
{
    std::set<std::string> names;
    CA::for_each([&](CA::Type, const CA::Alg& alg) {
        if (alg.flags & CA::DC_ALLOWED)
            names.insert(alg.name);
        return true;
    });
    return names;
}

// The fallback text matches none of the expected messages, so a call that does not throw shows up
// as a mismatch.
template <typename Fn>
std::string what_of(Fn fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no exception";
}

}  // namespace

// Runs in a freshly started copy of this program, so no earlier test has touched the table.
TEST(CryptoAlgs, NoRowIsLegalBeforeTheFirstDecision)
{
    // The "fast" style would fork the running process and inherit flags set by earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            for (std::uint32_t t = 0; t < CA::SIZE; ++t) {
                // A normal return for even one row ends the child with code 1; code 0 needs a
                // throw for each row.
                try {
                    CA::legal_dc_cipher(static_cast<CA::Type>(t));
                    std::exit(1);
                } catch (const CA::crypto_alg&) {
                }
            }
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

TEST(CryptoAlgs, LookupIgnoresAsciiCaseOnly)
{
    EXPECT_EQ(CA::lookup("chacha20-poly1305"), CA::CHACHA20_POLY1305);
    EXPECT_EQ(CA::lookup("None"), CA::NONE);
    EXPECT_EQ(CA::lookup("AES-256-CTR"), CA::AES_256_CTR);
    EXPECT_EQ(CA::lookup("des-ede3-cbc"), CA::DES_EDE3_CBC);
    // An extra hyphen or a leading space makes the name unknown, and the message repeats the name
    // unchanged.
    EXPECT_EQ(what_of([] { CA::lookup("SHA-256"); }), "crypto_alg: SHA-256: not found");
    EXPECT_EQ(what_of([] { CA::lookup(" SHA256"); }), "crypto_alg:  SHA256: not found");
}

TEST(CryptoAlgs, NameAndIndexChecks)
{
    EXPECT_STREQ(CA::name(CA::NONE), "none");
    // The second argument replaces the name only for NONE; SHA1 keeps its own.
    EXPECT_STREQ(CA::name(CA::NONE, "[null-cipher]"), "[null-cipher]");
    EXPECT_STREQ(CA::name(CA::SHA1, "[null-cipher]"), "SHA1");
    EXPECT_EQ(what_of([] { CA::name(static_cast<CA::Type>(19)); }), "crypto_alg_index");
    EXPECT_EQ(what_of([] { CA::legal_dc_cipher(static_cast<CA::Type>(19)); }), "crypto_alg_index");
    EXPECT_EQ(what_of([] { CA::size(static_cast<CA::Type>(19)); }), "crypto_alg_index");
}

TEST(CryptoAlgs, RowsCarryTheirSizesAndLimits)
{
    EXPECT_EQ(CA::size(CA::DES_EDE3_CBC), 24u);
    EXPECT_EQ(CA::iv_length(CA::AES_256_GCM), 12u);
    EXPECT_EQ(CA::block_size(CA::BF_CBC), 8u);
    EXPECT_EQ(CA::mode(CA::NONE), CA::CBC_HMAC);
    EXPECT_EQ(CA::mode(CA::AES_256_CTR), CA::NO_MODE);
    EXPECT_EQ(CA::mode(CA::CHACHA20_POLY1305), CA::AEAD);
    // The cast has to come before the shift, because 1 << 36 does not fit into a 32-bit int.
    EXPECT_EQ(CA::aead_usage_limit(CA::AES_128_GCM), (std::uint64_t(1) << 36) - 1);
    EXPECT_EQ(CA::aead_usage_limit(CA::CHACHA20_POLY1305), 0u);
    EXPECT_EQ(CA::size(CA::SHA512), 64u);
}

TEST(CryptoAlgs, ForEachVisitsEveryRowInOrderWhateverThePredicateAnswers)
{
    std::uint32_t next = 0;
    CA::for_each([&](CA::Type t, const CA::Alg&) {
        EXPECT_EQ(t, next++);
        return false;
    });
    // The rows run from 0 to 18, which makes 19 the first invalid index, as used in the other
    // tests.
    EXPECT_EQ(next, 19u);
    EXPECT_THROW(CA::for_each({}), std::bad_function_call);
}

TEST(CryptoAlgs, DefaultDataChannelAlgorithmsFollowTheFlags)
{
    const std::set<std::string> aead = {"AES-128-GCM", "AES-192-GCM", "AES-256-GCM", "CHACHA20-POLY1305"};
    std::set<std::string> modern = aead;
    modern.insert({"AES-128-CBC", "AES-192-CBC", "AES-256-CBC", "SHA1", "SHA224", "SHA256", "SHA384", "SHA512"});
    std::set<std::string> all = modern;
    all.insert({"none", "DES-CBC", "DES-EDE3-CBC", "BF-CBC", "MD5"});

    // Preferred outranks legacy: with both set, only the AEAD rows remain. From case to case the
    // expected set never shrinks, so flags left over from an earlier case would not show here;
    // EachDecisionStartsAfresh goes from wide to narrow for that.
    struct Case {
        bool preferred, legacy;
        const std::set<std::string>* expected;
    } cases[] = {{true, false, &aead}, {true, true, &aead}, {false, false, &modern}, {false, true, &all}};

    test::LibCtx libctx({"default", "legacy"});
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "preferred=" << c.preferred << " legacy=" << c.legacy);
        CA::allow_default_dc_algs<OpenSSLCryptoAPI>(libctx.get(), c.preferred, c.legacy);
        EXPECT_EQ(allowed_names(), *c.expected);
    }
}

TEST(CryptoAlgs, EachDecisionStartsAfresh)
{
    test::LibCtx libctx({"default", "legacy"});
    CA::allow_default_dc_algs<OpenSSLCryptoAPI>(libctx.get(), false, true);
    EXPECT_EQ(CA::legal_dc_cipher(CA::NONE), CA::NONE);
    EXPECT_EQ(CA::legal_dc_cipher(CA::AES_256_CBC), CA::AES_256_CBC);

    CA::allow_default_dc_algs<OpenSSLCryptoAPI>(libctx.get(), true, false);
    EXPECT_EQ(what_of([] { CA::legal_dc_cipher(CA::AES_256_CBC); }),
              "crypto_alg: AES-256-CBC: bad cipher for data channel use");
    EXPECT_EQ(what_of([] { CA::legal_dc_cipher(CA::NONE); }), "crypto_alg: none: bad cipher for data channel use");
    // A digest is never a legal data-channel cipher.
    EXPECT_EQ(what_of([] { CA::legal_dc_cipher(CA::SHA256); }),
              "crypto_alg: SHA256: bad cipher for data channel use");
}

TEST(CryptoAlgs, CiphersTheContextCannotSupplyAreNotAllowed)
{
    test::LibCtx libctx({"default"});
    // Legacy algorithms are asked for, but DES-CBC and BF-CBC need the legacy provider, which this
    // context lacks.
    CA::allow_default_dc_algs<OpenSSLCryptoAPI>(libctx.get(), false, true);
    const auto names = allowed_names();
    EXPECT_FALSE(names.count("DES-CBC"));
    EXPECT_FALSE(names.count("BF-CBC"));
    // Three-key triple DES lives in the default provider.
    EXPECT_TRUE(names.count("DES-EDE3-CBC"));
    // Digests pass on their size alone, whether or not the context offers them.
    EXPECT_TRUE(names.count("MD5"));
    // These two stay out for another reason: the test of the default sets shows that no setting
    // allows them, even with both providers loaded.
    EXPECT_FALSE(names.count("MD4"));
    EXPECT_FALSE(names.count("AES-256-CTR"));
}
