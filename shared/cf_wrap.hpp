#pragma once
// Owning holders of CoreFoundation and Security references. CFWrap adopts a reference from a Create or
// Copy call (it does not retain it) and releases it at the end; copies retain, moves take over. CFDict
// adds lookups to the dictionary holder. Not synchronised: one thread at a time uses a holder.

#include <initializer_list>
#include <utility>
#include <vector>

#include "platform/foundation/core_foundation.hpp"

namespace crvn_utils {

template <typename T>
class CFWrap {
public:
    CFWrap() = default;
    // Adopts `ref` (may be null).
    explicit CFWrap(T ref) : ref_(ref) {}
    virtual ~CFWrap() { reset(); }

    CFWrap(const CFWrap& other) : ref_(other.ref_)
    {
        if (ref_)
            platform::foundation::CFRetain(ref_);
    }
    CFWrap(CFWrap&& other) noexcept : ref_(std::exchange(other.ref_, nullptr)) {}
    CFWrap& operator=(const CFWrap& other)
    {
        if (this != &other) {
            if (other.ref_)
                platform::foundation::CFRetain(other.ref_);
            reset(other.ref_);
        }
        return *this;
    }
    CFWrap& operator=(CFWrap&& other) noexcept
    {
        if (this != &other)
            reset(std::exchange(other.ref_, nullptr));
        return *this;
    }

    // A holder of `ref` retained (for references obtained under the get rule).
    static CFWrap retained(T ref)
    {
        if (ref)
            platform::foundation::CFRetain(ref);
        return CFWrap(ref);
    }

    T get() const { return ref_; }
    explicit operator bool() const { return ref_ != nullptr; }
    // Where a Create or Copy call writes its result; releases what was held first.
    T* out()
    {
        reset();
        return &ref_;
    }
    // Hands the reference to the caller.
    T release() { return std::exchange(ref_, nullptr); }
    void reset(T ref = nullptr)
    {
        if (ref_)
            platform::foundation::CFRelease(ref_);
        ref_ = ref;
    }

protected:
    T ref_ = nullptr;
};

class CFDict : public CFWrap<platform::foundation::CFDictionaryRef> {
public:
    using Base = CFWrap<platform::foundation::CFDictionaryRef>;
    using Entry = std::pair<platform::foundation::CFTypeRef, platform::foundation::CFTypeRef>;

    CFDict() = default;
    // Adopts `dictionary`.
    explicit CFDict(platform::foundation::CFDictionaryRef dictionary) : Base(dictionary) {}
    // A new dictionary retaining each key and value; null when the creation fails.
    CFDict(std::initializer_list<Entry> entries);

    using Base::get;

    // Throw std::runtime_error "The dictionary reference is null" on a null holder.
    bool contains(platform::foundation::CFTypeRef key) const;
    // The value retained, or a null holder when the key is absent.
    CFWrap<platform::foundation::CFTypeRef> get(platform::foundation::CFTypeRef key) const;
    // The value at the end of a path through nested dictionaries; a null holder for an empty path, a
    // null key, or a step that is missing or not a dictionary.
    CFWrap<platform::foundation::CFTypeRef> getPath(const std::vector<platform::foundation::CFTypeRef>& keys) const;
};

}  // namespace crvn_utils
