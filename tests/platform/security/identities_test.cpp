// Certificate identities from the token folder and from keychain files.

#include <gtest/gtest.h>
#include <sys/stat.h>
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

// Outcome of one query. labels and hashes run in parallel, so index i in both belongs to the same
// identity; both stay empty when status is not errSecSuccess.
struct Found {
    OSStatus status;
    std::vector<std::string> labels;  // the subject summaries, in query order
    std::vector<std::string> hashes;  // the public-key hashes ("" when an identity has none)
    // Holds the returned array. query() reads the dictionaries out of it with Get calls, which
    // hand over no ownership.
    CF items;
};

// Runs q and copies labels and hashes out of the result. The casts below are unchecked, so q must
// ask for references, attributes and SecMatchLimit::All; any other combination gives a result of
// another shape.
Found query(const SecItemQuery& q)
{
    Found found;
    found.status = SecItemCopyMatching(q, found.items.out());
    if (found.status != errSecSuccess)
        return found;
    const auto array = found.items.as<foundation::CFArrayRef>();
    for (foundation::CFIndex i = 0; i < foundation::CFArrayGetCount(array); ++i) {
        const auto item = static_cast<foundation::CFDictionaryRef>(foundation::CFArrayGetValueAtIndex(array, i));
        found.labels.push_back(foundation::stringFromCF(
            static_cast<foundation::CFStringRef>(foundation::CFDictionaryGetValue(item, kSecAttrLabel))));
        const auto hash = static_cast<foundation::CFDataRef>(foundation::CFDictionaryGetValue(item, kSecAttrPublicKeyHash));
        // A missing hash is kept as an empty string rather than skipped, so that hashes stays
        // aligned with labels.
        found.hashes.push_back(hash ? test::bytesOf(hash) : std::string());
        // EXPECT rather than ASSERT, because gtest's fatal assertions cannot be used in a function
        // that returns a value.
        EXPECT_TRUE(foundation::CFDictionaryGetValue(item, kSecValueRef));
    }
    return found;
}

// The shape query() relies on: references, attributes and no limit, restricted to the token access
// group. A test that wants another shape changes its own copy.
SecItemQuery tokenQuery()
{
    SecItemQuery q;
    q.itemClass = SecClass::Identity;
    q.accessGroup = kSecAttrAccessGroupToken;
    q.useDataProtectionKeychain = true;
    q.returnRef = true;
    q.returnAttributes = true;
    q.matchLimit = SecMatchLimit::All;
    return q;
}

TEST(Identities, TheTokenFolderGivesItsPairedIdentitiesInFileOrder)
{
    testing::Sandbox sandbox;
    const auto tokens = sandbox.layout().tokenDirectory(::getuid());
    EXPECT_EQ(query(tokenQuery()).status, errSecItemNotFound) << "no token folder yet";

    // b.pem is written before a.pem, so an order by time of creation would put client-ec first and
    // fail the check on the labels.
    test::writeFile(tokens / "b.pem", test::identityPem({"client-ec"}));
    test::writeFile(tokens / "a.pem", test::identityPem({"client", "spaced"}));
    test::writeFile(tokens / "c.txt", test::identityPem({"selfsigned"}));  // not a token file
    // Entries that are no identity: a certificate with another key, an encrypted key, a lone key.
    test::writeFile(tokens / "d.pem", test::readFile(pki("expired.crt")) + test::readFile(pki("revoked.key")) +
                                          test::readFile(pki("client.crt")) + test::readFile(pki("client-enc.key")) +
                                          test::readFile(pki("server.key")));
    const auto found = query(tokenQuery());
    ASSERT_EQ(found.status, errSecSuccess);
    // The two identities of a.pem come first, in their order within the file, then the one of
    // b.pem. Nothing of c.txt or d.pem may appear, and neither may make the query fail.
    EXPECT_EQ(found.labels, (std::vector<std::string>{"client1", "a b", "client-ec"}));

    // Limit one, references only: the first identity itself.
    auto one = tokenQuery();
    // With one match and no attributes the result is the bare reference, not an array of
    // dictionaries, so this query cannot go through query().
    one.matchLimit = SecMatchLimit::One;
    one.returnAttributes = false;
    CF identity;
    ASSERT_EQ(SecItemCopyMatching(one, identity.out()), errSecSuccess);
    // The type is checked before the result is cast to an identity below.
    EXPECT_EQ(foundation::CFGetTypeID(identity.get()), SecIdentityGetTypeID());
    CF certificate;
    ASSERT_EQ(SecIdentityCopyCertificate(identity.as<SecIdentityRef>(), reinterpret_cast<SecCertificateRef*>(certificate.out())),
              errSecSuccess);
    // Comparing the whole DER encoding with openssl's own conversion of client.crt shows which
    // identity came first, and that its certificate is unchanged byte for byte.
    CF der(SecCertificateCopyData(certificate.as<SecCertificateRef>()));
    const auto expected = runCommand({"openssl", "x509", "-in", pki("client.crt"), "-outform", "DER"});
    EXPECT_EQ(test::bytesOf(der.as<foundation::CFDataRef>()), expected.out);
}

