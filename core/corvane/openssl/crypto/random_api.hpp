#pragma once
// Random byte sources behind one counted interface, so that the protocol engine, the data channel and
// the server list draw from whatever source their configuration installed (and tests from a fixed one).
// Strong sources serve keys, IVs and session ids; weak ones only non-secret choices.

#include <cstddef>
#include <string>

#include "core/corvane/foundation/rc.hpp"

namespace corvane {

class RandomAPI : public RC<thread_unsafe_refcount> {
public:
    using Ptr = RCPtr<RandomAPI>;

    virtual std::string name() const = 0;
    // Fills `buf` with `size` random bytes; raises the source's exception on failure.
    virtual void rand_bytes(unsigned char* buf, std::size_t size) = 0;
    // Same, answering false on failure instead of raising.
    virtual bool rand_bytes_noexcept(unsigned char* buf, std::size_t size) = 0;
};

// A source fit for secrets.
class StrongRandomAPI : public RandomAPI {
public:
    using Ptr = RCPtr<StrongRandomAPI>;
};

// A predictable source, for non-secret uses only.
class WeakRandomAPI : public RandomAPI {
public:
    using Ptr = RCPtr<WeakRandomAPI>;
};

}  // namespace corvane
