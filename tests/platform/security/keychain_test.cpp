// Generic passwords: the keychain calls over the memory store and the file store.

#include "platform/security/keychain.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/security/password_store.hpp"
#include "platform/testing/sandbox.hpp"
#include "security_test_support.hpp"

namespace platform::security {
namespace {

using test::CF;

// JSON text with quotes and a two-byte UTF-8 character, so a store that escapes or re-encodes
// values wrongly fails the comparison. The log check in the file store's test searches for its
// "hunter2" part.
const std::string kSecret = "{\"password\":\"hunter2-\xc3\xa9\"}";

// The base of each query here. The service is fixed, so the account alone tells items apart.
SecItemQuery item(const std::string& account)
{
    SecItemQuery q;
    q.itemClass = SecClass::GenericPassword;
    q.service = "corvane.connect.creds";
    q.account = account;
    q.useDataProtectionKeychain = true;
    return q;
}

// Takes the query by value, as returningData() does, so calls can be wrapped around item() without
// touching a shared query.
SecItemQuery withValue(SecItemQuery q, const std::string& value)
{
    q.valueData = secretBytes(value);
    return q;
}

SecItemQuery returningData(SecItemQuery q)
{
    q.returnData = true;
    return q;
}

// Gives an empty string both for an item with an empty value and for a failed call; only status
// tells them apart.
std::string copyValue(const std::string& account, OSStatus& status)
{
    CF result;
    status = SecItemCopyMatching(returningData(item(account)), result.out());
    return result.get() ? test::bytesOf(result.as<foundation::CFDataRef>()) : std::string();
}

// The life of one item, with the statuses each call gives on the way.
void exerciseStore()
{
    OSStatus status;
    // The store must hold neither p1 nor p2 on entry, or these first statuses differ. On return p2
    // remains, with an empty value.
    EXPECT_EQ(SecItemCopyMatching(item("p1"), nullptr), errSecItemNotFound);
    EXPECT_EQ(SecItemUpdate(item("p1"), SecItemAttributes{secretBytes("x")}), errSecItemNotFound);
    EXPECT_EQ(SecItemDelete(item("p1")), errSecItemNotFound);
    EXPECT_EQ(SecItemAdd(item("p1"), nullptr), errSecParam) << "an add needs a value";

    EXPECT_EQ(SecItemAdd(withValue(item("p1"), kSecret), nullptr), errSecSuccess);
    EXPECT_EQ(SecItemAdd(withValue(item("p1"), "again"), nullptr), errSecDuplicateItem);
    // An empty value is still a value: this add succeeds where the one without valueData was
    // refused.
    EXPECT_EQ(SecItemAdd(withValue(item("p2"), ""), nullptr), errSecSuccess);
    EXPECT_EQ(SecItemCopyMatching(item("p1"), nullptr), errSecSuccess) << "presence, nothing returned";
    // Still the first value, so the refused duplicate add did not overwrite it.
    EXPECT_EQ(copyValue("p1", status), kSecret);
    EXPECT_EQ(status, errSecSuccess);

    EXPECT_EQ(SecItemUpdate(item("p1"), SecItemAttributes{secretBytes("changed")}), errSecSuccess);
    EXPECT_EQ(copyValue("p1", status), "changed");
    EXPECT_EQ(copyValue("p2", status), "");
    EXPECT_EQ(status, errSecSuccess);

    EXPECT_EQ(SecItemDelete(item("p1")), errSecSuccess);
    EXPECT_EQ(copyValue("p1", status), "");
    EXPECT_EQ(status, errSecItemNotFound);
    EXPECT_EQ(copyValue("p2", status), "");
    EXPECT_EQ(status, errSecSuccess) << "the other item stays";
}

TEST(GenericPasswords, TheMemoryStoreAnswersWithThePlatformsStatuses)
{
    testing::Sandbox sandbox;
    exerciseStore();
    // The one left is p2, which exerciseStore() does not delete.
    EXPECT_EQ(sandbox.keychain().itemCount(), 1u);
}

// Runs each of five statuses against each of four calls, 20 rounds in all. A round arms one
// failure, makes a call of another kind, then makes the aimed call twice.
TEST(GenericPasswords, FailNextBringsEachStatusBackFromTheCallItWasAimedAt)
{
    testing::Sandbox sandbox;
    ASSERT_EQ(SecItemAdd(withValue(item("p"), kSecret), nullptr), errSecSuccess);
    // In this order, each round leaves the store as it found it: the add makes "q", the delete removes it.
    const std::pair<KeychainCall, std::function<OSStatus()>> calls[] = {
        {KeychainCall::CopyMatching, [] { return SecItemCopyMatching(item("p"), nullptr); }},
        {KeychainCall::Add, [] { return SecItemAdd(withValue(item("q"), "v"), nullptr); }},
        {KeychainCall::Update, [] { return SecItemUpdate(item("p"), SecItemAttributes{secretBytes(kSecret)}); }},
        {KeychainCall::Delete, [] { return SecItemDelete(item("q")); }},
    };
    for (const OSStatus failure : {errSecItemNotFound, errSecDuplicateItem, errSecInteractionNotAllowed, errSecAuthFailed, errSecIO}) {
        for (const auto& [aimed, call] : calls) {
            SCOPED_TRACE(::testing::Message() << "status " << failure << ", call " << static_cast<int>(aimed));
            sandbox.keychain().failNext(aimed, failure);
            // The other call must leave the store unchanged: a lookup of "p", or, when lookups are
            // the target, an update of "p" to the value it already has.
            const auto& other = aimed == KeychainCall::CopyMatching ? calls[2].second : calls[0].second;
            EXPECT_EQ(other(), errSecSuccess) << "a call of another kind is not affected";
            EXPECT_EQ(call(), failure);
            // This also shows that the failed call did nothing: had it added "q", this add would
            // be a duplicate, and had it deleted "q", this delete would find no item.
            EXPECT_EQ(call(), errSecSuccess) << "only the next call fails";
        }
    }
}

TEST(GenericPasswords, ALockedStoreAnswersEveryCallWithInteractionNotAllowed)
{
    testing::Sandbox sandbox;
    ASSERT_EQ(SecItemAdd(withValue(item("p"), kSecret), nullptr), errSecSuccess);
    sandbox.keychain().setLocked(true);
    OSStatus status;
    EXPECT_EQ(copyValue("p", status), "");
    EXPECT_EQ(status, errSecInteractionNotAllowed);
    EXPECT_EQ(SecItemCopyMatching(item("p"), nullptr), errSecInteractionNotAllowed);
    EXPECT_EQ(SecItemAdd(withValue(item("q"), "v"), nullptr), errSecInteractionNotAllowed);
    EXPECT_EQ(SecItemUpdate(item("p"), SecItemAttributes{secretBytes("v")}), errSecInteractionNotAllowed);
    EXPECT_EQ(SecItemDelete(item("p")), errSecInteractionNotAllowed);
    sandbox.keychain().setLocked(false);
    // The old value is back after unlocking, so the update and the delete refused above changed
    // nothing.
    EXPECT_EQ(copyValue("p", status), kSecret);
}

// The file store, as programs use it.
class FileStore : public ::testing::Test {
protected:
    // Installing a store hands back the one it replaces, which TearDown() puts back. gtest calls
    // both while the fixture's members are alive, so the file store is installed only within the
    // sandbox's lifetime.
    void SetUp() override { previous_ = installPasswordStore(std::make_shared<FilePasswordStore>()); }
    void TearDown() override { installPasswordStore(previous_); }

