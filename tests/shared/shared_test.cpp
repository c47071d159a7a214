// The declarations the agent and the extension share: the profile identifier rule, the store's errors,
// the requirement text and the CoreFoundation holders.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "shared/agent_errors.hpp"
#include "shared/cf_wrap.hpp"
#include "shared/code_requirement.hpp"
#include "shared/profile_id.hpp"

namespace {

namespace cf = platform::foundation;

// Checks small shared declarations against fixed expectations: which profile identifiers are
// valid, how store results turn into errors and load results, the exact requirement text, and how
// the CoreFoundation holders count references and look up keys. The first two tests run tables of
// cases and trace each one, so a failure names its row. The holder tests depend on the order of
// their steps, because each expected count follows from the copies and moves before it. In the
// identifier table, 128 characters pass and 129 fail, and the row with an embedded null gives its
// length of 3 because a plain literal would stop at "a", which is valid.
TEST(ProfileId, FollowsTheIdentifierRule)
{
    const struct {
        std::string id;
        bool valid;
    } cases[] = {
        {"a", true},
        {"7", true},
        {"my-vpn.work_2", true},
        {"a.b.c", true},
        {std::string(128, 'x'), true},
        {std::string(129, 'x'), false},
        {"", false},
        {"-a", false},
        {"a-", false},
        {".a", false},
        {"a.", false},
        {"_a", false},
        {"a_", false},
        {"a..b", false},
        {"a b", false},
        {"a/b", false},
        {"a\\b", false},
        {std::string("a\0b", 3), false},
        {"a\x80z", false},
        {"caf\xc3\xa9", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(isValidProfileId(c.id), c.valid);
    }
}

// Feeds each result to both conversions. They differ on a missing entry, which is no error yet
// loads as Empty, and three distinct errors share StorageFailure with the storage failure itself.
TEST(AgentErrors, StoreResultsBecomeErrorsAndLoadResults)
{
    const struct {
        CredStoreResult result;
        const char* text;  // null: no error
        CredsLoadResult load;
    } cases[] = {
        {CredStoreOk, nullptr, CredsLoadResult::OK},
        {CredStoreNotFound, nullptr, CredsLoadResult::Empty},
        {CredStoreLocked, "load: keychain locked", CredsLoadResult::Locked},
        {CredStoreStorageFailed, "load: keychain storage failed", CredsLoadResult::StorageFailure},
        {CredStoreInvalidProfileId, "load: invalid profile id", CredsLoadResult::StorageFailure},
        {CredStoreInvalidPayload, "load: invalid payload", CredsLoadResult::StorageFailure},
        {CredStoreCorrupt, "load: stored entry corrupt", CredsLoadResult::StorageFailure},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.result));
        // The second argument becomes the prefix of the description, as in "load: keychain
        // locked".
        const auto error = credStoreError(c.result, "load");
        EXPECT_EQ(credsLoadResult(c.result), c.load);
        if (!c.text) {
            EXPECT_FALSE(error);
            continue;
        }
        // Stops the test here, as the lines below dereference the error.
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, "corvane.client.app.companiond");
        EXPECT_EQ(error->code, static_cast<int>(c.result));
        EXPECT_EQ(error->description, c.text);
    }
}

TEST(CodeRequirement, PinsTeamAndIdentifier)
{
    ASSERT_EQ(crvn_shared::kTeamId.size(), 10u);
    // Compared as a whole string, because the quotes and spaces are part of the requirement's
    // syntax.
    EXPECT_EQ(crvn_shared::requirementText("corvane.client.app"),
              "anchor apple generic and certificate leaf[subject.OU] = \"" + std::string(crvn_shared::kTeamId) +
                  "\" and identifier \"corvane.client.app\"");
}

