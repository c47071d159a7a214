/*
 * Implements the reference-counted objects behind the opaque references. Each kind is a private
 * class derived from CFObject, and the calls turn a reference back into its class with a checked
 * cast, so that null or an object of another kind gets a neutral answer such as null, zero or
 * false. Collections store the caller's callbacks beside their elements and use them to retain,
 * compare and finally release what they hold. Contents are const once built, so threads that share
 * an object contend only for its count.
 */
#include "platform/foundation/core_foundation.hpp"

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/foundation/unicode.hpp"

namespace platform::foundation {

namespace {

// Ids start at 1, which leaves 0 free as CFGetTypeID's answer for null. Relaxed order is enough
// because callers need only distinct numbers.
CFTypeID newTypeID()
{
    static std::atomic<CFTypeID> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

// The numbers depend on the order in which registrations run, so compare them with the GetTypeID
// calls and do not store them.
const CFTypeID kStringType = newTypeID();
const CFTypeID kDataType = newTypeID();
const CFTypeID kArrayType = newTypeID();
const CFTypeID kDictionaryType = newTypeID();
const CFTypeID kBooleanType = newTypeID();
const CFTypeID kErrorType = newTypeID();

// Goes back to the CFObject base first, then lets dynamic_cast find the real class. Null passes
// through both steps, so one test of the result covers null and the wrong kind. The reference must
// point to a live CFObject, since the cast reads its type information.
template <typename T>
const T* as(CFTypeRef ref)
{
    return dynamic_cast<const T*>(CFObject::from(ref));
}

// The retain/release/equal behaviour a collection applies to what it holds.
struct ElementRules {
    // A null member means no retain, no release or comparison by address; raw-pointer collections
    // have all three null.
    CFRetainCallBack retain = nullptr;
    CFReleaseCallBack release = nullptr;
    CFEqualCallBack equal = nullptr;

    // The collection stores what the callback returns, which need not be the pointer passed in.
    const void* take(const void* v) const { return retain ? retain(kCFAllocatorDefault, v) : v; }
    void drop(const void* v) const
    {
        if (release)
            release(kCFAllocatorDefault, v);
    }
    bool same(const void* a, const void* b) const { return equal ? equal(a, b) : a == b; }
};

// Adapters from the callback signatures to the CF calls. Null elements are accepted, because
// CFRetain, CFRelease, CFEqual and CFHash all handle null.
const void* retainElement(CFAllocatorRef, const void* v)
{
    return CFRetain(v);
}

void releaseElement(CFAllocatorRef, const void* v)
{
    CFRelease(v);
}

Boolean equalElements(const void* a, const void* b)
{
    return CFEqual(a, b);
}

CFHashCode hashElement(const void* v)
{
    return CFHash(v);
}

// Compared byte by byte, without Unicode normalisation: a precomposed letter and the same letter
// with a combining accent are different strings.
class StringObject : public CFObject {
public:
    explicit StringObject(std::string text) : text(std::move(text)) {}
    CFTypeID typeID() const override { return kStringType; }
    bool equals(const CFObject& other) const override
    {
        const auto* o = dynamic_cast<const StringObject*>(&other);
        return o && o->text == text;
    }
    CFHashCode hash() const override { return std::hash<std::string>()(text); }
    const std::string text;
};

// The vector is const, so the pointer from CFDataGetBytePtr stays valid until the object is freed.
class DataObject : public CFObject {
public:
    explicit DataObject(std::vector<std::uint8_t> bytes) : bytes(std::move(bytes)) {}
    CFTypeID typeID() const override { return kDataType; }
    bool equals(const CFObject& other) const override
    {
        const auto* o = dynamic_cast<const DataObject*>(&other);
        return o && o->bytes == bytes;
    }
    const std::vector<std::uint8_t> bytes;
};

// Takes over elements already retained with the same rules: the constructor retains nothing, and
// the destructor releases each element once.
class ArrayObject : public CFObject {
public:
    ArrayObject(std::vector<const void*> values, ElementRules rules) : values(std::move(values)), rules(rules) {}
    ~ArrayObject() override
    {
        for (const void* v : values)
            rules.drop(v);
    }
    CFTypeID typeID() const override { return kArrayType; }
    bool equals(const CFObject& other) const override
    {
        const auto* o = dynamic_cast<const ArrayObject*>(&other);
        if (!o || o->values.size() != values.size())
            return false;
        // Order matters here, and this array's equal callback decides; the other array's rules are
        // not consulted.
        for (std::size_t i = 0; i < values.size(); ++i)
            if (!rules.same(values[i], o->values[i]))
                return false;
        return true;
    }
    const std::vector<const void*> values;
    const ElementRules rules;
};

// A list of pairs searched from the front, so lookup time grows with the count and no hash is
// used. Keys are unique under keyRules because CFDictionaryCreate merges duplicates. As with
// ArrayObject, the pairs arrive already retained.
class DictionaryObject : public CFObject {
public:
    using Entries = std::vector<std::pair<const void*, const void*>>;
    DictionaryObject(Entries entries, ElementRules keyRules, ElementRules valueRules)
        : entries(std::move(entries)), keyRules(keyRules), valueRules(valueRules)
    {
    }
    ~DictionaryObject() override
    {
        for (const auto& [k, v] : entries) {
            keyRules.drop(k);
            valueRules.drop(v);
        }
    }
    CFTypeID typeID() const override { return kDictionaryType; }
    // `found` tells a key stored with a null value from an absent key, as both return null.
    const void* find(const void* key, bool& found) const
    {
        for (const auto& [k, v] : entries)
            if (keyRules.same(k, key)) {
                found = true;
                return v;
            }
        found = false;
        return nullptr;
    }
    bool equals(const CFObject& other) const override
    {
        const auto* o = dynamic_cast<const DictionaryObject*>(&other);
        if (!o || o->entries.size() != entries.size())
            return false;
        // The order of the pairs does not matter. Counts are equal and keys are unique, so under
        // the same key rules finding each key in the other dictionary is enough. Keys are matched
        // by the other's rules, values by this one's.
        for (const auto& [k, v] : entries) {
            bool found = false;
            const void* theirs = o->find(k, found);
            if (!found || !valueRules.same(v, theirs))
                return false;
        }
        return true;
    }
    const Entries entries;
    const ElementRules keyRules;
    const ElementRules valueRules;
};

// Two instances exist, the true and false constants below, so the inherited identity comparison is
// enough. Being immortal, they survive any number of releases.
class BooleanObject : public CFObject {
public:
    explicit BooleanObject(bool value) : value(value) { makeImmortal(); }
    CFTypeID typeID() const override { return kBooleanType; }
    const bool value;
};

// Holds its own references to the domain and the user information, so the caller may release its
// own after creation. The domain must not be null; the user information may be.
class ErrorObject : public CFObject {
public:
    ErrorObject(CFStringRef domain, CFIndex code, CFDictionaryRef userInfo)
        : domain(static_cast<CFStringRef>(CFRetain(domain))), code(code),
          userInfo(userInfo ? static_cast<CFDictionaryRef>(CFRetain(userInfo)) : nullptr)
    {
    }
    ~ErrorObject() override
    {
        CFRelease(domain);
        CFRelease(userInfo);
    }
    CFTypeID typeID() const override { return kErrorType; }
    const CFStringRef domain;
    const CFIndex code;
    const CFDictionaryRef userInfo;
};

// Copies the function pointers, so the caller's struct need not outlive the call. The description
// and hash callbacks are left out, as the collections here do not use them.
ElementRules rulesOf(const CFArrayCallBacks* c)
{
    return c ? ElementRules{c->retain, c->release, c->equal} : ElementRules{};
}

ElementRules rulesOf(const CFDictionaryKeyCallBacks* c)
{
    return c ? ElementRules{c->retain, c->release, c->equal} : ElementRules{};
}

ElementRules rulesOf(const CFDictionaryValueCallBacks* c)
{
    return c ? ElementRules{c->retain, c->release, c->equal} : ElementRules{};
}

// The new object starts with a count of one, which belongs to the caller. The text is not checked
// for valid UTF-8 here.
CFStringRef makeString(std::string text)
{
    return CFObject::ref<CFStringRef>(new StringObject(std::move(text)));
}

}  // namespace

CFHashCode CFObject::hash() const
{
    // The address suits the base class's equality, which is identity.
    return std::hash<const void*>()(this);
}

void CFObject::retain() const
{
    // Relaxed order is enough: whoever retains already holds a reference, so the count cannot
    // reach zero meanwhile.
    if (!immortal_)
        refs_.fetch_add(1, std::memory_order_relaxed);
}

void CFObject::release() const
{
    // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
    // The acquire-release order makes other threads' earlier use of the object happen before its
    // deletion.
    if (!immortal_ && refs_.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

CFTypeID CFRegisterTypeID()
{
    return newTypeID();
}

CFTypeRef CFRetain(CFTypeRef cf)
{
    if (cf)
        CFObject::from(cf)->retain();
    return cf;
}

void CFRelease(CFTypeRef cf)
{
    if (cf)
        CFObject::from(cf)->release();
}

CFIndex CFGetRetainCount(CFTypeRef cf)
{
    // Only a snapshot, as other threads may change the count at once. An immortal object stays at
    // its initial 1.
    return cf ? CFObject::from(cf)->retainCount() : 0;
}

CFTypeID CFGetTypeID(CFTypeRef cf)
{
    return cf ? CFObject::from(cf)->typeID() : 0;
}

Boolean CFEqual(CFTypeRef a, CFTypeRef b)
{
    // The address test comes first, so two nulls are equal and an object equals itself without its
    // contents being compared.
    if (a == b)
        return true;
    if (!a || !b)
        return false;
    return CFObject::from(a)->equals(*CFObject::from(b));
}

CFHashCode CFHash(CFTypeRef cf)
{
    return cf ? CFObject::from(cf)->hash() : 0;
}

// Fields go by position: version, retain, release, copyDescription (none), equal and, for keys,
// hash.
const CFArrayCallBacks kCFTypeArrayCallBacks{0, retainElement, releaseElement, nullptr, equalElements};
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks{0,       retainElement, releaseElement,
                                                            nullptr, equalElements, hashElement};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks{0, retainElement, releaseElement, nullptr, equalElements};

CFTypeID CFStringGetTypeID()
{
    return kStringType;
}

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const std::uint8_t* bytes, CFIndex numBytes,
                                    CFStringEncoding encoding, Boolean)
{
    // A null pointer is refused only when there are bytes to read; zero bytes make an empty
    // string. Negative lengths must go before the cast to an unsigned size.
    if (encoding != kCFStringEncodingUTF8 || numBytes < 0 || (numBytes > 0 && !bytes))
        return nullptr;
    std::string text(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(numBytes));
    if (!isValidUTF8(text))
        return nullptr;
    return makeString(std::move(text));
}

// The text ends at the first NUL; text that contains one needs CFStringCreateWithBytes.
CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr, CFStringEncoding encoding)
{
    if (!cStr)
        return nullptr;
    return CFStringCreateWithBytes(alloc, reinterpret_cast<const std::uint8_t*>(cStr),
                                   static_cast<CFIndex>(std::strlen(cStr)), encoding, false);
}

CFIndex CFStringGetLength(CFStringRef string)
{
    const auto* s = as<StringObject>(string);
    // Counted from the UTF-8 text on each call: "é" is two bytes but one unit, and a character
    // outside the basic plane is four bytes and two units.
    return s ? static_cast<CFIndex>(utf16Length(s->text).value_or(0)) : 0;
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding)
{
    // A UTF-16 code unit takes at most three UTF-8 bytes (a surrogate pair, two units, takes four).
    if (encoding != kCFStringEncodingUTF8 || length < 0 || length > (static_cast<CFIndex>(1) << 60))
        return -1;
    // The limit above keeps this from overflowing, as 3 * 2^60 is below 2^63. The terminating NUL
    // is not included: length 5 gives 15, so a buffer for CFStringGetCString needs 16.
    return length * 3;
}

Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex bufferSize, CFStringEncoding encoding)
{
    const auto* s = as<StringObject>(string);
    // The size test uses >= to leave room for the NUL: five bytes of text need a buffer of six. On
    // failure the buffer is left untouched.
    if (!s || !buffer || encoding != kCFStringEncodingUTF8 || bufferSize <= 0 ||
        s->text.size() >= static_cast<std::size_t>(bufferSize))
        return false;
    std::memcpy(buffer, s->text.data(), s->text.size());
    buffer[s->text.size()] = '\0';
    return true;
}

CFStringRef CFStringMakeConstant(const char* literal)
{
    // Never destroyed: constant strings live as long as the program.
    static auto* const mutex = new std::mutex;
    // std::less<> lets find() take a string_view without building a std::string for each lookup.
    static auto* const interned = new std::map<std::string, const CFObject*, std::less<>>;
    std::lock_guard lock(*mutex);
    auto it = interned->find(std::string_view(literal));
    if (it == interned->end()) {
        auto* s = new StringObject(literal);
        // The flag is a plain bool, so it is set before the lock is let go and other threads can
        // reach the string.
        s->makeImmortal();
        it = interned->emplace(literal, s).first;
    }
    return CFObject::ref<CFStringRef>(it->second);
}

std::string stringFromCF(CFStringRef string)
{
    const auto* s = as<StringObject>(string);
    return s ? s->text : std::string();
}

CFTypeID CFDataGetTypeID()
{
    return kDataType;
}

CFDataRef CFDataCreate(CFAllocatorRef, const std::uint8_t* bytes, CFIndex length)
{
    if (length < 0 || (length > 0 && !bytes))
        return nullptr;
    // The bytes are copied, so the caller's buffer may be reused afterwards.
    return CFObject::ref<CFDataRef>(new DataObject(std::vector<std::uint8_t>(bytes, bytes + length)));
}

CFIndex CFDataGetLength(CFDataRef data)
{
    const auto* d = as<DataObject>(data);
    return d ? static_cast<CFIndex>(d->bytes.size()) : 0;
}

// Borrowed from the object. The pointer may be null for empty data, so test the length instead.
const std::uint8_t* CFDataGetBytePtr(CFDataRef data)
{
    const auto* d = as<DataObject>(data);
    return d ? d->bytes.data() : nullptr;
}

CFTypeID CFArrayGetTypeID()
{
    return kArrayType;
}

CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex numValues, const CFArrayCallBacks* callBacks)
{
    if (numValues < 0 || (numValues > 0 && !values))
        return nullptr;
    const ElementRules rules = rulesOf(callBacks);
    std::vector<const void*> held;
    held.reserve(static_cast<std::size_t>(numValues));
    for (CFIndex i = 0; i < numValues; ++i)
        held.push_back(rules.take(values[i]));
    return CFObject::ref<CFArrayRef>(new ArrayObject(std::move(held), rules));
}

