#pragma once
// Which exec of which program a process runs, from what the kernel keeps about it and can tell without
// waiting for the process: where its program link leads (the file's device and inode, as the kernel
// last knew them, never asked of the file's own file system, which may be one that never answers) and
// its main task's stat line (its layout's randomisation, and where its current exec's code and stack
// were put). Nothing here reads the process's memory, its list of mappings or its auxiliary vector,
// which the process can make a reader wait for (process_look.hpp says how). Every function here
// allocates nothing, so that a child forked from a threaded program may call it. Callable on any thread.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace platform::security {

// What a process runs, as far as this process may see it. With the address space randomised
// (PF_RANDOMIZE) both addresses are drawn anew at every exec, so two execs differ even of the same
// file. `hidden` when this process may not follow the program link (another user's process that it may
// not trace).
struct ProcessImage {
    dev_t device = 0;
    ino_t inode = 0;
    bool hidden = false;
    std::uint64_t codeAt = 0;   // where its program's code was put; 0: unknown
    std::uint64_t stackAt = 0;  // the top of its stack at exec; 0: unknown
    // The kernel randomised this exec's layout (PF_RANDOMIZE). A process started with ADDR_NO_RANDOMIZE,
    // or on a machine without randomisation, gets the same addresses at every exec of the same file.
    bool randomized = false;

    // Whether this tells the process's exec from every other: its stack's place known, and drawn at
    // random.
    bool namesOneExec() const { return !hidden && randomized && stackAt > 1; }

    friend bool operator==(const ProcessImage&, const ProcessImage&) = default;
};

// What `pid` runs now, and in `startTime` (when given) the start time the kernel gave with it; nullopt
// when there is no such process (or it is between two programs).
std::optional<ProcessImage> imageOf(pid_t pid, std::uint64_t* startTime = nullptr);

namespace detail {

// "/proc/<pid>" (with a `task`, "/proc/<pid>/task/<task>") and then `rest` in `out` (`size` bytes), built
// without allocating; false when it does not fit.
bool procPath(char* out, std::size_t size, pid_t pid, const char* rest, pid_t task = 0);

}  // namespace detail

}  // namespace platform::security