    static std::filesystem::path file() { return FilePasswordStore::defaultPath(); }
    static mode_t mode()
    {
        // Zeroed so that a failed stat gives mode 0, which does not pass for 0600.
        struct stat st {};
        ::stat(file().c_str(), &st);
        // Drops the file type but keeps the setuid, setgid and sticky bits, so a comparison with
        // 0600 also shows that none of those is set.
        return st.st_mode & 07777;
    }

    testing::Sandbox sandbox_;
    std::shared_ptr<PasswordStore> previous_;
};

TEST_F(FileStore, KeepsItsItemsIn0600FileThatSurvivesReopening)
{
    EXPECT_EQ(file(), sandbox_.home() / "Library/Keychains/corvane-items.db");
    ASSERT_EQ(SecItemAdd(withValue(item("p1"), kSecret), nullptr), errSecSuccess);
    EXPECT_EQ(mode(), 0600);
    ASSERT_EQ(SecItemAdd(withValue(item("p2"), "second"), nullptr), errSecSuccess);
    EXPECT_EQ(mode(), 0600);
    ASSERT_EQ(SecItemUpdate(item("p1"), SecItemAttributes{secretBytes("third")}), errSecSuccess);
    EXPECT_EQ(mode(), 0600);
    ::chmod(file().c_str(), 0644);
    // The file was just opened up to 0644, so the 0600 seen next can only come from the write this
    // delete makes.
    ASSERT_EQ(SecItemDelete(item("p2")), errSecSuccess);
    EXPECT_EQ(mode(), 0600) << "each write makes the file 0600 again";

    // A new store on the same file (as after a restart) sees what the first one kept.
    installPasswordStore(std::make_shared<FilePasswordStore>());
    OSStatus status;
    EXPECT_EQ(copyValue("p1", status), "third");
    EXPECT_EQ(copyValue("p2", status), "");
    EXPECT_EQ(status, errSecItemNotFound);

    // The whole life of an item, as with the memory store.
    ASSERT_EQ(SecItemDelete(item("p1")), errSecSuccess);
    // p2 was deleted before the reopening and p1 just now, so the store is as empty as
    // exerciseStore() needs it.
    exerciseStore();

    // No value ever reached the log.
    for (const auto& message : sandbox_.log().messages()) {
        EXPECT_EQ(message.find("hunter2"), std::string::npos) << message;
        EXPECT_EQ(message.find("third"), std::string::npos) << message;
    }
}

TEST_F(FileStore, ALockMarkerLocksEveryCallAndABrokenFileIsAnIOErrorLeftAsItIs)
{
    ASSERT_EQ(SecItemAdd(withValue(item("p"), kSecret), nullptr), errSecSuccess);
    // The marker stands beside the store's file, under the same name with ".locked" added. It is
    // written empty, so its presence is what counts.
    test::writeFile(file().string() + ".locked", "");
    EXPECT_EQ(SecItemCopyMatching(item("p"), nullptr), errSecInteractionNotAllowed);
    EXPECT_EQ(SecItemAdd(withValue(item("q"), "v"), nullptr), errSecInteractionNotAllowed);
    EXPECT_EQ(SecItemUpdate(item("p"), SecItemAttributes{secretBytes("v")}), errSecInteractionNotAllowed);
    EXPECT_EQ(SecItemDelete(item("p")), errSecInteractionNotAllowed);
    std::filesystem::remove(file().string() + ".locked");
    // Removing the marker is enough: the same store answers again without being reinstalled.
    EXPECT_EQ(SecItemCopyMatching(item("p"), nullptr), errSecSuccess);

    // An empty file, an item that does not parse, another version number, and valid text with more
    // after it. The empty file counts as broken, not as a store without items.
    for (const std::string broken : {"", "{\"version\":1,\"items\":[{\"service\":\"@\"}]}", "{\"version\":2,\"items\":[]}",
                                     "{\"version\":1,\"items\":[]} trailing"}) {
        SCOPED_TRACE(broken);
        test::writeFile(file(), broken);
        EXPECT_EQ(SecItemCopyMatching(item("p"), nullptr), errSecIO);
        // An add has to write the file, so it is the call that could replace the broken text with
        // a fresh store.
        EXPECT_EQ(SecItemAdd(withValue(item("q"), "v"), nullptr), errSecIO);
        EXPECT_EQ(test::readFile(file()), broken) << "what cannot be read is not overwritten";
    }
    // The path must be free first, since create_symlink throws when something already stands
    // there.
    std::filesystem::remove(file());
    std::filesystem::create_symlink(sandbox_.root() / "elsewhere", file());
    EXPECT_EQ(SecItemCopyMatching(item("p"), nullptr), errSecIO) << "a link is not followed";
}

TEST(PasswordFile, TextRoundTripsEveryByte)
{
    std::vector<PasswordItem> items;
    std::string all;
    // The counter is an int because an unsigned char never reaches 256, and the loop would not
    // end.
    for (int b = 0; b < 256; ++b)
        all.push_back(static_cast<char>(b));
    // The service holds a quote and a backslash, which need escaping in the text. The length 6 is
    // given because the account contains a NUL: without it the string would stop after the four
    // letters of "acct".
    items.push_back({"svc\"\\", std::string("acct\0x", 6), secretBytes(all)});
    // An item whose fields are all empty must come back as an item and not be dropped, hence the
    // count of two below.
    items.push_back({"", "", {}});
    const auto text = detail::serializePasswordItems(items);
    const auto parsed = detail::parsePasswordItems(view(text));
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->size(), 2u);
    EXPECT_EQ((*parsed)[0].service, items[0].service);
    EXPECT_EQ((*parsed)[0].account, items[0].account);
    EXPECT_EQ(view((*parsed)[0].value), all);
    EXPECT_EQ((*parsed)[1].account, "");
}

}  // namespace
}  // namespace platform::security
