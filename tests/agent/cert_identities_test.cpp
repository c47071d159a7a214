// Certificate identities and signatures, checked against the openssl command-line tool: the PEM it
// writes, the key ids it hashes, and every signing algorithm verified by `openssl pkeyutl`.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/platform/support/run_command.hpp"
#include "tests/support/temp_dir.hpp"
#include "agent/cert_identities.hpp"
#include "agent_test_support.hpp"
#include "platform/foundation/base64.hpp"

namespace companion {
namespace {

namespace cf = platform::foundation;
using corvane::test::data_path;
// A shell line of fixed tools (the openssl CLI on files the test wrote).
platform::test::CommandResult run_command(const std::string& line)
{
    // Going through the shell lets a line use pipes and redirections.
    return platform::test::runCommand({"sh", "-c", line});
}

// Returns the standard output of a command that is expected to succeed. The check is EXPECT, not
// ASSERT, because a fatal assertion needs a function returning void; after a failure the caller
// goes on with whatever was printed.
std::string commandText(const std::string& command)
{
    const auto result = run_command(command);
    EXPECT_EQ(result.status, 0) << command;
    return result.out;
}

// The SHA-1 of the public key as the platform hashes it, from the openssl tool.
std::string rsaKeyId()
{
    // RSAPublicKey_out writes the bare PKCS#1 key, modulus and exponent, without the algorithm
    // header that pubout would add; the header would change the hash. The error stream is dropped
    // to keep the tool's notices out of the test output.
    const std::string out = commandText("openssl rsa -in " + data_path("pki/client.key") +
                                        " -RSAPublicKey_out -outform DER 2>/dev/null | openssl sha1 -r");
    // With -r the digest comes first on the line, and 20 bytes of SHA-1 make 40 hex digits; the
    // rest names the input.
    return out.substr(0, 40);
}

// An EC key's hash covers its X9.63 point: the last 65 bytes of the P-256 SubjectPublicKeyInfo.
std::string ecKeyId()
{
    // An uncompressed P-256 point is one format byte and two 32-byte coordinates, 1 + 32 + 32 =
    // 65.
    const std::string out = commandText("openssl pkey -in " + data_path("pki/client-ec.key") +
                                        " -pubout -outform DER | tail -c 65 | openssl sha1 -r");
    return out.substr(0, 40);
}

// Gives each test a fresh sandbox with the two token identities in place and HOME set to its home
// folder. No keychain file is made here; the tests that need one write it themselves.
class CertIdentities : public ::testing::Test {
protected:
    CertIdentities() { test::placeTokenIdentities(sandbox); }

