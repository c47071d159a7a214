#pragma once
// Looks that wait, as one held in the kernel does: while it lives, the looks at the processes it names
// run a stand-in for the looker (a script in `folder`) that waits for its kill instead of looking; every
// other look runs the looker itself.

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/security/peer_looks.hpp"

namespace platform::test {

class StalledLooks {
public:
    explicit StalledLooks(std::filesystem::path folder) : folder_(std::move(folder)) {}
    ~StalledLooks() { security::detail::useLookerForTests({}); }
    StalledLooks(const StalledLooks&) = delete;
    StalledLooks& operator=(const StalledLooks&) = delete;

    // From now on the looks at `pids` wait (an empty list: none does).
    void stall(const std::vector<pid_t>& pids)
    {
        std::string list;
        for (const pid_t pid : pids)
            list += " " + std::to_string(pid);
        // A script of its own each time: one being started is never rewritten.
        const auto script = folder_ / ("stalling-looker-" + std::to_string(++written_));
        {
            std::ofstream out(script);
            out << "#!/bin/sh\nfor p in" << list << "; do [ \"$1\" = \"$p\" ] && exec /usr/bin/sleep 1000; done\n"
                << "exec " << CRVN_LOOKER << " \"$@\"\n";
        }
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        security::detail::useLookerForTests(script.string());
    }

private:
    const std::filesystem::path folder_;
    int written_ = 0;
};

}  // namespace platform::test
