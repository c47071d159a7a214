/*
 * Checks the Core Foundation style C interface for strings, data, dictionaries, arrays and errors.
 * Ownership runs through all of it: what a Create or Copy call returns is released by the test,
 * what a Get call returns is only borrowed, and collections given the standard callbacks hold
 * references of their own. Retain counts make those references visible, and invalid arguments are
 * expected to give null or false.
 */
#include "platform/foundation/core_foundation.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace platform::foundation {
namespace {

// The caller owns the returned string and must release it.
CFStringRef makeString(const char* text)
{
    return CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8);
}

TEST(CoreFoundation, StringsMeasureUTF16AndRefuseBrokenUTF8)
{
    CFStringRef s = makeString("caf\xC3\xA9 \xF0\x9F\x98\x80");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(CFGetTypeID(s), CFStringGetTypeID());
    // Length counts UTF-16 units, not bytes or characters: four for the word, one for the space
    // and two for the emoji, a surrogate pair, make 7. The same text takes 10 bytes in UTF-8.
    EXPECT_EQ(CFStringGetLength(s), 7);
    // The maximum size leaves out the terminating zero, hence the extra byte.
    const CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8) + 1;
    std::string buffer(static_cast<std::size_t>(size), '\0');
    ASSERT_TRUE(CFStringGetCString(s, buffer.data(), size, kCFStringEncodingUTF8));
    EXPECT_STREQ(buffer.c_str(), "caf\xC3\xA9 \xF0\x9F\x98\x80");
    char small[4];
    EXPECT_FALSE(CFStringGetCString(s, small, sizeof small, kCFStringEncodingUTF8));
    // The buffer has just proved large enough, so this refusal can only come from the encoding.
    EXPECT_FALSE(CFStringGetCString(s, buffer.data(), size, 0x0600));
    CFRelease(s);

    // C0 80 is an overlong form of the zero character, which UTF-8 forbids. The second call passes
    // just the valid first byte, leaving the encoding as its only fault.
    const std::uint8_t broken[] = {0x61, 0xC0, 0x80};
    EXPECT_EQ(CFStringCreateWithBytes(kCFAllocatorDefault, broken, 3, kCFStringEncodingUTF8, false), nullptr);
    EXPECT_EQ(CFStringCreateWithBytes(kCFAllocatorDefault, broken, 1, 0x0600, false), nullptr);
    EXPECT_EQ(stringFromCF(CRVN_CFSTR("constant")), "constant");
    // Compares pointers, not text: two uses of the same constant must give one object.
    EXPECT_EQ(CRVN_CFSTR("constant"), CRVN_CFSTR("constant"));
}

TEST(CoreFoundation, DictionariesRetainTheirContentsAndFindKeysByValue)
{
    CFStringRef key = makeString("audit");
    const std::uint8_t token[32] = {1, 2, 3};
    CFDataRef value = CFDataCreate(kCFAllocatorDefault, token, sizeof token);
    const void* keys[] = {key};
    const void* values[] = {value};
    CFDictionaryRef dict = CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                                              &kCFTypeDictionaryValueCallBacks);
    ASSERT_NE(dict, nullptr);
    // One reference is the test's own and one is the dictionary's. After the release below, the
    // dictionary alone keeps the key alive.
    EXPECT_EQ(CFGetRetainCount(key), 2);
    EXPECT_EQ(CFGetRetainCount(value), 2);
    CFRelease(key);

    // A second object with the same text, so the lookups succeed only if keys are compared by
    // content rather than by address.
    CFStringRef sameText = makeString("audit");
    EXPECT_TRUE(CFDictionaryContainsKey(dict, sameText));
    CFDataRef found = static_cast<CFDataRef>(CFDictionaryGetValue(dict, sameText));
    EXPECT_EQ(found, value);
    EXPECT_EQ(CFDataGetLength(found), 32);
    EXPECT_EQ(std::memcmp(CFDataGetBytePtr(found), token, 32), 0);
    EXPECT_EQ(CFDictionaryGetValue(dict, CRVN_CFSTR("other")), nullptr);
    EXPECT_EQ(CFDictionaryGetCount(dict), 1);
    CFRelease(sameText);

    CFRelease(dict);
    // Freeing the dictionary gave up its reference, taking the count from 2 to 1. The test's own
    // reference is what makes the value still readable here.
    EXPECT_EQ(CFGetRetainCount(value), 1);
    CFRelease(value);
}

TEST(CoreFoundation, CollectionsWithoutCallbacksHoldRawPointers)
{
    int a = 0, b = 0;
    const void* keys[] = {&a};
    const void* values[] = {&b};
    // Without callbacks nothing is retained and keys match by address, so plain stack variables
    // can serve. Both ints are 0, yet looking up &b finds nothing, because only &a is a key.
    CFDictionaryRef dict = CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1, nullptr, nullptr);
    EXPECT_EQ(CFDictionaryGetValue(dict, &a), &b);
    EXPECT_EQ(CFDictionaryGetValue(dict, &b), nullptr);
    CFRelease(dict);

    CFStringRef s = makeString("x");
    const void* items[] = {s, kCFBooleanTrue};
    CFArrayRef array = CFArrayCreate(kCFAllocatorDefault, items, 2, &kCFTypeArrayCallBacks);
    EXPECT_EQ(CFArrayGetCount(array), 2);
    EXPECT_EQ(CFArrayGetValueAtIndex(array, 0), s);
    EXPECT_TRUE(CFBooleanGetValue(static_cast<CFBooleanRef>(CFArrayGetValueAtIndex(array, 1))));
    // The array holds indexes 0 and 1; one past the end and a negative index both give null.
    EXPECT_EQ(CFArrayGetValueAtIndex(array, 2), nullptr);
    EXPECT_EQ(CFArrayGetValueAtIndex(array, -1), nullptr);
    CFRelease(s);
    CFRelease(array);
    EXPECT_EQ(CFDataCreate(kCFAllocatorDefault, nullptr, 3), nullptr);
    EXPECT_EQ(CFArrayCreate(kCFAllocatorDefault, nullptr, -1, nullptr), nullptr);
}

TEST(CoreFoundation, ErrorsCarryDomainCodeAndDescription)
{
    CFStringRef domain = makeString("NSOSStatusErrorDomain");
    CFErrorRef plain = CFErrorCreate(kCFAllocatorDefault, domain, -50, nullptr);
    EXPECT_EQ(CFErrorGetCode(plain), -50);
    EXPECT_TRUE(CFEqual(CFErrorGetDomain(plain), domain));
    CFStringRef text = CFErrorCopyDescription(plain);
    // With no info dictionary the description is put together from the domain and the code.
    EXPECT_EQ(stringFromCF(text), "NSOSStatusErrorDomain error -50");
    CFRelease(text);

    CFStringRef message = makeString("bad input");
    // A description supplied under this key is used as it stands, in place of the text made from
    // domain and code.
    const void* keys[] = {kCFErrorLocalizedDescriptionKey};
    const void* values[] = {message};
    CFDictionaryRef info = CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                                              &kCFTypeDictionaryValueCallBacks);
    CFErrorRef described = CFErrorCreate(kCFAllocatorDefault, domain, 7, info);
    text = CFErrorCopyDescription(described);
    EXPECT_EQ(stringFromCF(text), "bad input");
    // Each object is released once for the Create or Copy call that returned it.
    for (CFTypeRef r : {CFTypeRef(text), CFTypeRef(described), CFTypeRef(info), CFTypeRef(message), CFTypeRef(plain),
                        CFTypeRef(domain)})
        CFRelease(r);
}

}  // namespace
}  // namespace platform::foundation