    // Must be declared before home, whose initialiser reads it. Destruction runs in reverse, so
    // HOME is put back before the sandbox goes.
    platform::testing::Sandbox sandbox;
    test::ScopedHome home{sandbox.home()};
};

TEST_F(CertIdentities, TokenCertificatesAreOpensslsPemUnderTheirKeyIds)
{
    const std::string rsaPem = commandText("openssl x509 -in " + data_path("pki/client.crt") + " -outform PEM");
    const std::string ecPem = commandText("openssl x509 -in " + data_path("pki/client-ec.crt") + " -outform PEM");

    const auto records = listTokenIdentities();
    // Fatal, because the lines below index both records. Name order puts 1-rsa.pem first, so
    // record 0 is the RSA identity and record 1 the EC one.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].keyId, rsaKeyId());
    EXPECT_EQ(records[0].certificatePem, rsaPem);
    EXPECT_FALSE(records[0].subjectSummary.empty());
    EXPECT_TRUE(records[0].alias.empty());
    EXPECT_EQ(records[1].keyId, ecKeyId());

    EXPECT_EQ(tokenCertificatePem(rsaKeyId()), rsaPem);
    EXPECT_EQ(tokenCertificatePem(ecKeyId()), ecPem);
    // Key ids match by exact case: openssl prints lower-case hex, and the same id in capitals must
    // find nothing.
    std::string upper = rsaKeyId();
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(tokenCertificatePem(upper), "");
    EXPECT_EQ(keychainCertificatePem(rsaKeyId()), "");  // no keychain file yet

    // The keychain lookup above ran without a file, so success here also shows that its absence
    // was not remembered.
    test::writeFile(test::keychainFile(sandbox.home()), test::identityPem("client-ec"));
    EXPECT_EQ(keychainCertificatePem(ecKeyId()), ecPem);
}

TEST_F(CertIdentities, EveryAlgorithmOfTheTableVerifiesWithOpenssl)
{
    corvane::test::TempDir dir;
    const auto rsaPub = dir.path() / "rsa.pub";
    const auto ecPub = dir.path() / "ec.pub";
    // Verification below gets only the public halves, written out once for all rows.
    commandText("openssl pkey -in " + data_path("pki/client.key") + " -pubout -out " + rsaPub.string());
    commandText("openssl pkey -in " + data_path("pki/client-ec.key") + " -pubout -out " + ecPub.string());

    const std::string message = "the handshake transcript to be signed";
    // As long as a SHA-256 digest, for the rows whose input is signed as an already computed hash.
    const std::string digest32(32, '\x5a');
    // An RSA-2048 modulus is 2048 / 8 = 256 bytes long, and raw RSA needs a full-length input that
    // is numerically smaller than it.
    std::string modulusInput(256, '\x11');
    modulusInput[0] = '\0';  // below the modulus

    // With -rawin openssl hashes the message itself, which matches rows where the signer is given
    // a hash name. Rows without it hand over the input unhashed. The PSS rows fix the salt length
    // to that of the digest, so a signature with another salt length fails.
    const struct {
        const char* algorithm;
        const char* hash;
        const std::string* input;
        const char* verify;  // pkeyutl options; "recover" for a raw signature
    } rows[] = {
        {"ECDSA", "none", &digest32, ""},
        {"ECDSA", "SHA1", &message, "-rawin -digest sha1"},
        {"ECDSA", "SHA224", &message, "-rawin -digest sha224"},
        {"ECDSA", "SHA256", &message, "-rawin -digest sha256"},
        {"ECDSA", "SHA384", &message, "-rawin -digest sha384"},
        {"ECDSA", "SHA512", &message, "-rawin -digest sha512"},
        {"RSA_NO_PADDING", "SHA256", &modulusInput, "recover"},
        {"RSA_PKCS1_PADDING", "", &digest32, "-pkeyopt rsa_padding_mode:pkcs1"},
        {"RSA_PKCS1_PADDING", "SHA1", &message, "-rawin -digest sha1"},
        {"RSA_PKCS1_PADDING", "SHA224", &message, "-rawin -digest sha224"},
        {"RSA_PKCS1_PADDING", "SHA256", &message, "-rawin -digest sha256"},
        {"RSA_PKCS1_PADDING", "SHA384", &message, "-rawin -digest sha384"},
        {"RSA_PKCS1_PADDING", "SHA512", &message, "-rawin -digest sha512"},
        {"RSA_PKCS1_PSS_PADDING", "SHA1", &message, "-rawin -digest sha1 -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:digest"},
        {"RSA_PKCS1_PSS_PADDING", "SHA224", &message, "-rawin -digest sha224 -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:digest"},
        {"RSA_PKCS1_PSS_PADDING", "SHA256", &message, "-rawin -digest sha256 -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:digest"},
        {"RSA_PKCS1_PSS_PADDING", "SHA384", &message, "-rawin -digest sha384 -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:digest"},
        {"RSA_PKCS1_PSS_PADDING", "SHA512", &message, "-rawin -digest sha512 -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:digest"},
    };
    const std::string rsa = rsaKeyId();
    const std::string ec = ecKeyId();
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.algorithm) + "/" + row.hash);
        // Only the EC identity can make ECDSA signatures; the other rows use the RSA one.
        const bool isEc = std::string_view(row.algorithm) == "ECDSA";
        const SignResult result = signWithTokenIdentity(isEc ? ec : rsa, cf::base64Encode(*row.input), row.algorithm, row.hash);
        ASSERT_EQ(result.error, "");
        const auto signature = cf::base64Decode(result.signatureB64);
        // Fatal, since the decoded value is dereferenced below.
        ASSERT_TRUE(signature);
        const auto data = dir.write("data", *row.input);
        const auto sig = dir.write("sig", std::string(signature->view()));
        const std::string key = (isEc ? ecPub : rsaPub).string();
        // A raw signature has no padding or hash to check, so the public key operation is applied
        // to it and must give back all 256 input bytes, the leading zero included.
        if (std::string_view(row.verify) == "recover") {
            const auto recovered = run_command("openssl pkeyutl -verifyrecover -pubin -inkey " + key +
                                               " -pkeyopt rsa_padding_mode:none -in " + sig.string());
            EXPECT_EQ(recovered.out, *row.input);
            continue;
        }
        // An empty option string only adds a space to the line. The tool exits with 0 only when
        // the signature verifies.
        const auto verified = run_command("openssl pkeyutl -verify -pubin -inkey " + key + " " + row.verify + " -in " +
                                          data.string() + " -sigfile " + sig.string());
        EXPECT_EQ(verified.status, 0) << verified.out;
    }
}

