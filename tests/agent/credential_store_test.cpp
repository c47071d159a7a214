// The credential store over the sandbox's memory keychain: what it writes, what it refuses, and how
// each keychain status becomes a result.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "agent/credential_entry.hpp"
#include "agent/credential_store.hpp"
#include "platform/security/keychain.hpp"
#include "platform/testing/sandbox.hpp"
#include "shared/cf_wrap.hpp"

namespace companion {
namespace {

namespace cf = platform::foundation;
namespace sec = platform::security;
using platform::security::KeychainCall;

// The sandbox's manual clock starts at 2025-01-01T00:00:00Z.
const std::string kSavedAt = "\"_savedAt\":1735689600";

// Service and account together identify an item. storedText and plant both start from this query,
// so they reach the same items as the store under test.
sec::SecItemQuery itemQuery(const std::string& profile)
{
    sec::SecItemQuery query;
    query.service = kCredentialService;
    query.account = profile;
    return query;
}

// The item's bytes, or nullopt when there is none.
std::optional<std::string> storedText(const std::string& profile)
{
    auto query = itemQuery(profile);
    // Without this flag the query would not ask for the item's bytes, and the cast to data below
    // relies on them.
    query.returnData = true;
    crvn_utils::CFWrap<cf::CFTypeRef> result;
    if (sec::SecItemCopyMatching(query, result.out()) != sec::errSecSuccess)
        return std::nullopt;
    const auto data = static_cast<cf::CFDataRef>(result.get());
    // The bytes are copied with their length while the wrapper still holds the data, so the string
    // outlives it and NUL bytes do not cut it short.
    return std::string(reinterpret_cast<const char*>(cf::CFDataGetBytePtr(data)),
                       static_cast<std::size_t>(cf::CFDataGetLength(data)));
}

// Puts raw text into the keychain, past the store's own checks, so that tests can start from
// entries saveCredentials would not write. It adds and never updates, so the profile must not have
// an item yet.
void plant(const std::string& profile, const std::string& text)
{
    auto attributes = itemQuery(profile);
    attributes.valueData = sec::secretBytes(text);
    ASSERT_EQ(sec::SecItemAdd(attributes, nullptr), sec::errSecSuccess);
}

FieldMap fields(std::initializer_list<std::pair<const char*, std::string>> entries)
{
    FieldMap map;
    for (const auto& [name, value] : entries)
        map.emplace(name, corvane::SecretString(value));
    return map;
}

// Each test gets a new fixture and so its own sandbox, which is why the tests can reuse the
// profile name "p".
class CredentialStore : public ::testing::Test {
protected:
    platform::testing::Sandbox sandbox;
};

TEST_F(CredentialStore, SaveWritesTheCompactEntryAndLoadReadsItBack)
{
    ASSERT_EQ(saveCredentials("work", fields({{"user", "alice"}, {"Pass", "s3cr\"t\\"}})), CredStoreOk);
    // Upper case sorts before the underscore, lower case after it.
    EXPECT_EQ(storedText("work"), "{\"Pass\":\"s3cr\\\"t\\\\\"," + kSavedAt + ",\"user\":\"alice\"}");

    // The save time is part of the stored text but must not come back as a field.
    FieldMap loaded;
    ASSERT_EQ(loadCredentials("work", loaded), CredStoreOk);
    EXPECT_EQ(loaded, fields({{"Pass", "s3cr\"t\\"}, {"user", "alice"}}));
    bool found = false;
    EXPECT_EQ(hasCredentials("work", found), CredStoreOk);
    EXPECT_TRUE(found);
    EXPECT_TRUE(sandbox.log().contains("[credscore] saved profile=work"));
    // The log may name the profile, but not the value of a field.
    EXPECT_FALSE(sandbox.log().contains("alice"));
}

TEST_F(CredentialStore, EscapesControlBytesAndKeepsUtf8)
{
    ASSERT_EQ(saveCredentials("p", fields({{"v", std::string("a\tb\x01/\xc3\xa9\x7f\n\r\b\f")}})), CredStoreOk);
    EXPECT_EQ(storedText("p"), "{" + kSavedAt + ",\"v\":\"a\\tb\\u0001/\xc3\xa9\x7f\\n\\r\\b\\f\"}");
}

TEST_F(CredentialStore, RefusedFieldsKeepOrDropTheirOldValueAndTheSaveSucceeds)
{
    // A save merges into the stored entry: the second save does not name "keep", and it must still
    // be there afterwards.
    ASSERT_EQ(saveCredentials("p", fields({{"big", "old"}, {"nul", "old"}, {"keep", "k"}})), CredStoreOk);
    // 4097 bytes and a NUL are refused: the old value stays.
    ASSERT_EQ(saveCredentials("p", fields({{"big", std::string(4097, 'x')}, {"nul", std::string("a\0b", 3)}})),
              CredStoreOk);
    FieldMap loaded;
    ASSERT_EQ(loadCredentials("p", loaded), CredStoreOk);
    EXPECT_EQ(loaded, fields({{"big", "old"}, {"keep", "k"}, {"nul", "old"}}));
    EXPECT_TRUE(sandbox.log().contains("[credscore] reject field key=big (oversize or NUL)"));

    // 4096 bytes are stored.
    ASSERT_EQ(saveCredentials("p", fields({{"big", std::string(4096, 'y')}})), CredStoreOk);
    ASSERT_EQ(loadCredentials("p", loaded), CredStoreOk);
    EXPECT_EQ(loaded.at("big").size(), 4096u);
}

// The cap counts the fields only, "_savedAt" never: fields of exactly 16384 bytes (names included) are
// stored, and saving one again at its size keeps it; a field that would pass the cap is removed, its
// old value too, and the save still succeeds.
TEST_F(CredentialStore, TheEntryCapCountsTheFieldsOnly)
{
    // Three fields of 1 + 4096 bytes make 12291, and the fourth adds 1 + 4092, for exactly 16384.
    ASSERT_EQ(saveCredentials("p", fields({{"a", std::string(4096, 'a')},
                                           {"b", std::string(4096, 'b')},
                                           {"c", std::string(4096, 'c')},
                                           {"d", std::string(4092, 'd')}})),
              CredStoreOk);
    // The new value has to be counted in place of the old one. Counted on top of it, the total
    // would be 16384 + 4097 and the field would be refused.
    ASSERT_EQ(saveCredentials("p", fields({{"a", std::string(4096, 'A')}})), CredStoreOk);
    FieldMap loaded;
    ASSERT_EQ(loadCredentials("p", loaded), CredStoreOk);
    ASSERT_EQ(loaded.size(), 4u);
    EXPECT_EQ(loaded.at("a").view(), std::string(4096, 'A'));
    EXPECT_FALSE(sandbox.log().contains("entry-total cap"));

    // One byte more than before gives 16385. The value is within the limit for a single field, so
    // only the entry cap can refuse it. Unlike a field refused for its own size, this one also
    // loses its old value.
    ASSERT_EQ(saveCredentials("p", fields({{"d", std::string(4093, 'x')}})), CredStoreOk);
    ASSERT_EQ(loadCredentials("p", loaded), CredStoreOk);
    EXPECT_FALSE(loaded.count("d"));
    EXPECT_EQ(loaded.size(), 3u);
    EXPECT_TRUE(sandbox.log().contains("[credscore] reject field key=d (entry-total cap)"));
}

TEST_F(CredentialStore, AnEntryLeftWithoutFieldsIsDeleted)
{
    ASSERT_EQ(saveCredentials("p", fields({{"only", "x"}})), CredStoreOk);
    ASSERT_EQ(saveCredentials("p", fields({{"only", ""}})), CredStoreOk);
    // With the last field gone only the save time would remain, and such an item is deleted, not
    // kept.
    EXPECT_FALSE(storedText("p"));
    EXPECT_TRUE(sandbox.log().contains("[credscore] collapsed-deleted profile=p"));

    // Only refused fields for a profile without an item: success, and still no item.
    ASSERT_EQ(saveCredentials("q", fields({{"x", std::string(5000, 'x')}})), CredStoreOk);
    EXPECT_FALSE(storedText("q"));
    // The count covers both profiles, so neither the deleted item nor an empty one for "q" was
    // left behind.
    EXPECT_EQ(sandbox.keychain().itemCount(), 0u);

    // A call that brings no fields at all is an error, unlike the call above, whose only field was
    // refused.
    EXPECT_EQ(saveCredentials("q", {}), CredStoreInvalidPayload);
}

TEST_F(CredentialStore, LoadAnswersEmptyOrCorruptByWhatIsStored)
{
    // An object without any string field counts as an entry with nothing in it: loading finds
    // nothing and saving goes ahead. Text that is not JSON, or is JSON but not an object, is
    // corrupt for both, so a save does not overwrite it.
    const struct {
        const char* text;
        CredStoreResult load;
        CredStoreResult save;
    } cases[] = {
        {"{\"_savedAt\":1}", CredStoreNotFound, CredStoreOk},
        {"{\"n\":1,\"b\":true,\"a\":[\"x\"],\"o\":{}}", CredStoreNotFound, CredStoreOk},
        {"", CredStoreNotFound, CredStoreOk},
        {"not json", CredStoreCorrupt, CredStoreCorrupt},
        {"[\"x\"]", CredStoreCorrupt, CredStoreCorrupt},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh profile for each row, because plant can only add an item that does not exist
        // yet.
        const std::string profile = "p" + std::to_string(n++);
        plant(profile, c.text);
        FieldMap loaded;
        EXPECT_EQ(loadCredentials(profile, loaded), c.load);
        EXPECT_TRUE(loaded.empty());
        EXPECT_EQ(saveCredentials(profile, fields({{"f", "v"}})), c.save);
        if (c.save != CredStoreOk) {
            EXPECT_EQ(storedText(profile), c.text);  // a corrupt item is left as it is
        }
    }
}

TEST_F(CredentialStore, WritesBackOnlyStringsAndIntegersInRange)
{
    // Null and 2.5 are dropped on the way back, and so is 18446744073709551615, which is 2^64 - 1
    // and too large for a signed 64-bit integer. -5 stays, and 2.0 has a whole value and is
    // written as 2.
    plant("p", "{\"z\":null,\"big\":18446744073709551615,\"neg\":-5,\"r\":2.0,\"f\":2.5}");
    ASSERT_EQ(saveCredentials("p", fields({{"k", "v"}})), CredStoreOk);
    EXPECT_EQ(storedText("p"), "{" + kSavedAt + ",\"k\":\"v\",\"neg\":-5,\"r\":2}");
}

TEST_F(CredentialStore, KeychainStatusesBecomeResults)
{
    // Refused interaction and failed authentication both become Locked, whichever call they come
    // from, and the other statuses here become StorageFailed. An add that answers "not found" or
    // "duplicate" is a failure too, although those words can be harmless answers to other calls.
    const struct {
        const char* what;
        KeychainCall call;
        sec::OSStatus status;
        CredStoreResult save;
    } saves[] = {
        {"read locked", KeychainCall::CopyMatching, sec::errSecInteractionNotAllowed, CredStoreLocked},
        {"read auth", KeychainCall::CopyMatching, sec::errSecAuthFailed, CredStoreLocked},
        {"read io", KeychainCall::CopyMatching, sec::errSecIO, CredStoreStorageFailed},
        {"update locked", KeychainCall::Update, sec::errSecInteractionNotAllowed, CredStoreLocked},
        {"update io", KeychainCall::Update, sec::errSecIO, CredStoreStorageFailed},
        {"add not found", KeychainCall::Add, sec::errSecItemNotFound, CredStoreStorageFailed},
        {"add duplicate", KeychainCall::Add, sec::errSecDuplicateItem, CredStoreStorageFailed},
        {"add auth", KeychainCall::Add, sec::errSecAuthFailed, CredStoreLocked},
    };
    for (const auto& c : saves) {
        SCOPED_TRACE(c.what);
        // Every row starts without an item, whatever the row before it left. On the first row
        // there is nothing to delete, and that must succeed as well.
        ASSERT_EQ(deleteCredentials("p"), CredStoreOk);
        sandbox.keychain().failNext(c.call, c.status);
        EXPECT_EQ(saveCredentials("p", fields({{"f", "v"}})), c.save);
        // An update fails only once an item exists; then the add is never tried.
        if (c.call == KeychainCall::Update) {
            ASSERT_EQ(saveCredentials("p", fields({{"f", "v"}})), CredStoreOk);
            sandbox.keychain().failNext(c.call, c.status);
            EXPECT_EQ(saveCredentials("p", fields({{"f", "w"}})), c.save);
        }
    }

    ASSERT_EQ(saveCredentials("p", fields({{"f", "v"}})), CredStoreOk);
    FieldMap loaded;
    // Starts as true so that the check after the failed call proves the result was reset and not
    // merely left alone.
    bool found = true;
    sandbox.keychain().failNext(KeychainCall::CopyMatching, sec::errSecIO);
    EXPECT_EQ(loadCredentials("p", loaded), CredStoreStorageFailed);
    sandbox.keychain().failNext(KeychainCall::CopyMatching, sec::errSecAuthFailed);
    EXPECT_EQ(hasCredentials("p", found), CredStoreLocked);
    EXPECT_FALSE(found);
    sandbox.keychain().failNext(KeychainCall::Delete, sec::errSecIO);
    EXPECT_EQ(deleteCredentials("p"), CredStoreStorageFailed);

    // The injected failure was used up by the call before, so this delete goes through and the
    // next one finds nothing.
    ASSERT_EQ(deleteCredentials("p"), CredStoreOk);
    EXPECT_EQ(deleteCredentials("p"), CredStoreOk);  // nothing to delete is no failure
    EXPECT_EQ(hasCredentials("p", found), CredStoreOk);
    EXPECT_FALSE(found);
}

TEST_F(CredentialStore, LockedKeychainAndBadIdsAnswerForEveryOperation)
{
    FieldMap loaded;
    bool found = false;
    sandbox.keychain().setLocked(true);
    EXPECT_EQ(saveCredentials("p", fields({{"f", "v"}})), CredStoreLocked);
    EXPECT_EQ(loadCredentials("p", loaded), CredStoreLocked);
    EXPECT_EQ(deleteCredentials("p"), CredStoreLocked);
    EXPECT_EQ(hasCredentials("p", found), CredStoreLocked);

    // A bad id is refused before the keychain: even a failure waiting there is not consumed.
    sandbox.keychain().setLocked(false);
    // This failure is armed for the next read of the keychain. If one of the bad ids below got
    // that far it would use the failure up, and the last call, with a good id, would no longer
    // receive it.
    sandbox.keychain().failNext(KeychainCall::CopyMatching, sec::errSecIO);
    const std::string bad(129, 'a');
    EXPECT_EQ(saveCredentials(bad, fields({{"f", "v"}})), CredStoreInvalidProfileId);
    EXPECT_EQ(loadCredentials(bad, loaded), CredStoreInvalidProfileId);
    EXPECT_EQ(deleteCredentials(".a"), CredStoreInvalidProfileId);
    EXPECT_EQ(hasCredentials("", found), CredStoreInvalidProfileId);
    EXPECT_EQ(hasCredentials("p", found), CredStoreStorageFailed);
}

TEST(CredentialEntry, RefusesTextNestedPastTheReadersLimit)
{
    // Both texts must be answered with no entry, however deep the brackets go: once from the first
    // byte on, and once inside the value of a field.
    EXPECT_FALSE(parseCredentialEntry(std::string(2000, '[')));
    EXPECT_FALSE(parseCredentialEntry("{\"a\":" + std::string(2000, '[')));
}

TEST(CredentialEntry, ParsesWhatItWritesBackEqual)
{
    const auto entry = parseCredentialEntry("{ \"b\" : \"x\\u0000y\", \"a\": 3, \"c\":\"\\u00e9\" }");
    ASSERT_TRUE(entry);
    const auto text = serializeCredentialEntry(*entry);
    EXPECT_EQ(text.view(), "{\"a\":3,\"b\":\"x\\u0000y\",\"c\":\"\xc3\xa9\"}");
    const auto again = parseCredentialEntry(text.view());
    ASSERT_TRUE(again);
    EXPECT_EQ(serializeCredentialEntry(*again).view(), text.view());
    // Each field counts its name and its value: "a" is 1 + 16, where 16 is what the integer counts
    // for, "b" is 1 + 3 with the NUL as one byte, and "c" is 1 + 2 UTF-8 bytes. The total is 24.
    EXPECT_EQ(credentialEntryTotal(*entry), 1 + 16 + 1 + 3 + 1 + 2);
}

}  // namespace
}  // namespace companion