CFIndex CFArrayGetCount(CFArrayRef array)
{
    const auto* a = as<ArrayObject>(array);
    return a ? static_cast<CFIndex>(a->values.size()) : 0;
}

// The element is borrowed: retain it to keep it beyond the array's life. Null may also be a stored
// element.
const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index)
{
    const auto* a = as<ArrayObject>(array);
    if (!a || index < 0 || static_cast<std::size_t>(index) >= a->values.size())
        return nullptr;
    return a->values[static_cast<std::size_t>(index)];
}

CFTypeID CFDictionaryGetTypeID()
{
    return kDictionaryType;
}

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef, const void** keys, const void** values, CFIndex numValues,
                                   const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks)
{
    if (numValues < 0 || (numValues > 0 && (!keys || !values)))
        return nullptr;
    const ElementRules keyRules = rulesOf(keyCallBacks);
    const ElementRules valueRules = rulesOf(valueCallBacks);
    DictionaryObject::Entries entries;
    for (CFIndex i = 0; i < numValues; ++i) {
        // A key given twice keeps its last value, as when the platform adds the pairs in order.
        bool replaced = false;
        for (auto& entry : entries)
            if (keyRules.same(entry.first, keys[i])) {
                // Keys a, b, a with values 1, 2, 3 leave a = 3 and b = 2. The first key object
                // stays and the repeated one is not retained. The caller still holds its values,
                // so dropping the old one first is harmless even when both are the same object.
                valueRules.drop(entry.second);
                entry.second = valueRules.take(values[i]);
                replaced = true;
                break;
            }
        if (!replaced)
            entries.emplace_back(keyRules.take(keys[i]), valueRules.take(values[i]));
    }
    return CFObject::ref<CFDictionaryRef>(new DictionaryObject(std::move(entries), keyRules, valueRules));
}

