#pragma once
// What the Security tests share: the committed test PKI, files written into the sandbox, owning holders
// of the references the calls return, and the processes whose code is looked at.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "../support/acting_as.hpp"
#include "platform/foundation/core_foundation.hpp"
#include "platform/xpc/audit_token.hpp"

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

// Waits until the process `pid`, a child this program forked, has exec'd its program and the loader has
// mapped the C library: a look before finds this test program, or a program half set up.
inline void awaitExecDone(pid_t pid)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    std::error_code ignored;
    for (int i = 0; i < 10000 && (std::filesystem::read_symlink(proc + "/exe", ignored) == self ||
                                  readFile(proc + "/maps").find("libc.so") == std::string::npos);
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A copy, in `folder` under `name`, of the library this process maps whose file name begins with `stem`
// ("libc.so"), that belongs to another user (nobody) and that its owner alone may write: code root
// alone could not have changed. Empty when this process maps no such library or the copy cannot be
// given away (not root). `folder` is opened to others.
inline std::filesystem::path foreignCopy(const std::string& stem, const std::filesystem::path& folder, const std::string& name)
{
    std::string library;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; library.empty() && std::getline(maps, line);)
        if (const auto at = line.find('/'); at != std::string::npos && line.find("/" + stem, at) != std::string::npos)
            library = line.substr(at);
    const auto copy = folder / name;
    std::error_code ec;
    if (library.empty() || !std::filesystem::copy_file(library, copy, ec) || ::chown(copy.c_str(), kNobody, kNobody) != 0)
        return {};
    ::chmod(folder.c_str(), 0755);
    ::chmod(copy.c_str(), 0755);
    return copy;
}

// The token of process `pid`, as a connection from it as this process's user would carry it.
inline xpc::AuditToken tokenOf(pid_t pid)
{
    xpc::AuditToken token;
    token.val = {::getuid(), ::getuid(), ::getgid(), ::getuid(), ::getgid(), static_cast<std::uint32_t>(pid), 0,
                 *xpc::processVersion(pid)};
    return token;
}

}  // namespace platform::test
