#pragma once
// Exception-text helpers for table tests.

#include <gtest/gtest.h>

#include <exception>
#include <string>

namespace corvane::test {

// Checks that an operation throws exception type E with exactly the given what() text.
template <typename E, typename F>
void expect_what(F&& op, const std::string& what)
{
    try {
        op();
        ADD_FAILURE() << "no exception, expected: " << what;
    } catch (const E& e) {
        EXPECT_EQ(e.what(), what);
    }
}

// The what() text of the E that `op` throws, or `if_none` when it throws nothing.
template <typename E = std::exception, typename F>
std::string what_of(F&& op, const std::string& if_none = "(no throw)")
{
    try {
        op();
    } catch (const E& e) {
        return e.what();
    }
    return if_none;
}

}  // namespace corvane::test
