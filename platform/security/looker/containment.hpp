#pragma once
// What holds the looker (main.cpp) in while it looks at a process: a look reads text that the
// looked-at process's user controls (its command name, the paths of its mappings), so a flaw in what
// parses that text must not become the powers of the program that started the looker (root's, for
// tunnelext). Apart from the looker's program, so that a test can build a looker that a flaw has turned
// and show what it can no longer do.

#include <sys/types.h>

namespace platform::security::looker {

// The user and group a looker started by root runs as: a uid of its own that no account holds, so that
// the looker owns no file and shares its user with no other program. It lies in 65000-65533, which
// Debian's policy reserves (neither adduser nor useradd hands it out, nor does the project give it to a
// package), and in 65520-65533, which systemd leaves unused (its dynamic service users end at 65519);
// below 65534 (nobody, shared by many daemons) and 65535 (-1 to 16-bit tools). A program that runs
// lookers refuses to while an account holds it (looker_program.hpp).
inline constexpr uid_t kLookerUid = 65520;
inline constexpr gid_t kLookerGid = 65520;

// Whether a looker is held in; where not, why (its exit status).
enum class Contained {
    Yes,
    NotDropped = 3,  // it could not give up what it does not need, or its caller was gone
    NotConfined = 4, // the kernel refused its filter
};

// The first half (see containment.cpp): gives up root and every capability but the three a look uses,
// forbids new privileges, and follows `caller` (its parent) in death. Single-threaded programs only.
Contained dropPrivileges(pid_t caller);
// The second half, once the files its look reads are open: the allow-list of calls, which opens none.
Contained filterCalls();

}  // namespace platform::security::looker
