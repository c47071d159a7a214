/*
 * Creates a directory through mkdtemp, writes test files below it and deletes the whole tree on
 * destruction.
 */
#include "tests/support/temp_dir.hpp"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>
#include <system_error>

namespace corvane::test {

namespace fs = std::filesystem;

TempDir::TempDir()
{
    std::string pattern = (fs::temp_directory_path() / "crvn-test-XXXXXX").string();
    // Overwrites the X characters in place, so the string holds the real name only after this call
    // succeeds.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir()
{
    // With an error_code, a failed removal is dropped instead of throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

fs::path TempDir::write(const std::string& name, std::string_view bytes) const
{
    const fs::path file = path_ / name;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushing here makes a failed open or write visible before the path is returned.
    if (!out.flush())
        throw std::runtime_error("cannot write " + file.string());
    return file;
}

fs::path TempDir::write(const std::string& name, const std::vector<unsigned char>& bytes) const
{
    return write(name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace corvane::test
