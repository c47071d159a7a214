#pragma once
// Whether this test process runs in the network namespace that in_own_netns.sh made for it, which the
// tests check before they touch devices or routes.

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace platform::test {

inline bool inOwnNetworkNamespace()
{
    const char* made = std::getenv("CRVN_TEST_NETNS");
    char self[64] = {};
    const ssize_t n = ::readlink("/proc/self/ns/net", self, sizeof self - 1);
    return made && n > 0 && std::string(self, static_cast<std::size_t>(n)) == made;
}

}  // namespace platform::test
