#pragma once
// Whether this test process runs in the namespace that its wrapper script (in_own_netns.sh,
// in_own_mountns.sh) made for it: the script names the namespace in an environment variable, which the
// tests check before they touch devices, routes or mounts.

#include <unistd.h>

#include <cstdlib>
#include <optional>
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

// Why a test that makes devices and changes routing cannot run here: it needs root, and a network
// namespace of its own so that it changes nothing else; nullopt when it can.
inline std::optional<std::string> cannotChangeNetwork()
{
    if (::geteuid() != 0)
        return "skipped: devices and routing need root";
    if (!inOwnNetworkNamespace())
        return "skipped: not in a network namespace of its own (run the tests through ctest)";
    return std::nullopt;
}

}  // namespace platform::test
