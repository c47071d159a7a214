/*
 * Wipes first and calls the hook second, so with wipe set the observer sees bytes that are already
 * cleansed.
 */
#include "core/corvane/foundation/storage_release.hpp"

#include <openssl/crypto.h>

namespace corvane::detail {

void (*storage_release_hook)(const void* p, std::size_t bytes) = nullptr;

void before_storage_release(void* p, std::size_t bytes, bool wipe) noexcept
{
    if (wipe && bytes)
        OPENSSL_cleanse(p, bytes);
    if (storage_release_hook)
        storage_release_hook(p, bytes);
}

}  // namespace corvane::detail
