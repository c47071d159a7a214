// crvn-looker: one look at one process (process_look.hpp) for the programs that admit peers
// (peer_looks.hpp), which start it with posix_spawn for each look and kill it at the look's deadline.
// Being a program of its own, it copies nothing of theirs: starting it costs the caller no copy of its
// memory or page tables, and a look that the looked-at process holds up in the kernel (or whose end
// leaves the looker to tear down that process's memory) holds up only this program. It runs as a user
// of its own, with three capabilities, reading only the looked-at process's files, under a seccomp
// allow-list (containment.cpp); its arguments and answer are run.hpp's.

#include "platform/security/looker/run.hpp"

int main(int argc, char** argv)
{
    return platform::security::looker::run(argc, argv);
}
