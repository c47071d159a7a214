#pragma once
// Access to the committed fixtures under tests/data.

#include <string>

namespace corvane::test {

// Path of a fixture, e.g. data_path("pki/ca.crt").
std::string data_path(const std::string& relative);
// Whole contents of a fixture; fails the calling test (throws) when it cannot be read.
std::string read_data(const std::string& relative);

}  // namespace corvane::test
