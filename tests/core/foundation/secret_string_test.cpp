// Secret strings wipe every storage they give up. Observed through the release hook, never by reading
// freed memory.
#include "core/corvane/foundation/secret_string.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "tests/support/release_recorder.hpp"

namespace corvane {
namespace {

using test::ReleaseRecorder;

// A text short enough for the in-object buffer and one that needs heap storage.
const std::string SHORT_TEXT = "pw-12345";
const std::string LONG_TEXT = "a passphrase long enough to live on the heap";

// Each case names one way a storage can give up the text, and its op hands back the address of
// that storage. The address may already dangle, so it serves only as a key for the recorder and is
// never read through.
TEST(SecretString, EveryStorageThatHeldTheTextIsWiped)
{
    struct Case {
        const char* name;
        // Does something to `s` (which holds `text`) and answers the storage that held the text and
        // must have been reported wiped by now.
        std::function<const void*(std::optional<SecretString>& s, const std::string& text)> op;
    };
    // The copy case captures this by reference and assigns from it on every run, so it must
    // outlive the loop below.
    const SecretString other("other");
    const Case cases[] = {
        {"destroyed",
         [](auto& s, auto&) {
             const void* p = s->data();
             s.reset();
             return p;
         }},
        {"copy assigned over",
         [&](auto& s, auto&) {
             const void* p = s->data();
             *s = other;
             EXPECT_EQ(*s, "other");
             return p;
         }},
        {"move assigned over",
         [](auto& s, auto&) {
             const void* p = s->data();
             *s = SecretString("new");
             EXPECT_EQ(*s, "new");
             return p;
         }},
        {"a copy, destroyed",
         [](auto& s, auto& text) {
             SecretString copy(*s);
             EXPECT_EQ(copy, text);
             // The pointer is computed before the local copy is destroyed, and that destruction
             // finishes before the caller checks it. The secret in `s` stays alive, so only the
             // copy's own storage is being tested.
             return static_cast<const void*>(copy.data());
         }},
        {"moved from: the source at once",
         [](auto& s, auto& text) {
             const SecretString target(std::move(*s));
             EXPECT_EQ(target, text);
             EXPECT_TRUE(s->empty());
             // Read after the move, so this is the storage the source holds now, while `s` itself
             // still exists.
             return static_cast<const void*>(s->data());
         }},
        {"move assigned from: the source at once",
         [](auto& s, auto& text) {
             SecretString target("old");
             target = std::move(*s);
             EXPECT_EQ(target, text);
             EXPECT_TRUE(s->empty());
             return static_cast<const void*>(s->data());
         }},
        {"moved into a target that is destroyed",
         [](auto& s, auto& text) {
             // Taken before the move. Whether the move hands this storage on or leaves it behind,
             // it must be wiped once the inner scope has ended.
             const void* p = s->data();
             {
                 const SecretString target(std::move(*s));
                 EXPECT_EQ(target, text);
             }
             return p;
         }},
    };
    for (const std::string& text : {SHORT_TEXT, LONG_TEXT}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(text.size()) + " bytes");
            // The optional lets a case destroy the secret early with reset(). It is rebuilt for
            // each of the 14 runs, because the cases leave it changed or empty.
            std::optional<SecretString> s(std::in_place, text);
            ASSERT_EQ(*s, text);
            ReleaseRecorder rec;
            const void* storage = c.op(s, text);
            EXPECT_TRUE(ReleaseRecorder::wiped(storage));
        }
    }
}

TEST(SecretString, GrowingWipesTheStorageItLeaves)
{
    SecretString s(SHORT_TEXT);
    ReleaseRecorder rec;
    const void* in_object = s.data();
    s.append(LONG_TEXT);
    EXPECT_TRUE(ReleaseRecorder::wiped(in_object));
    const void* first_heap = s.data();
    // The text grows from 52 to 96 bytes here. The next check needs this to outgrow the first heap
    // block, since an append that fitted in place would release nothing.
    s.append(LONG_TEXT);
    EXPECT_TRUE(ReleaseRecorder::wiped(first_heap));
    EXPECT_EQ(s, SHORT_TEXT + LONG_TEXT + LONG_TEXT);

    SecretString byte_by_byte;
    in_object = byte_by_byte.data();
    for (char c : LONG_TEXT)
        byte_by_byte.push_back(c);
    EXPECT_EQ(byte_by_byte, LONG_TEXT);
    EXPECT_TRUE(ReleaseRecorder::wiped(in_object));
}

TEST(SecretString, ClearAndPopBackKeepTheRest)
{
    SecretString s(LONG_TEXT);
    s.pop_back();
    EXPECT_EQ(s, LONG_TEXT.substr(0, LONG_TEXT.size() - 1));
    s.clear();
    EXPECT_TRUE(s.empty());
    s.assign("abc");
    s.push_back('d');
    EXPECT_EQ(s, "abcd");
    // Building from the bare pointer stops at the first null byte, so equality shows that the
    // terminator directly follows the 'd' and nothing of the longer earlier text trails it.
    EXPECT_EQ(std::string(s.c_str()), "abcd");

    std::string plain = "password";
    const SecretString moved = to_secret(plain);
    EXPECT_EQ(moved, "password");
    EXPECT_TRUE(plain.empty());
}

}  // namespace
}  // namespace corvane
