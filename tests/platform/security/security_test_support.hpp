#pragma once
// What the Security tests share: the committed test PKI, files written into the sandbox, and owning
// holders of the references the calls return.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/foundation/core_foundation.hpp"

namespace platform::test {

inline std::filesystem::path pki(const std::string& name)
{
    return std::filesystem::path(CRVN_SOURCE_DIR) / "tests/data/pki" / name;
}

inline std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::filesystem::path& path, const std::string& bytes)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A PEM identity file: each certificate followed by its key, as the token folder and keychain files
// hold them.
inline std::string identityPem(const std::vector<std::string>& stems)
{
    std::string text;
    for (const auto& stem : stems)
        text += readFile(pki(stem + ".crt")) + readFile(pki(stem + ".key"));
    return text;
}

inline std::string sha1(const std::string& bytes)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), out, &size, EVP_sha1(), nullptr);
    return std::string(reinterpret_cast<const char*>(out), size);
}

// Owns one CoreFoundation reference.
class CF {
public:
    CF() = default;
    explicit CF(foundation::CFTypeRef ref) : ref_(ref) {}
    ~CF() { foundation::CFRelease(ref_); }
    CF(CF&& other) noexcept : ref_(std::exchange(other.ref_, nullptr)) {}
    CF(const CF&) = delete;
    CF& operator=(const CF&) = delete;
    foundation::CFTypeRef get() const { return ref_; }
    foundation::CFTypeRef* out() { return &ref_; }
    template <typename Ref>
    Ref as() const
    {
        return static_cast<Ref>(ref_);
    }

private:
    foundation::CFTypeRef ref_ = nullptr;
};

inline std::string bytesOf(foundation::CFDataRef data)
{
    return std::string(reinterpret_cast<const char*>(foundation::CFDataGetBytePtr(data)),
                       static_cast<std::size_t>(foundation::CFDataGetLength(data)));
}

}  // namespace platform::test
