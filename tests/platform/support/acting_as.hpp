#pragma once
// Lets a test running as root act as an ordinary user for a while: every thread of the process takes
// that user as its effective user (and group), so the kernel judges its file and /proc accesses as that
// user's, while the saved ids stay root's so that the destructor can take root back. Header-only.

#include <sys/prctl.h>
#include <unistd.h>

#include <exception>
#include <stdexcept>
#include <string>

namespace platform::test {

class ActingAs {
public:
    // Throws when the process may not change its effective user (it does not run as root).
    explicit ActingAs(uid_t uid)
    {
        if (::setresgid(static_cast<gid_t>(-1), uid, static_cast<gid_t>(-1)) != 0)
            throw std::runtime_error("cannot act as group " + std::to_string(uid));
        if (::setresuid(static_cast<uid_t>(-1), uid, static_cast<uid_t>(-1)) != 0) {
            ::setresgid(static_cast<gid_t>(-1), 0, static_cast<gid_t>(-1));
            throw std::runtime_error("cannot act as user " + std::to_string(uid));
        }
    }
    ~ActingAs()
    {
        // Root first: only root may take group 0 back.
        if (::setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)) != 0 ||
            ::setresgid(static_cast<gid_t>(-1), 0, static_cast<gid_t>(-1)) != 0)
            std::terminate();
        // The change of user made the process undumpable, which hides its /proc files from the tests
        // that come after this one in the same process.
        ::prctl(PR_SET_DUMPABLE, 1);
    }
    ActingAs(const ActingAs&) = delete;
    ActingAs& operator=(const ActingAs&) = delete;
};

// An ordinary user no test process runs as.
inline constexpr uid_t kNobody = 65534;

}  // namespace platform::test