TEST_F(CertIdentities, SigningFailuresNameTheirCause)
{
    const std::string input = cf::base64Encode(std::string_view("abc"));
    // The cases also fix the order of checks. The first has both an unknown id and an unknown
    // algorithm and must report the id, so the identity is looked up first. Hash names are
    // case-sensitive, and PSS, unlike PKCS1 padding, needs a named hash. An empty hash leaves the
    // message ending in the slash.
    const struct {
        std::string keyId;
        const char* algorithm;
        const char* hash;
        std::string data;
        const char* error;
    } cases[] = {
        {"00", "NOPE", "x", input, "token identity not found"},
        {ecKeyId(), "ECDSA", "sha256", input, "unsupported algorithm ECDSA/sha256"},
        {rsaKeyId(), "RSA_PKCS1_PSS_PADDING", "none", input, "unsupported algorithm RSA_PKCS1_PSS_PADDING/none"},
        {rsaKeyId(), "RSA_PKCS1_PSS_PADDING", "", input, "unsupported algorithm RSA_PKCS1_PSS_PADDING/"},
        {rsaKeyId(), "RSA_PKCS1_PADDING", "SHA256", "!!not base64", "invalid base64 sign input"},
        // No key of this id can do ECDSA: the first key is used and signing says why.
        {rsaKeyId(), "ECDSA", "SHA256", input, "SecKeyCreateSignature failed code=-50"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const SignResult result = signWithTokenIdentity(c.keyId, c.data, c.algorithm, c.hash);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.signatureB64, "");
    }
}

TEST_F(CertIdentities, KeyChoiceFollowsTheTable)
{
    namespace sec = platform::security;
    // "none" and an empty hash name mean the same: the input is already a digest.
    EXPECT_EQ(signingAlgorithm("ECDSA", "none"), sec::kSecKeyAlgorithmECDSASignatureDigestX962);
    EXPECT_EQ(signingAlgorithm("ECDSA", ""), sec::kSecKeyAlgorithmECDSASignatureDigestX962);
    // Without padding the hash name is ignored, which is why the raw row in the table above could
    // pass SHA256.
    EXPECT_EQ(signingAlgorithm("RSA_NO_PADDING", "anything"), sec::kSecKeyAlgorithmRSASignatureRaw);
    EXPECT_EQ(signingAlgorithm("RSA_PKCS1_PADDING", "none"), sec::kSecKeyAlgorithmRSASignatureDigestPKCS1v15Raw);
    // Names must match exactly, so another case or an added hyphen gives null instead of a near
    // match.
    EXPECT_EQ(signingAlgorithm("ecdsa", "SHA256"), nullptr);
    EXPECT_EQ(signingAlgorithm("ECDSA", "SHA-256"), nullptr);
}

TEST_F(CertIdentities, KeychainFileFollowsHome)
{
    test::writeFile(test::keychainFile(sandbox.home()), test::identityPem("client"));
    const std::string input = cf::base64Encode(std::string_view("abc"));
    EXPECT_NE(keychainCertificatePem(rsaKeyId()), "");
    // An empty error is how a signing result reports success.
    EXPECT_EQ(signWithKeychainIdentity(rsaKeyId(), input, "RSA_PKCS1_PADDING", "SHA256").error, "");

    // Nested inside the fixture's own HOME setting: it is destroyed when the test body ends,
    // before the fixture restores the outer value. The keychain file stays on disk, so the
    // failures below come from HOME alone and show that it is read again on each call.
    test::ScopedHome unset(std::nullopt);
    EXPECT_EQ(keychainCertificatePem(rsaKeyId()), "");
    EXPECT_EQ(signWithKeychainIdentity(rsaKeyId(), input, "RSA_PKCS1_PADDING", "SHA256").error,
              "keychain identity not found");
    EXPECT_TRUE(sandbox.log().contains("[keychain] HOME unset"));
}

}  // namespace
}  // namespace companion
