#pragma once
// Owning holders for OpenSSL handles. Every handle the core obtains from the library is put into one of
// these where it is created, so that an exception between creation and release cannot leak it.

#include <memory>

namespace corvane {

// Calls the library's release function for the handle; the release functions accept null.
template <auto Free>
struct OpenSSLFree {
    template <typename T>
    void operator()(T* p) const noexcept
    {
        Free(p);
    }
};

// Example: OpenSSLPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>.
template <typename T, auto Free>
using OpenSSLPtr = std::unique_ptr<T, OpenSSLFree<Free>>;

}  // namespace corvane
