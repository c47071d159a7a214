#include "tools/imagepeel/shell_command.hpp"

#include <cstdio>

namespace imagepeel {

CommandResult runShellCommand(const std::string& command)
{
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return {-1, {}};

    CommandResult result;
    // fread rather than a line reader: a NUL byte in the output must not cut the text short.
    char buffer[128];
    for (;;) {
        const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, pipe);
        result.output.append(buffer, n);
        if (n < sizeof buffer - 1)
            break;
    }
    result.status = ::pclose(pipe);
    return result;
}

}  // namespace imagepeel