// Starts from a query that succeeds, then changes one permission at a time and restores it before
// the next, so that each errSecIO has a single cause.
TEST(Identities, TokensThatAnotherUserCouldHaveWrittenAreRefused)
{
    testing::Sandbox sandbox;
    const auto folder = sandbox.layout().userDirectory(::getuid());
    const auto file = sandbox.layout().tokenDirectory(::getuid()) / "a.pem";
    test::writeFile(file, test::identityPem({"client"}));
    ASSERT_EQ(query(tokenQuery()).status, errSecSuccess);

    ::chmod(file.c_str(), 0620);
    // Mode 0620 adds only the group's write bit to 0600. One bad file fails the whole query
    // instead of being left out of the results.
    EXPECT_EQ(query(tokenQuery()).status, errSecIO) << "a token file its group may write";
    ::chmod(file.c_str(), 0600);
    ::chmod(folder.c_str(), 0777);
    EXPECT_EQ(query(tokenQuery()).status, errSecIO) << "a runtime folder others may write";
    ::chmod(folder.c_str(), 0700);
    // Giving a file to another user needs root, so this step is left out for other users.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
        EXPECT_EQ(query(tokenQuery()).status, errSecIO) << "a token file of another user";
    }
}

TEST(Identities, ThePublicKeyHashIsSha1OfThePlatformsKeyEncoding)
{
    testing::Sandbox sandbox;
    test::writeFile(sandbox.layout().tokenDirectory(::getuid()) / "keys.pem", test::identityPem({"client", "client-ec", "client-ed25519"}));
    const auto found = query(tokenQuery());
    ASSERT_EQ(found.status, errSecSuccess);
    // Fatal, because the checks below index all three hashes.
    ASSERT_EQ(found.hashes.size(), 3u);

    // For RSA the hash covers the bare RSAPublicKey structure, which -RSAPublicKey_out writes, and
    // not the SubjectPublicKeyInfo that -pubout would give.
    const auto rsa = runCommand({"openssl", "rsa", "-in", pki("client.key"), "-RSAPublicKey_out", "-outform", "DER"});
    ASSERT_EQ(rsa.status, 0);
    EXPECT_EQ(found.hashes[0], test::sha1(rsa.out));

    // The EC key's X9.63 point ends its SubjectPublicKeyInfo: 65 bytes for P-256.
    const auto ec = runCommand({"openssl", "ec", "-in", pki("client-ec.key"), "-pubout", "-outform", "DER"});
    ASSERT_EQ(ec.status, 0);
    // Guards the subtraction below: with shorter output the unsigned size would wrap, and substr
    // would throw.
    ASSERT_GT(ec.out.size(), 65u);
    // An uncompressed P-256 point is the byte 0x04 and two 32-byte coordinates, 1 + 32 + 32 = 65.
    // The DER key is 91 bytes long, so the substring starts at offset 26.
    EXPECT_EQ(found.hashes[1], test::sha1(ec.out.substr(ec.out.size() - 65)));

    EXPECT_EQ(found.hashes[2], "") << "other key types have no hash";
}

TEST(Identities, KeychainFilesAreSearchedInTheOrderOfTheSearchList)
{
    testing::Sandbox sandbox;
    const auto folder = sandbox.home() / "Library/Keychains";
    test::writeFile(folder / "corvane.keychain-db", test::identityPem({"client", "leaf-sub"}));
    test::writeFile(folder / "other.keychain-db", test::identityPem({"dashes"}));

    CF first, second, missing;
    ASSERT_EQ(SecKeychainOpen((folder / "other.keychain-db").c_str(), reinterpret_cast<SecKeychainRef*>(first.out())), errSecSuccess);
    ASSERT_EQ(SecKeychainOpen((folder / "corvane.keychain-db").c_str(), reinterpret_cast<SecKeychainRef*>(second.out())),
              errSecSuccess);
    // Opening succeeds for a file that is not there; searching it finds nothing.
    ASSERT_EQ(SecKeychainOpen((folder / "none.keychain-db").c_str(), reinterpret_cast<SecKeychainRef*>(missing.out())),
              errSecSuccess);

    SecItemQuery q;
    q.itemClass = SecClass::Identity;
    q.returnRef = true;
    q.returnAttributes = true;
    q.matchLimit = SecMatchLimit::All;
    // The order differs from that of the file names, and the missing file stands in the middle,
    // which shows that the search passes over it and goes on to the next.
    q.searchList = {first.as<SecKeychainRef>(), missing.as<SecKeychainRef>(), second.as<SecKeychainRef>()};
    EXPECT_EQ(query(q).labels, (std::vector<std::string>{"--dash", "client1", "leaf-sub"}));

    q.searchList = {missing.as<SecKeychainRef>()};
    EXPECT_EQ(query(q).status, errSecItemNotFound);
    // An empty list is an error in the query, unlike the list above, whose only file holds nothing
    // to find.
    q.searchList.clear();
    EXPECT_EQ(query(q).status, errSecParam) << "no other keychain is kept";
}

}  // namespace
}  // namespace platform::security