CFIndex CFDictionaryGetCount(CFDictionaryRef dict)
{
    const auto* d = as<DictionaryObject>(dict);
    return d ? static_cast<CFIndex>(d->entries.size()) : 0;
}

Boolean CFDictionaryContainsKey(CFDictionaryRef dict, const void* key)
{
    const auto* d = as<DictionaryObject>(dict);
    bool found = false;
    if (d)
        d->find(key, found);
    return found;
}

const void* CFDictionaryGetValue(CFDictionaryRef dict, const void* key)
{
    const auto* d = as<DictionaryObject>(dict);
    bool found = false;
    // Null means absent or stored as null; CFDictionaryContainsKey tells the two apart.
    return d ? d->find(key, found) : nullptr;
}

CFTypeID CFBooleanGetTypeID()
{
    return kBooleanType;
}

// Set while this file's globals are initialised, so initialisers of globals in other files cannot
// count on them.
const CFBooleanRef kCFBooleanTrue = CFObject::ref<CFBooleanRef>(new BooleanObject(true));
const CFBooleanRef kCFBooleanFalse = CFObject::ref<CFBooleanRef>(new BooleanObject(false));

Boolean CFBooleanGetValue(CFBooleanRef boolean)
{
    const auto* b = as<BooleanObject>(boolean);
    return b && b->value;
}

