/*
 * Captures a shell command's standard output through a pipe, reading to end of file before
 * collecting the exit status.
 */
#include "tests/support/command_output.hpp"

#include <sys/wait.h>

#include <cstdio>
#include <memory>

namespace corvane::test {

CommandResult run_command(const std::string& command_line)
{
    CommandResult result;
    FILE* pipe = ::popen(command_line.c_str(), "r");
    if (!pipe)
        return result;
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        result.output.append(chunk, n);
    const int status = ::pclose(pipe);
    // A shell ended by a signal fails WIFEXITED, so status keeps its -1.
    if (status != -1 && WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    return result;
}

}  // namespace corvane::test
