#pragma once
// The one place where storage that may have held secrets is wiped before it is given back: buffers
// with ZERO_ON_FREE and secret strings release their storage through it. A test can observe every such
// release through the hook, while the storage is still valid, instead of reading freed memory.

#include <cstddef>

namespace corvane::detail {

// Wipes `bytes` bytes at `p` when `wipe` is set (with OPENSSL_cleanse, which the compiler cannot drop
// like a memset before delete), then tells the hook, if one is set.
void before_storage_release(void* p, std::size_t bytes, bool wipe) noexcept;

// Test-only observer of storage about to be released or abandoned: called with the storage still valid.
// Set and cleared by tests on the thread that owns the storage.
extern void (*storage_release_hook)(const void* p, std::size_t bytes);

}  // namespace corvane::detail
