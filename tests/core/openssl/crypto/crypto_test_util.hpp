/*
 * Turns hex text into bytes and back, and builds OpenSSL library contexts that offer only chosen
 * providers, so that a test can make an algorithm available or missing at will. A LibCtx owns its
 * context and providers, so it must outlive whatever uses the pointer from get().
 */
#pragma once
// Helpers for the crypto tests: hex vectors and library contexts with chosen providers.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/provider.h>

#include "core/corvane/openssl/util/openssl_ptr.hpp"

namespace corvane::test {

using Bytes = std::vector<unsigned char>;

inline Bytes from_hex(std::string_view hex)
{
    auto nibble = [](char c) -> unsigned {
        if (c >= '0' && c <= '9')
            return unsigned(c - '0');
        if (c >= 'a' && c <= 'f')
            return unsigned(c - 'a' + 10);
        if (c >= 'A' && c <= 'F')
            return unsigned(c - 'A' + 10);
        throw std::invalid_argument("bad hex digit");
    };
    Bytes out;
    // An empty string gives no bytes, and a last digit without a partner is left out: "abc" gives
    // the single byte 0xab.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    return out;
}

// The digits come out in lower case, so expected strings must be written that way too.
inline std::string to_hex(const unsigned char* p, std::size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s.push_back(digits[p[i] >> 4]);
        s.push_back(digits[p[i] & 15]);
    }
    return s;
}

inline std::string to_hex(const Bytes& b)
{
    return to_hex(b.data(), b.size());
}

inline Bytes bytes_of(std::string_view s)
{
    return Bytes(s.begin(), s.end());
}

// A library context of its own with exactly the named providers loaded.
class LibCtx {
public:
    explicit LibCtx(std::initializer_list<const char*> providers) : ctx_(OSSL_LIB_CTX_new())
    {
        // Loading a provider explicitly stops OpenSSL from loading the default one by itself, so
        // callers list "default" when they need it.
        for (const char* name : providers) {
            OSSL_PROVIDER* p = OSSL_PROVIDER_load(ctx_.get(), name);
            if (!p)
                throw std::runtime_error(std::string("cannot load provider ") + name);
            providers_.push_back(p);
        }
    }
    ~LibCtx()
    {
        // This body runs before the members are destroyed, so the providers are unloaded while
        // their context still exists.
        for (OSSL_PROVIDER* p : providers_)
            OSSL_PROVIDER_unload(p);
    }
    // A copy would unload the same providers a second time.
    LibCtx(const LibCtx&) = delete;
    LibCtx& operator=(const LibCtx&) = delete;

    OSSL_LIB_CTX* get() const noexcept { return ctx_.get(); }

private:
    OpenSSLPtr<OSSL_LIB_CTX, OSSL_LIB_CTX_free> ctx_;
    std::vector<OSSL_PROVIDER*> providers_;
};

}  // namespace corvane::test
