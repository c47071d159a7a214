#pragma once
// Records every release of storage that goes through detail::before_storage_release (buffers, secret
// strings) while the object lives, with whether the storage was all zeros at that moment. Tests see
// whether secrets were wiped without ever reading freed memory. One at a time, on the test's thread.

#include <algorithm>
#include <cstddef>
#include <vector>

#include "core/corvane/foundation/storage_release.hpp"

namespace corvane::test {

class ReleaseRecorder {
public:
    struct Seen {
        const void* p;
        std::size_t bytes;
        bool all_zero;
    };

    ReleaseRecorder()
    {
        seen.clear();
        detail::storage_release_hook = &hook;
    }
    ~ReleaseRecorder() { detail::storage_release_hook = nullptr; }
    ReleaseRecorder(const ReleaseRecorder&) = delete;
    ReleaseRecorder& operator=(const ReleaseRecorder&) = delete;

    // Whether storage starting at `p` was reported, all zeros. Every report covers the whole storage.
    static bool wiped(const void* p)
    {
        return std::any_of(seen.begin(), seen.end(), [&](const Seen& s) { return s.p == p && s.all_zero; });
    }

    static inline std::vector<Seen> seen;

private:
    static void hook(const void* p, std::size_t bytes)
    {
        const auto* c = static_cast<const unsigned char*>(p);
        seen.push_back({p, bytes, std::all_of(c, c + bytes, [](unsigned char x) { return x == 0; })});
    }
};

}  // namespace corvane::test
