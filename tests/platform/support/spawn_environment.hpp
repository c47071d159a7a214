#pragma once
// The environment a platform test gives a program it starts: its own, with some variables added before
// it, in the form posix_spawn takes. Header-only.

#include <string>
#include <vector>

extern char** environ;

namespace platform::test {

class SpawnEnvironment {
public:
    // `extra` ("NAME=value") comes first, then this process's environment.
    explicit SpawnEnvironment(const std::vector<std::string>& extra) : strings_(extra)
    {
        for (char** e = environ; *e; ++e)
            strings_.emplace_back(*e);
        for (auto& s : strings_)
            pointers_.push_back(s.data());
        pointers_.push_back(nullptr);
    }
    SpawnEnvironment(const SpawnEnvironment&) = delete;
    SpawnEnvironment& operator=(const SpawnEnvironment&) = delete;

    char* const* get() const { return pointers_.data(); }

private:
    std::vector<std::string> strings_;
    std::vector<char*> pointers_;
};

}  // namespace platform::test
