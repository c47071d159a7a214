// Signatures of token identities' keys, checked by the openssl command line as the outside oracle.

#include "platform/security/key.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include "../support/run_command.hpp"
#include "platform/runtime/layout.hpp"
#include "platform/security/certificate.hpp"
#include "platform/security/constants.hpp"
#include "platform/security/keychain.hpp"
#include "platform/testing/sandbox.hpp"
#include "security_test_support.hpp"

namespace platform::security {
namespace {

using test::CF;
using test::pki;
using test::runCommand;

// The private key of the one token identity made from `stem`'s certificate and key.
CF tokenKey(const testing::Sandbox& sandbox, const std::string& stem)
{
    // The identity exists only as this file: certificate first, then its key, in the current
    // user's token folder. It has to be in place before the query below runs.
    test::writeFile(sandbox.layout().tokenDirectory(::getuid()) / (stem + ".pem"), test::identityPem({stem}));
    SecItemQuery query;
    query.itemClass = SecClass::Identity;
    // The query names no label or certificate, so it picks out the right identity only while the
    // folder holds a single one.
    query.accessGroup = kSecAttrAccessGroupToken;
    query.returnRef = true;
    CF identity;
    EXPECT_EQ(SecItemCopyMatching(query, identity.out()), errSecSuccess);
    CF key;
    // The call writes its reference through the holder's own slot, so `key` owns the result.
    // `identity` lets its reference go when the function returns.
    EXPECT_EQ(SecIdentityCopyPrivateKey(identity.as<SecIdentityRef>(), reinterpret_cast<SecKeyRef*>(key.out())), errSecSuccess);
    // Taking the file away lets the next call in the same sandbox find its own identity alone: the
    // tests ask for "client" and then "client-ec". The returned key is used after this, so signing
    // has to work with the file gone.
    std::filesystem::remove(sandbox.layout().tokenDirectory(::getuid()) / (stem + ".pem"));
    return key;
}

// Gives the raw hash bytes, not hex: 32 of them for "SHA256". `name` has to be one OpenSSL knows;
// the raw row, whose hash is "", takes other branches and doesn't reach this.
std::string digest(const std::string& name, const std::string& message)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(message.data(), message.size(), out, &size, EVP_get_digestbyname(name.c_str()), nullptr);
    return std::string(reinterpret_cast<const char*>(out), size);
}

// Returns an empty holder when the key refuses. A caller that wants the reason passes `error`,
// which should be empty on entry: out() hands over the slot, and a reference already in it would
// be overwritten without being released.
CF sign(const CF& key, SecKeyAlgorithm algorithm, const std::string& input, CF* error = nullptr)
{
    // The length is given explicitly because inputs are binary; rawInput() starts with a zero
    // byte.
    CF data(foundation::CFDataCreate(foundation::kCFAllocatorDefault, reinterpret_cast<const std::uint8_t*>(input.data()),
                                     static_cast<foundation::CFIndex>(input.size())));
    return CF(SecKeyCreateSignature(key.as<SecKeyRef>(), algorithm, data.as<foundation::CFDataRef>(),
                                    error ? reinterpret_cast<foundation::CFErrorRef*>(error->out()) : nullptr));
}

// What the key is handed: the whole message, which it hashes itself; a hash already made; or a
// block as long as the modulus, signed with neither hashing nor padding.
enum class Input { Message, Digest, Raw };

struct Row {
    // More than a trace label: the byte-for-byte test picks its rows by finding "RSA PKCS1 SHA" in
    // it, so renaming a row can drop it from that test.
    const char* name;
    SecKeyAlgorithm algorithm;
    const char* stem;    // the test PKI's key
    Input input;
    const char* hash;    // the digest the row hashes with, or "" for none
    // Added to the end of the pkeyutl -verify command. The ECDSA rows need none, as there is no
    // padding to choose.
    std::vector<std::string> verifyOptions;
};

// The table is built on the first call, which comes from a test body and so after static
// initialisation. A row added here is picked up by the loops of all three tests.
const std::vector<Row>& rows()
{
    // Naming the digest makes pkeyutl expect the PKCS#1 structure that identifies the hash around
    // it. The "RSA PKCS1 digest" row leaves the option out, because there the bare 32 bytes are
    // what gets padded.
    const auto pkcs1 = [](const char* h) { return std::vector<std::string>{"-pkeyopt", std::string("digest:") + h}; };
    // PSS verification also fixes the salt length: "digest" demands a salt as long as the hash, 32
    // bytes for sha256, so a signature with another salt length fails.
    const auto pss = [](const char* h) {
        return std::vector<std::string>{"-pkeyopt", "rsa_padding_mode:pss", "-pkeyopt", "rsa_pss_saltlen:digest", "-pkeyopt",
                                        std::string("digest:") + h};
    };
    static const std::vector<Row> table = {
        {"RSA raw", kSecKeyAlgorithmRSASignatureRaw, "client", Input::Raw, "", {"-pkeyopt", "rsa_padding_mode:none"}},
        {"RSA PKCS1 digest", kSecKeyAlgorithmRSASignatureDigestPKCS1v15Raw, "client", Input::Digest, "SHA256",
         {"-pkeyopt", "rsa_padding_mode:pkcs1"}},
        {"RSA PKCS1 SHA1", kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA1, "client", Input::Message, "SHA1", pkcs1("sha1")},
        {"RSA PKCS1 SHA224", kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA224, "client", Input::Message, "SHA224", pkcs1("sha224")},
        {"RSA PKCS1 SHA256", kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA256, "client", Input::Message, "SHA256", pkcs1("sha256")},
        {"RSA PKCS1 SHA384", kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA384, "client", Input::Message, "SHA384", pkcs1("sha384")},
        {"RSA PKCS1 SHA512", kSecKeyAlgorithmRSASignatureMessagePKCS1v15SHA512, "client", Input::Message, "SHA512", pkcs1("sha512")},
        {"RSA PSS SHA1", kSecKeyAlgorithmRSASignatureMessagePSSSHA1, "client", Input::Message, "SHA1", pss("sha1")},
        {"RSA PSS SHA224", kSecKeyAlgorithmRSASignatureMessagePSSSHA224, "client", Input::Message, "SHA224", pss("sha224")},
        {"RSA PSS SHA256", kSecKeyAlgorithmRSASignatureMessagePSSSHA256, "client", Input::Message, "SHA256", pss("sha256")},
        {"RSA PSS SHA384", kSecKeyAlgorithmRSASignatureMessagePSSSHA384, "client", Input::Message, "SHA384", pss("sha384")},
        {"RSA PSS SHA512", kSecKeyAlgorithmRSASignatureMessagePSSSHA512, "client", Input::Message, "SHA512", pss("sha512")},
        {"ECDSA digest", kSecKeyAlgorithmECDSASignatureDigestX962, "client-ec", Input::Digest, "SHA256", {}},
        {"ECDSA SHA1", kSecKeyAlgorithmECDSASignatureMessageX962SHA1, "client-ec", Input::Message, "SHA1", {}},
        {"ECDSA SHA224", kSecKeyAlgorithmECDSASignatureMessageX962SHA224, "client-ec", Input::Message, "SHA224", {}},
        {"ECDSA SHA256", kSecKeyAlgorithmECDSASignatureMessageX962SHA256, "client-ec", Input::Message, "SHA256", {}},
        {"ECDSA SHA384", kSecKeyAlgorithmECDSASignatureMessageX962SHA384, "client-ec", Input::Message, "SHA384", {}},
        {"ECDSA SHA512", kSecKeyAlgorithmECDSASignatureMessageX962SHA512, "client-ec", Input::Message, "SHA512", {}},
    };
    return table;
}

const std::string kMessage = "the client's handshake transcript";

// One modulus length (2048 bits) of input below the modulus.
std::string rawInput()
{
    // 256 bytes are 2048 bits. With the first byte zero the number is below 2^2040, while a
    // 2048-bit modulus is at least 2^2047.
    std::string input(256, '\x5a');
    input[0] = '\0';
    return input;
}

TEST(Signing, EveryAlgorithmVerifiesWithOpenssl)
{
    testing::Sandbox sandbox;
    const auto work = sandbox.root();
    test::writeFile(work / "message.bin", kMessage);
    const CF rsa = tokenKey(sandbox, "client");
    const CF ec = tokenKey(sandbox, "client-ec");
    for (const auto& row : rows()) {
        SCOPED_TRACE(row.name);
        // Any stem other than "client" gets the EC key, so a row with a third stem would need its
        // own key here.
        const CF& key = std::string(row.stem) == "client" ? rsa : ec;
        const std::string input = row.input == Input::Raw      ? rawInput()
                                  : row.input == Input::Digest ? digest(row.hash, kMessage)
                                                               : kMessage;
        // A failed ASSERT leaves the test, so the rows after it are not tried; the EXPECTs further
        // down let the loop go on.
        ASSERT_TRUE(SecKeyIsAlgorithmSupported(key.as<SecKeyRef>(), kSecKeyOperationTypeSign, row.algorithm));
        const CF signature = sign(key, row.algorithm, input);
        ASSERT_TRUE(signature.get());
        test::writeFile(work / "signature.bin", test::bytesOf(signature.as<foundation::CFDataRef>()));
        if (row.input == Input::Raw) {
            // openssl 3.0's pkeyutl verifies at most a digest's length; without padding, verifying is the
            // public key's raw operation, which must give the input back.
            const auto recovered = runCommand({"openssl", "pkeyutl", "-encrypt", "-certin", "-inkey", pki("client.crt"),
                                               "-pkeyopt", "rsa_padding_mode:none", "-in", (work / "signature.bin").string()});
            EXPECT_EQ(recovered.status, 0);
            // The comparison covers the leading zero byte too, since openssl writes the full
            // modulus length when there is no padding.
            EXPECT_EQ(recovered.out, input);
            continue;
        }
        // pkeyutl verifies a digest.
        test::writeFile(work / "input.bin", row.input == Input::Message ? digest(row.hash, kMessage) : input);
        // The public key comes from the certificate, so success also shows that the identity's key
        // and certificate belong together.
        std::vector<std::string> argv = {"openssl", "pkeyutl", "-verify", "-certin", "-inkey", pki(std::string(row.stem) + ".crt"),
                                         "-in", (work / "input.bin").string(), "-sigfile", (work / "signature.bin").string()};
        argv.insert(argv.end(), row.verifyOptions.begin(), row.verifyOptions.end());
        const auto verified = runCommand(argv);
        EXPECT_EQ(verified.status, 0) << verified.out;
        EXPECT_NE(verified.out.find("Signature Verified Successfully"), std::string::npos) << verified.out;
    }
}

// Raw RSA and PKCS#1 v1.5 use no randomness, so one key and input have exactly one signature. PSS
// salts and ECDSA nonces change from call to call, which is why those rows are skipped.
TEST(Signing, DeterministicSignaturesEqualOpensslsByteForByte)
{
    testing::Sandbox sandbox;
    const auto work = sandbox.root();
    test::writeFile(work / "message.bin", kMessage);
    test::writeFile(work / "raw.bin", rawInput());
    const CF rsa = tokenKey(sandbox, "client");
    // The path of the key file the token identity was made from, so both sides sign with the same
    // private key.
    const std::string key = pki("client.key");
    for (const auto& row : rows()) {
        if (row.algorithm != kSecKeyAlgorithmRSASignatureRaw &&
            std::string(row.name).find("RSA PKCS1 SHA") == std::string::npos)
            continue;
        SCOPED_TRACE(row.name);
        const bool raw = row.input == Input::Raw;
        const CF signature = sign(rsa, row.algorithm, raw ? rawInput() : kMessage);
        ASSERT_TRUE(signature.get());
        // The dgst option is the lower-case hash name: "SHA256" becomes "-sha256". The raw row's
        // empty name goes unused.
        std::string lower = row.hash;
        for (auto& c : lower)
            c = static_cast<char>(std::tolower(c));
        const auto expected =
            // openssl 3.0's pkeyutl signs at most a digest's length; the private key's raw operation is its
            // decryption without padding.
            raw ? runCommand({"openssl", "pkeyutl", "-decrypt", "-inkey", key, "-pkeyopt", "rsa_padding_mode:none", "-in",
                              (work / "raw.bin").string()})
                : runCommand({"openssl", "dgst", "-" + lower, "-sign", key, (work / "message.bin").string()});
        ASSERT_EQ(expected.status, 0);
        EXPECT_EQ(test::bytesOf(signature.as<foundation::CFDataRef>()), expected.out);
    }
}

TEST(Signing, KeysAnswerByTypeAndRefuseWhatTheyCannotSign)
{
    testing::Sandbox sandbox;
    const CF rsa = tokenKey(sandbox, "client");
    const CF ec = tokenKey(sandbox, "client-ec");
    for (const auto& row : rows()) {
        SCOPED_TRACE(row.name);
        const bool isRsa = std::string(row.stem) == "client";
        // The stem that chooses a row's key also says which answer is expected: each algorithm
        // must be accepted by one key and turned down by the other.
        EXPECT_EQ(SecKeyIsAlgorithmSupported(rsa.as<SecKeyRef>(), kSecKeyOperationTypeSign, row.algorithm), isRsa);
        EXPECT_EQ(SecKeyIsAlgorithmSupported(ec.as<SecKeyRef>(), kSecKeyOperationTypeSign, row.algorithm), !isRsa);
    }

    const struct {
        const char* name;
        // A reference, because CF can't be copied; `rsa` and `ec` outlive the array.
        const CF& key;
        SecKeyAlgorithm algorithm;
        // Sizes sit right at the limits. Raw input must be exactly 256 bytes, so 255 and 257 fail,
        // and 256 bytes of 0xff make 2^2048 - 1, which no 2048-bit modulus exceeds. PKCS#1 v1.5
        // padding takes at least 11 bytes, leaving 256 - 11 = 245 for the digest, so 246 is one
        // too many.
        std::string input;
    } refused[] = {
        {"an EC key with an RSA algorithm", ec, kSecKeyAlgorithmRSASignatureMessagePSSSHA256, kMessage},
        {"an RSA key with an ECDSA algorithm", rsa, kSecKeyAlgorithmECDSASignatureDigestX962, std::string(32, 'd')},
        {"an unknown algorithm", rsa, CRVN_CFSTR("sign:RSA:message-PSS:MD5"), kMessage},
        {"raw RSA one byte short", rsa, kSecKeyAlgorithmRSASignatureRaw, rawInput().substr(1)},
        {"raw RSA one byte long", rsa, kSecKeyAlgorithmRSASignatureRaw, rawInput() + "x"},
        {"raw RSA not below the modulus", rsa, kSecKeyAlgorithmRSASignatureRaw, std::string(256, '\xff')},
        {"a PKCS#1 digest too long to pad", rsa, kSecKeyAlgorithmRSASignatureDigestPKCS1v15Raw, std::string(246, 'd')},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        // A fresh holder for each case, so an error left by an earlier refusal can't satisfy the
        // check below.
        CF error;
        const CF signature = sign(c.key, c.algorithm, c.input, &error);
        EXPECT_FALSE(signature.get());
        // Stops here when no error was set, since the checks that follow read its domain and code.
        ASSERT_TRUE(error.get());
        EXPECT_EQ(foundation::stringFromCF(foundation::CFErrorGetDomain(error.as<foundation::CFErrorRef>())),
                  kOSStatusErrorDomain);
        EXPECT_EQ(foundation::CFErrorGetCode(error.as<foundation::CFErrorRef>()), errSecParam);
    }
    // The longest input PKCS#1 v1.5 can pad still signs.
    EXPECT_TRUE(sign(rsa, kSecKeyAlgorithmRSASignatureDigestPKCS1v15Raw, std::string(245, 'd')).get());
}

}  // namespace
}  // namespace platform::security