CFTypeID CFErrorGetTypeID()
{
    return kErrorType;
}

// Interned, so CRVN_CFSTR with the same text gives this very object, and a dictionary that
// compares keys by address finds it too.
const CFStringRef kCFErrorLocalizedDescriptionKey = CFStringMakeConstant("NSLocalizedDescription");

CFErrorRef CFErrorCreate(CFAllocatorRef, CFStringRef domain, CFIndex code, CFDictionaryRef userInfo)
{
    // ErrorObject and the description below rely on a string domain. The user information is not
    // checked; if it is not a dictionary, lookups in it find nothing.
    if (!as<StringObject>(domain))
        return nullptr;
    return CFObject::ref<CFErrorRef>(new ErrorObject(domain, code, userInfo));
}

CFStringRef CFErrorGetDomain(CFErrorRef error)
{
    const auto* e = as<ErrorObject>(error);
    return e ? e->domain : nullptr;
}

CFIndex CFErrorGetCode(CFErrorRef error)
{
    const auto* e = as<ErrorObject>(error);
    return e ? e->code : 0;
}

CFStringRef CFErrorCopyDescription(CFErrorRef error)
{
    const auto* e = as<ErrorObject>(error);
    if (!e)
        return nullptr;
    // Missing user information, a missing key and a value that is not a string all lead to the
    // fallback. The text goes into a new object, so the caller's release leaves the error's own
    // string alone.
    if (const auto* text = as<StringObject>(CFDictionaryGetValue(e->userInfo, kCFErrorLocalizedDescriptionKey)))
        return makeString(text->text);
    // Domain "NSPOSIXErrorDomain" with code 2 gives "NSPOSIXErrorDomain error 2".
    return makeString(stringFromCF(e->domain) + " error " + std::to_string(e->code));
}

}  // namespace platform::foundation
