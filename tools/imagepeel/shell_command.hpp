// Runs one command line through the C library's read pipe and collects what it prints. The tool
// uses it for the disk-image utility only, with command lines that are fixed in the program: no
// user-supplied text is ever part of a command.
#pragma once

#include <string>

namespace imagepeel {

struct CommandResult {
    // The value pclose() gave: the command's wait status (0 on success, an exit code of 1 reads as
    // 256), or -1 when the pipe could not be opened.
    int status = -1;
    std::string output;  // everything the command wrote to its standard output
};

// Runs `command` through /bin/sh with its standard output read through a pipe until end of file.
// Never throws on a failing command; a pipe that cannot be opened answers {-1, ""}.
CommandResult runShellCommand(const std::string& command);

}  // namespace imagepeel
