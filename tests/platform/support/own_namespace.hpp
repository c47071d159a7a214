#pragma once
// Whether this test process runs in the namespace that its wrapper script (in_own_netns.sh,
// in_own_mountns.sh) made for it: the script names the namespace in an environment variable, which the
// tests check before they touch devices, routes or mounts.

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace platform::test {

// `kind` is the namespace's name under /proc/self/ns ("net", "mnt"); `variable` the script's variable.
inline bool inOwnNamespace(const char* kind, const char* variable)
{
    const char* made = std::getenv(variable);
    char self[64] = {};
    const ssize_t n = ::readlink((std::string("/proc/self/ns/") + kind).c_str(), self, sizeof self - 1);
    return made && n > 0 && std::string(self, static_cast<std::size_t>(n)) == made;
}

inline bool inOwnNetworkNamespace()
{
    return inOwnNamespace("net", "CRVN_TEST_NETNS");
}

}  // namespace platform::test
