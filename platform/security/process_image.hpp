#pragma once
// Which exec of which program a process runs, from what the kernel keeps about it and can tell without
// waiting for the process: where its program link leads (the file's device and inode, as the kernel
// last knew them, never asked of the file's own file system, which may be one that never answers) and
// its main task's stat line (its layout's randomisation, and where its current exec's code and stack
// were put). Nothing here reads the process's memory, its list of mappings or its auxiliary vector,
// which the process can make a reader wait for (process_look.hpp says how). Every function here
// allocates nothing, so that a child forked from a threaded program may call it. Callable on any thread.
//
// The stat line, though the kernel writes it without waiting for the process, takes the process's
// memory map to read from it: a process that ends during the read leaves its reader to tear that
// memory down (for a large process, a tenth of a second; for one that maps a file of a FUSE server of
// its user's, as long as that server likes). So a program that admits peers reads only the program
// link (programOf) and the process's version (xpc::processVersion), which take no memory map; the
// whole image (imageOf) is the looker's to read, and comes with its answer.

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
    // Whether both run the same program file (or both hide it), whichever exec of it.
    bool sameProgram(const ProcessImage& other) const
    {
        return device == other.device && inode == other.inode && hidden == other.hidden;
    }

    friend bool operator==(const ProcessImage&, const ProcessImage&) = default;
};

// The program file `pid` runs now (device, inode, hidden; no exec's addresses), and in `version` (when
// given) the process's version (xpc::processVersion) read after it; nullopt when there is no such
// process (or it is between two programs). Takes no memory map.
std::optional<ProcessImage> programOf(pid_t pid, std::uint32_t* version = nullptr);

// What `pid` runs now, with its exec's addresses from the stat line (read from `statFd`, that line's
// file opened before, where given), and its version as programOf gives it. Takes the process's memory
// map: the looker's to call (see above).
std::optional<ProcessImage> imageOf(pid_t pid, std::uint32_t* version = nullptr, int statFd = -1);

namespace detail {

// "/proc/<pid>" (with a `task`, "/proc/<pid>/task/<task>") and then `rest` in `out` (`size` bytes), built
// without allocating; false when it does not fit.
bool procPath(char* out, std::size_t size, pid_t pid, const char* rest, pid_t task = 0);

}  // namespace detail

}  // namespace platform::security
