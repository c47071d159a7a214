#pragma once
// Looks that wait, as one held in the kernel does: while it lives, the looks at the processes it names
// run a stand-in for the looker (a script in `folder`, put in the looker's place) that waits for its
// kill instead of looking; every other look runs the looker itself. Every look it starts is noted, so
// that a test can count the lookers started and see those still running.

#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/security/looker_program.hpp"

namespace platform::test {

class StalledLooks {
public:
    explicit StalledLooks(std::filesystem::path folder) : folder_(std::move(folder)) { stall({}); }
    ~StalledLooks() { security::useLookerAt(CRVN_LOOKER); }
    StalledLooks(const StalledLooks&) = delete;
    StalledLooks& operator=(const StalledLooks&) = delete;

    // From now on the looks at `pids` wait (an empty list: none does).
    void stall(const std::vector<pid_t>& pids)
    {
        // A script of its own each time: one being started is never rewritten.
        script_ = folder_ / ("stalling-looker-" + std::to_string(++written_));
        write(pids);
        std::filesystem::permissions(script_, std::filesystem::perms::owner_all);
        security::useLookerAt(script_);
    }
    // The same, written in place over the looker kept (as an upgrade by cp would be), while no look runs.
    void stallInPlace(const std::vector<pid_t>& pids) { write(pids); }

    // The pids of the lookers started so far, in order.
    std::vector<pid_t> startedPids() const
    {
        std::vector<pid_t> pids;
        std::ifstream in(started());
        for (pid_t pid; in >> pid;)
            pids.push_back(pid);
        return pids;
    }
    std::size_t startedCount() const { return startedPids().size(); }
    // How many of them have not been collected yet (a looker killed, or ended, and not yet reaped
    // still counts).
    std::size_t running() const
    {
        std::size_t count = 0;
        for (const pid_t pid : startedPids())
            count += ::kill(pid, 0) == 0 ? 1 : 0;
        return count;
    }

private:
    std::filesystem::path started() const { return folder_ / "lookers-started"; }
    void write(const std::vector<pid_t>& pids) const
    {
        std::string list;
        for (const pid_t pid : pids)
            list += " " + std::to_string(pid);
        std::ofstream out(script_, std::ios::trunc);
        out << "#!/bin/sh\necho $$ >> " << started() << "\n"
            << "for p in" << list << "; do [ \"$1\" = \"$p\" ] && exec /usr/bin/sleep 1000; done\n"
            << "exec " << CRVN_LOOKER << " \"$@\"\n";
    }

    const std::filesystem::path folder_;
    std::filesystem::path script_;
    int written_ = 0;
};

}  // namespace platform::test
