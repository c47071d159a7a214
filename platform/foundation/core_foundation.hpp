#pragma once
// CoreFoundation's object model as far as the programs use it: reference-counted immutable objects
// behind opaque references, with the create rule (what a Create or Copy call returns is owned by the
// caller, who releases it once) and the get rule (what a Get call returns is borrowed). The calls keep
// the platform's names and argument order. Strings hold UTF-8 and measure their length in UTF-16 code
// units as the platform does; the only encoding is kCFStringEncodingUTF8.
//
// Other frameworks of the stand-in (the dynamic store, security objects) add object kinds by deriving
// from CFObject; CFRetain, CFRelease, CFGetTypeID and CFEqual work on all of them. Counts are atomic,
// so objects may cross threads.

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/foundation/constants.hpp"

namespace platform::foundation {

using CFIndex = long;
using CFTypeID = unsigned long;
using CFHashCode = unsigned long;
using CFStringEncoding = std::uint32_t;
using Boolean = bool;

using CFTypeRef = const void*;
using CFAllocatorRef = const struct CFAllocatorObject*;
using CFStringRef = const struct CFStringObject*;
using CFDataRef = const struct CFDataObject*;
using CFArrayRef = const struct CFArrayObject*;
using CFDictionaryRef = const struct CFDictionaryObject*;
using CFBooleanRef = const struct CFBooleanObject*;
using CFErrorRef = const struct CFErrorObject*;

// Allocators are not modelled: every call takes the default one.
inline constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;

// The base of every object. A reference is the address of this base, seen through an opaque pointer.
class CFObject {
public:
    CFObject() = default;
    CFObject(const CFObject&) = delete;
    CFObject& operator=(const CFObject&) = delete;
    virtual ~CFObject() = default;

    virtual CFTypeID typeID() const = 0;
    // Equality of contents for values; identity for everything else.
    virtual bool equals(const CFObject& other) const { return this == &other; }
    virtual CFHashCode hash() const;

    void retain() const;
    // Deletes the object when the last reference goes.
    void release() const;
    long retainCount() const { return refs_.load(std::memory_order_relaxed); }
    // Never freed: retain and release do nothing (constant strings, the booleans).
    void makeImmortal() { immortal_ = true; }

    // The reference of `object` as the opaque type `Ref`, and back.
    template <typename Ref>
    static Ref ref(const CFObject* object)
    {
        return static_cast<Ref>(static_cast<const void*>(object));
    }
    static const CFObject* from(CFTypeRef ref) { return static_cast<const CFObject*>(ref); }

private:
    mutable std::atomic<long> refs_{1};
    bool immortal_ = false;
};

// A type id for a new kind of object; each call gives a new one.
CFTypeID CFRegisterTypeID();

CFTypeRef CFRetain(CFTypeRef cf);
// Does nothing for null.
void CFRelease(CFTypeRef cf);
CFIndex CFGetRetainCount(CFTypeRef cf);
CFTypeID CFGetTypeID(CFTypeRef cf);
Boolean CFEqual(CFTypeRef a, CFTypeRef b);
CFHashCode CFHash(CFTypeRef cf);

// Callbacks of the collections. The CFType callbacks retain what goes in, release it at the end and
// compare with CFEqual; a null callbacks pointer stores raw pointers, compared by address.
using CFRetainCallBack = const void* (*)(CFAllocatorRef, const void*);
using CFReleaseCallBack = void (*)(CFAllocatorRef, const void*);
using CFCopyDescriptionCallBack = CFStringRef (*)(const void*);
using CFEqualCallBack = Boolean (*)(const void*, const void*);
using CFHashCallBack = CFHashCode (*)(const void*);

struct CFArrayCallBacks {
    CFIndex version;
    CFRetainCallBack retain;
    CFReleaseCallBack release;
    CFCopyDescriptionCallBack copyDescription;
    CFEqualCallBack equal;
};
struct CFDictionaryKeyCallBacks {
    CFIndex version;
    CFRetainCallBack retain;
    CFReleaseCallBack release;
    CFCopyDescriptionCallBack copyDescription;
    CFEqualCallBack equal;
    CFHashCallBack hash;
};
struct CFDictionaryValueCallBacks {
    CFIndex version;
    CFRetainCallBack retain;
    CFReleaseCallBack release;
    CFCopyDescriptionCallBack copyDescription;
    CFEqualCallBack equal;
};

extern const CFArrayCallBacks kCFTypeArrayCallBacks;
extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;

// Strings. Creation answers null for bytes that are not well-formed UTF-8 or another encoding.
CFTypeID CFStringGetTypeID();
CFStringRef CFStringCreateWithBytes(CFAllocatorRef alloc, const std::uint8_t* bytes, CFIndex numBytes,
                                    CFStringEncoding encoding, Boolean isExternalRepresentation);
CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr, CFStringEncoding encoding);
// Length in UTF-16 code units.
CFIndex CFStringGetLength(CFStringRef string);
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
// Copies the text with a terminating NUL; false when it does not fit or the encoding is not UTF-8.
Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex bufferSize, CFStringEncoding encoding);
// The interned, never-freed string for a literal (see CRVN_CFSTR).
CFStringRef CFStringMakeConstant(const char* literal);
// The text of a string (empty for null). A C++ convenience, not a platform call.
std::string stringFromCF(CFStringRef string);

#define CRVN_CFSTR(literal) (::platform::foundation::CFStringMakeConstant("" literal ""))

// Data.
CFTypeID CFDataGetTypeID();
CFDataRef CFDataCreate(CFAllocatorRef alloc, const std::uint8_t* bytes, CFIndex length);
CFIndex CFDataGetLength(CFDataRef data);
const std::uint8_t* CFDataGetBytePtr(CFDataRef data);

// Arrays.
CFTypeID CFArrayGetTypeID();
CFArrayRef CFArrayCreate(CFAllocatorRef alloc, const void** values, CFIndex numValues, const CFArrayCallBacks* callBacks);
CFIndex CFArrayGetCount(CFArrayRef array);
// Null for an index out of range.
const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);

// Dictionaries.
CFTypeID CFDictionaryGetTypeID();
CFDictionaryRef CFDictionaryCreate(CFAllocatorRef alloc, const void** keys, const void** values, CFIndex numValues,
                                   const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks);
CFIndex CFDictionaryGetCount(CFDictionaryRef dict);
Boolean CFDictionaryContainsKey(CFDictionaryRef dict, const void* key);
// Null when the key is absent.
const void* CFDictionaryGetValue(CFDictionaryRef dict, const void* key);

// Booleans.
CFTypeID CFBooleanGetTypeID();
extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;
Boolean CFBooleanGetValue(CFBooleanRef boolean);

// Errors.
CFTypeID CFErrorGetTypeID();
CFErrorRef CFErrorCreate(CFAllocatorRef alloc, CFStringRef domain, CFIndex code, CFDictionaryRef userInfo);
CFStringRef CFErrorGetDomain(CFErrorRef error);
CFIndex CFErrorGetCode(CFErrorRef error);
// The user information's string under kCFErrorLocalizedDescriptionKey, else a text made from the
// domain and the code. Owned by the caller.
CFStringRef CFErrorCopyDescription(CFErrorRef error);
extern const CFStringRef kCFErrorLocalizedDescriptionKey;

}  // namespace platform::foundation
