/*
 * Checks how the home folder is chosen and how group container paths are built beneath it. An
 * override comes before HOME, and HOME counts only when absolute, with the password database as
 * the last resort. Both settings are shared by the whole process, so each test puts back what it
 * changed.
 */
#include "platform/foundation/paths.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

namespace platform::foundation {
namespace {

TEST(Paths, HomeComesFromAnAbsoluteHomeVariableElseThePasswordDatabase)
{
    const char* saved = ::getenv("HOME");
    // Copied because setenv may invalidate the pointer. From here on, saved only tells whether
    // HOME was set at all.
    const std::string previous = saved ? saved : "";
    ::setenv("HOME", "/srv/someone", 1);
    EXPECT_EQ(homeDirectory(), "/srv/someone");
    ::setenv("HOME", "relative/home", 1);
    EXPECT_EQ(homeDirectory(), ::getpwuid(::getuid())->pw_dir);
    ::unsetenv("HOME");
    EXPECT_EQ(homeDirectory(), ::getpwuid(::getuid())->pw_dir);
    ::setenv("HOME", "/srv/someone", 1);
    // Returns the override it replaces: none here, and the sandbox path when it is cleared below.
    EXPECT_FALSE(overrideHomeDirectory("/tmp/sandbox-home"));
    EXPECT_EQ(homeDirectory(), "/tmp/sandbox-home");
    EXPECT_EQ(overrideHomeDirectory(std::nullopt), "/tmp/sandbox-home");
    EXPECT_EQ(homeDirectory(), "/srv/someone");
    if (saved)
        ::setenv("HOME", previous.c_str(), 1);
    else
        ::unsetenv("HOME");
}

TEST(Paths, GroupContainersLiveInTheHomeFolder)
{
    const auto previous = overrideHomeDirectory("/home/u");
    EXPECT_EQ(containerURLForSecurityApplicationGroupIdentifier("group.corvane.client.app"),
              std::filesystem::path("/home/u/Library/Group Containers/group.corvane.client.app"));
    // A group name must be a single plain path component. The explicit length 3 keeps the zero
    // byte inside the last one, which would otherwise end at "a".
    for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."),
                                 std::string_view("a/b"), std::string_view("a\0b", 3)})
        EXPECT_FALSE(containerURLForSecurityApplicationGroupIdentifier(bad));
    overrideHomeDirectory(previous);
}

}  // namespace
}  // namespace platform::foundation
