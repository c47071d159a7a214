#pragma once
// The scope in which the platform releases the temporary objects made inside it. Objects here are
// released when their last owner lets go, so the scope has nothing to do; callers keep it where the
// platform wants one.

namespace platform::foundation {

class AutoreleasePool {
public:
    AutoreleasePool() = default;
    AutoreleasePool(const AutoreleasePool&) = delete;
    AutoreleasePool& operator=(const AutoreleasePool&) = delete;
};

}  // namespace platform::foundation
