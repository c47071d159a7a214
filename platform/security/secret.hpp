#pragma once
// Bytes that hold a secret (a password, a keychain value, a key file): every buffer they ever occupied,
// including those left behind when the vector grows, is wiped before it goes back to the heap.

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <string_view>
#include <vector>

namespace platform::security {

template <typename T>
struct CleansingAllocator {
    using value_type = T;

    CleansingAllocator() = default;
    template <typename U>
    CleansingAllocator(const CleansingAllocator<U>&) noexcept
    {
    }

    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept
    {
        OPENSSL_cleanse(p, n * sizeof(T));
        ::operator delete(p);
    }

    template <typename U>
    friend bool operator==(const CleansingAllocator&, const CleansingAllocator<U>&) noexcept
    {
        return true;
    }
};

using SecretBytes = std::vector<std::uint8_t, CleansingAllocator<std::uint8_t>>;

inline SecretBytes secretBytes(std::string_view text)
{
    return SecretBytes(text.begin(), text.end());
}

inline std::string_view view(const SecretBytes& bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace platform::security
