// The CA digest against the openssl tool's own fingerprint, the pinned-CA rule with the shipped (empty)
// list and with a list a test passes, and which application-control protocols are handed on.

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "extension/provider/app_control.hpp"
#include "tests/support/data_files.hpp"
#include "tests/support/peer_process.hpp"

namespace {

using corvane::test::read_data;

// `openssl x509 -noout -fingerprint -sha256` of a fixture, colons removed.
std::string opensslFingerprint(const std::string& relative)
{
    auto out = corvane::test::run_tool({"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in",
                                        corvane::test::data_path(relative)});
    out = out.substr(out.find('=') + 1);
    out.erase(std::remove_if(out.begin(), out.end(), [](char c) { return c == ':' || c == '\n'; }), out.end());
    return out;
}

std::string digestError(const std::string& text)
{
    try {
        caCertificateDigest(text);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(AppControl, DigestEqualsTheOpensslFingerprintOfTheFirstCertificate)
{
    for (const char* name : {"pki/ca.crt", "pki/sub-ca.crt"}) {
        SCOPED_TRACE(name);
        const auto expected = opensslFingerprint(name);
        ASSERT_EQ(expected.size(), 64u);
        EXPECT_EQ(caCertificateDigest(read_data(name)), expected);
    }
    // A bundle is digested by its first certificate; text around it does not matter.
    EXPECT_EQ(caCertificateDigest("comment\n" + read_data("pki/sub-ca.crt") + read_data("pki/ca.crt")),
              opensslFingerprint("pki/sub-ca.crt"));
}

TEST(AppControl, TextWithoutACertificateIsAParseFailure)
{
    auto broken = read_data("pki/ca.crt");
    broken[broken.size() / 2] = '!';
    const std::string truncated = read_data("pki/ca.crt").substr(0, 200);
    const std::vector<std::string> pinned{opensslFingerprint("pki/ca.crt")};
    for (const std::string& text : {std::string(), std::string("not pem"), broken, truncated, read_data("pki/ca.key"),
                                    std::string("-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n")}) {
        EXPECT_EQ(digestError(text), "Failed to parse PEM");
        EXPECT_FALSE(isPinnedCaCertificate(text, pinned));
    }
}

TEST(AppControl, OnlyAListedDigestPinsAndTheShippedListIsEmpty)
{
    const auto ca = read_data("pki/ca.crt");
    const auto digest = opensslFingerprint("pki/ca.crt");
    EXPECT_TRUE(builtInPinnedCaDigests().empty());
    EXPECT_FALSE(isPinnedCaCertificate(ca));
    EXPECT_TRUE(isPinnedCaCertificate(ca, {opensslFingerprint("pki/sub-ca.crt"), digest}));
    EXPECT_FALSE(isPinnedCaCertificate(ca, {opensslFingerprint("pki/sub-ca.crt")}));
    // Digests are compared as the upper-case text they are.
    std::string lower = digest;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    EXPECT_FALSE(isPinnedCaCertificate(ca, {lower}));
}

TEST(AppControl, KnownProtocolsAreDeviceAndInternalOnes)
{
    for (const char* p : {"dpc1", "internal:", "internal:supported_protocols", "internal:x"})
        EXPECT_TRUE(isKnownAppControlProtocol(p)) << p;
    for (const char* p : {"", "x", "cck1", "DPC1", "dpc1 ", "dpc", "internal", "Internal:x", " internal:x"})
        EXPECT_FALSE(isKnownAppControlProtocol(p)) << p;
}

}  // namespace
