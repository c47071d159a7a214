#pragma once
// A string type for secrets handed across an interface (rendered private keys): its heap storage is
// wiped before it is freed, also when the string grows and on the caller's copies. Texts short enough
// for the in-object buffer are not covered, which no PEM key ever is.

#include <cstddef>
#include <memory>
#include <string>

#include <openssl/crypto.h>

namespace corvane {

template <typename T>
struct WipingAllocator {
    using value_type = T;

    WipingAllocator() noexcept = default;
    template <typename U>
    WipingAllocator(const WipingAllocator<U>&) noexcept
    {
    }

    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept
    {
        OPENSSL_cleanse(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }

    template <typename U>
    bool operator==(const WipingAllocator<U>&) const noexcept
    {
        return true;
    }
};

using SecretString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// Moves `text` into a SecretString and wipes the source's bytes.
inline SecretString to_secret(std::string& text)
{
    SecretString s(text.data(), text.size());
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
    return s;
}

}  // namespace corvane
