#pragma once
// A fresh directory under the system's temporary directory for one test, removed with everything in it
// when the object goes. Each object has its own name, so tests may run in parallel.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes `bytes` to `name` below the directory (replacing it) and returns the file's path; throws
    // std::runtime_error when the file cannot be written.
    std::filesystem::path write(const std::string& name, std::string_view bytes) const;
    std::filesystem::path write(const std::string& name, const std::vector<unsigned char>& bytes) const;

private:
    std::filesystem::path path_;
};

}  // namespace corvane::test
