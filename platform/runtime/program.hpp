#pragma once
// Running other programs: always by absolute path with a fixed argument vector through posix_spawn, so
// no shell ever reads an argument. Descriptors of this process do not leak into them (everything here
// is opened close-on-exec).

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/error.hpp"

namespace platform::runtime {

struct ProgramResult {
    // The exit status, or -1 when the program did not exit normally.
    int exitStatus = -1;
    // What it wrote to stderr (the first 64 KiB).
    std::string standardError;
    // What it wrote to stdout (the first 16 MiB), for readProgramOutput only.
    std::string standardOutput;
};

// Runs `path` with `argv` (argv[0] included), `input` on its stdin and the C locale, and waits for it.
// Its stdout is discarded. The error is the one that kept it from starting.
std::optional<foundation::Error> runProgram(const std::string& path, const std::vector<std::string>& argv,
                                            std::string_view input, ProgramResult& result);

// As runProgram without input, keeping what the program writes to stdout in result.standardOutput.
std::optional<foundation::Error> readProgramOutput(const std::string& path, const std::vector<std::string>& argv,
                                                   ProgramResult& result);
// The same with `input` on its stdin.
std::optional<foundation::Error> readProgramOutput(const std::string& path, const std::vector<std::string>& argv,
                                                   std::string_view input, ProgramResult& result);

// Starts `path` with `argv` and this process's environment, stdin and stdout on /dev/null, and returns
// at once with its pid. A thread of its own waits for it and then calls `exited` (may be empty) with the
// exit status (-1 when it did not exit normally).
std::optional<foundation::Error> spawnProgram(const std::string& path, const std::vector<std::string>& argv,
                                              pid_t& pid, std::function<void(int exitStatus)> exited = {});

// Whether an executable file is at `path`.
bool isExecutable(const std::string& path);

}  // namespace platform::runtime
