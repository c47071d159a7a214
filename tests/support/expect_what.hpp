#pragma once
// Checks that an operation throws exception type E with exactly the given what() text.

#include <gtest/gtest.h>

#include <string>

namespace corvane::test {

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

}  // namespace corvane::test
