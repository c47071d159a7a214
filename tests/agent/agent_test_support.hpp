#pragma once
// What the agent's in-process tests share: identity files made from the test PKI, placed where the
// token and keychain-file sources look, and HOME pointed at the sandbox's home folder.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

#include "tests/platform/support/run_command.hpp"
#include "tests/support/data_files.hpp"
#include "platform/runtime/layout.hpp"
#include "platform/testing/sandbox.hpp"

namespace companion::test {

// The test PKI's RSA-2048 and P-256 client identities (certificate, then key).
inline std::string identityPem(const std::string& stem)
{
    return corvane::test::read_data("pki/" + stem + ".crt") + corvane::test::read_data("pki/" + stem + ".key");
}

inline void writeFile(const std::filesystem::path& path, const std::string& bytes)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Token identities: one file per identity in the user's token folder, read in name order.
inline void placeTokenIdentities(const platform::testing::Sandbox& sandbox)
{
    const auto folder = sandbox.layout().tokenDirectory(::getuid());
    writeFile(folder / "1-rsa.pem", identityPem("client"));
    writeFile(folder / "2-ec.pem", identityPem("client-ec"));
}

inline std::filesystem::path keychainFile(const std::filesystem::path& home)
{
    return home / "Library/Keychains/corvane.keychain-db";
}

// An application bundle `folder`/`name` whose Info.plist python3's plistlib wrote, with the
// identifier `identifier` and the program Contents/MacOS/<executable> holding `program`.
inline std::filesystem::path makeBundle(const std::filesystem::path& folder, const std::string& name,
                                        const std::string& identifier, const std::string& executable = "program",
                                        const std::string& program = "#!/bin/sh\nexit 0\n")
{
    const auto bundle = folder / name;
    std::filesystem::create_directories(bundle / "Contents" / "MacOS");
    const auto plist = platform::test::runCommand({"python3", "-c",
                                                   "import plistlib, sys\n"
                                                   "sys.stdout.buffer.write(plistlib.dumps({'CFBundleIdentifier': sys.argv[1],"
                                                   " 'CFBundleExecutable': sys.argv[2]}))\n",
                                                   identifier, executable});
    if (plist.status != 0)
        throw std::runtime_error("python3 could not write the Info.plist");
    writeFile(bundle / "Contents" / "Info.plist", plist.out);
    const auto path = bundle / "Contents" / "MacOS" / executable;
    writeFile(path, program);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
    return bundle;
}

// Sets HOME for the test's life (nullopt: unset) and puts the previous value back.
class ScopedHome {
public:
    explicit ScopedHome(const std::optional<std::filesystem::path>& home)
    {
        if (const char* old = std::getenv("HOME"))
            previous_ = old;
        if (home)
            ::setenv("HOME", home->c_str(), 1);
        else
            ::unsetenv("HOME");
    }
    ~ScopedHome()
    {
        if (previous_)
            ::setenv("HOME", previous_->c_str(), 1);
        else
            ::unsetenv("HOME");
    }
    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;

private:
    std::optional<std::string> previous_;
};

}  // namespace companion::test
