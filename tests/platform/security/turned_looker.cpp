// A looker that a flaw in its look has turned: the looker's own program (looker/run.hpp), which once it
// is held in does what code of an attacker's choosing would try there, then looks and answers as the
// looker does. Its containment must stop each act, so that its look never answers:
//
//     turned-looker ACT PID TRUSTED_UID PARENT_PID
//
// ACT: "write" (to its standard error), "open-for-writing" (a new file in /tmp), "ptrace" (seize its
// caller), "read-memory" (open its caller's memory for reading), "wait" (wait for its kill, so that a
// test may see how it runs). Test-only.

#include <fcntl.h>
#include <sys/ptrace.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/security/looker/run.hpp"

namespace {

const char* act = "";
int never[2];  // a pipe whose writing end this process holds: a read of it waits until its kill

void turned(pid_t, pid_t caller)
{
    char memory[64];
    std::snprintf(memory, sizeof memory, "/proc/%d/mem", static_cast<int>(caller));
    char byte = 0;
    ssize_t n = 0;
    if (std::strcmp(act, "write") == 0)
        n = ::write(STDERR_FILENO, "turned\n", 7);
    else if (std::strcmp(act, "open-for-writing") == 0)
        n = ::open("/tmp/crvn-turned-looker", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    else if (std::strcmp(act, "ptrace") == 0)
        n = ::ptrace(PTRACE_SEIZE, caller, nullptr, nullptr);
    else if (std::strcmp(act, "read-memory") == 0)
        n = ::open(memory, O_RDONLY | O_CLOEXEC);
    else if (std::strcmp(act, "wait") == 0)
        n = ::read(never[0], &byte, 1);
    static_cast<void>(n);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || ::pipe(never) != 0)
        return 2;
    act = argv[1];
    argv[1] = argv[0];
    return platform::security::looker::run(argc - 1, argv + 1, &turned);
}