TEST(CFWrap, OwnsOneReferenceAcrossCopiesAndMoves)
{
    const cf::CFStringRef raw = cf::CFStringCreateWithCString(cf::kCFAllocatorDefault, "held", cf::kCFStringEncodingUTF8);
    // Brings the count to 2: one reference for the wrapper to take over and one that keeps the
    // string alive after the wrappers are gone.
    cf::CFRetain(raw);  // the test's own reference, to watch the count
    {
        // The wrapper adopts the reference from the create call without retaining, so the count
        // stays at 2.
        crvn_utils::CFWrap<cf::CFStringRef> a(raw);
        EXPECT_EQ(cf::CFGetRetainCount(raw), 2);
        crvn_utils::CFWrap<cf::CFStringRef> b = a;
        EXPECT_EQ(cf::CFGetRetainCount(raw), 3);
        // A move hands the reference over: the source becomes empty and the count stays at 3,
        // while the copy above had raised it from 2.
        crvn_utils::CFWrap<cf::CFStringRef> c = std::move(a);
        EXPECT_FALSE(a);
        EXPECT_EQ(cf::CFGetRetainCount(raw), 3);
        // Both sides already hold the same string, so one reference is gained and one given up,
        // and the count ends at 3.
        b = c;
        EXPECT_EQ(cf::CFGetRetainCount(raw), 3);
    }
    // The wrappers b and c released one reference each, 3 - 2 = 1, and the empty a released none.
    EXPECT_EQ(cf::CFGetRetainCount(raw), 1);
    cf::CFRelease(raw);
}

TEST(CFDict, LooksUpKeysAndPaths)
{
    const auto key = [](const char* text) { return static_cast<cf::CFTypeRef>(cf::CFStringMakeConstant(text)); };
    crvn_utils::CFWrap<cf::CFStringRef> leaf(cf::CFStringCreateWithCString(nullptr, "leaf", cf::kCFStringEncodingUTF8));
    // Builds a chain in which a leads to b, b to c and c to the leaf. The extra key s holds a
    // string at the middle level, to test a path that runs into something other than a dictionary.
    const crvn_utils::CFDict inner{{key("c"), leaf.get()}};
    const crvn_utils::CFDict middle{{key("b"), inner.get()}, {key("s"), leaf.get()}};
    const crvn_utils::CFDict outer{{key("a"), middle.get()}};

    EXPECT_TRUE(outer.contains(key("a")));
    EXPECT_FALSE(outer.contains(key("z")));
    // Compares pointers, so the lookup must return the stored object itself and not an equal copy.
    EXPECT_EQ(outer.get(key("a")).get(), static_cast<cf::CFTypeRef>(middle.get()));
    EXPECT_FALSE(outer.get(key("z")));

    EXPECT_EQ(outer.getPath({key("a"), key("b"), key("c")}).get(), static_cast<cf::CFTypeRef>(leaf.get()));
    EXPECT_EQ(outer.getPath({key("a")}).get(), outer.get(key("a")).get());
    // On a real dictionary an empty path, a null key or a missing key gives an empty result and
    // does not throw.
    EXPECT_FALSE(outer.getPath({}));
    EXPECT_FALSE(outer.getPath({key("a"), key("s"), key("c")}));  // a string in the middle
    EXPECT_FALSE(outer.getPath({key("a"), nullptr, key("c")}));
    EXPECT_FALSE(outer.getPath({key("x"), key("b")}));

    // Default construction holds no dictionary, unlike one that exists but has no entries.
    const crvn_utils::CFDict null;
    // The unary plus turns each lambda into a plain function pointer, giving the list a single
    // element type. The last call shows that the null reference is checked before the empty path,
    // which would otherwise return an empty result.
    for (const auto& call : {+[](const crvn_utils::CFDict& d) { d.contains(nullptr); },
                             +[](const crvn_utils::CFDict& d) { d.get(nullptr); },
                             +[](const crvn_utils::CFDict& d) { d.getPath({}); }}) {
        try {
            call(null);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "The dictionary reference is null");
        }
    }
}

}  // namespace
