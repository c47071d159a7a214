/*
 * Builds a dictionary from key and value pairs, and reads one by a single key or along a path of
 * nested dictionaries. Reads throw on a null dictionary, while a null key counts as absent.
 */
#include "shared/cf_wrap.hpp"

#include <stdexcept>

namespace crvn_utils {

namespace cf = platform::foundation;

CFDict::CFDict(std::initializer_list<Entry> entries)
{
    std::vector<const void*> keys;
    std::vector<const void*> values;
    keys.reserve(entries.size());
    values.reserve(entries.size());
    for (const auto& [key, value] : entries) {
        keys.push_back(key);
        values.push_back(value);
    }
    // The type callbacks make the dictionary retain its keys and values and compare keys by
    // equality, so both vectors need to live only for this call.
    ref_ = cf::CFDictionaryCreate(cf::kCFAllocatorDefault, keys.data(), values.data(),
                                  static_cast<cf::CFIndex>(entries.size()), &cf::kCFTypeDictionaryKeyCallBacks,
                                  &cf::kCFTypeDictionaryValueCallBacks);
}

namespace {

void requireDictionary(cf::CFDictionaryRef dictionary)
{
    if (!dictionary)
        throw std::runtime_error("The dictionary reference is null");
}

CFWrap<cf::CFTypeRef> lookup(cf::CFDictionaryRef dictionary, cf::CFTypeRef key)
{
    if (!key)
        return {};
    // CFDictionaryGetValue returns a reference the caller does not own, hence the retained
    // wrapper.
    return CFWrap<cf::CFTypeRef>::retained(cf::CFDictionaryGetValue(dictionary, key));
}

}  // namespace

bool CFDict::contains(cf::CFTypeRef key) const
{
    requireDictionary(ref_);
    return key && cf::CFDictionaryContainsKey(ref_, key);
}

CFWrap<cf::CFTypeRef> CFDict::get(cf::CFTypeRef key) const
{
    requireDictionary(ref_);
    return lookup(ref_, key);
}

CFWrap<cf::CFTypeRef> CFDict::getPath(const std::vector<cf::CFTypeRef>& keys) const
{
    requireDictionary(ref_);
    if (keys.empty())
        return {};
    // The current dictionary is held while the walk is in it.
    CFWrap<cf::CFTypeRef> current = CFWrap<cf::CFTypeRef>::retained(ref_);
    // With keys {a, b}, the first round must find a dictionary under a; the second returns what b
    // holds there, whatever its type.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const auto dictionary = static_cast<cf::CFDictionaryRef>(current.get());
        if (i + 1 == keys.size())
            return lookup(dictionary, keys[i]);
        CFWrap<cf::CFTypeRef> next = lookup(dictionary, keys[i]);
        // The null test comes first because CFGetTypeID needs an object; the type test makes the
        // next round's cast valid.
        if (!next || cf::CFGetTypeID(next.get()) != cf::CFDictionaryGetTypeID())
            return {};
        current = std::move(next);
    }
    // Not reached: keys is not empty, and the round for the last key returns.
    throw std::runtime_error("Unexpected error while iterating the dictionary path");
}

}  // namespace crvn_utils
