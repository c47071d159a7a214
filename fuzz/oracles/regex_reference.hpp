// A regular expression matched by the standard library's backtracking engine: the reference the
// hand-written pattern scans are held to. It lives in a library of its own, built without the fuzzer's
// coverage instrumentation, so that the engine's states neither count as coverage (the fuzzer would
// chase them instead of the scans') nor pay the instrumentation's cost on every step.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace fuzz_oracle {

class RegexReference {
public:
    explicit RegexReference(std::string_view expression);
    ~RegexReference();
    RegexReference(const RegexReference&) = delete;
    RegexReference& operator=(const RegexReference&) = delete;

    // The first two groups when the whole text matches.
    std::optional<std::pair<std::string, std::string>> match(const std::string& text) const;

private:
    struct Compiled;
    std::unique_ptr<Compiled> compiled_;
};

}  // namespace fuzz_oracle
