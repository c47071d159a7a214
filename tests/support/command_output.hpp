#pragma once
// Runs a shell command line built by a test (fixed tools such as the openssl CLI on files the test
// wrote) and gives back what it printed on standard output, for comparing our output with a tool's.

#include <string>

namespace corvane::test {

struct CommandResult {
    int status = -1;  // the exit status, -1 when the command did not exit normally
    std::string output;
};

CommandResult run_command(const std::string& command_line);

}  // namespace corvane::test
