#pragma once
// The looker's program (main.cpp), callable so that a test can run it with one act more.
//
//     crvn-looker PID TRUSTED_UID PARENT_PID
//
// names itself crvn-looker (its callers run it from a descriptor, which the kernel would name it
// after), holds itself in (containment.hpp), looks at process PID (process_look.hpp), writes the look's
// findings (RawLook: a record of fixed form, with a magic and its version) on its standard output, which
// is a pipe its caller reads once it has ended, and exits 0; 2 for wrong arguments, 3 when it could not
// give up what it does not need or its caller (PARENT_PID) was gone before it could follow it, 4 when
// the kernel could not confine it, 1 when the findings could not be written.

#include <sys/types.h>

namespace platform::security::looker {

// Runs the looker with `argv`; `contained` (when given) runs once it is held in, before it looks:
// a test's stand-in for a flaw that runs code of an attacker's choosing there. Returns its exit status.
int run(int argc, char** argv, void (*contained)(pid_t target, pid_t caller) = nullptr);

}  // namespace platform::security::looker
