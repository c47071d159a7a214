#pragma once
// The lookers this process runs now (its children whose first argument is the looker's name, as every
// look starts one), for tests that wait for a look to be under way before they move the clock past its
// deadline.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/security/looker_program.hpp"

namespace platform::test {

// Their pids; a looker that ended and is not yet collected has no arguments any more, and is left out.
inline std::vector<pid_t> runningLookers()
{
    std::vector<pid_t> pids;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string stat, first;
        std::getline(std::ifstream(it->path() / "stat"), stat);
        std::getline(std::ifstream(it->path() / "cmdline"), first, '\0');
        // The parent follows the state, after the command name's last parenthesis.
        const auto nameEnd = stat.rfind(')');
        char state = 0;
        pid_t parent = 0;
        if (nameEnd != std::string::npos && std::istringstream(stat.substr(nameEnd + 1)) >> state >> parent &&
            parent == ::getpid() && first == security::kLookerName)
            pids.push_back(std::stoi(name));
    }
    return pids;
}

}  // namespace platform::test
