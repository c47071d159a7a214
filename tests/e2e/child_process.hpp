#pragma once
// The programs of an end-to-end test: each runs as a child with its output (stdout and stderr) in a
// file, so that a chatty program never blocks on a full pipe and its whole log can be read at any time.
// A child is stopped by its pid (SIGTERM, SIGKILL after a grace) when it goes.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane::e2e {

using namespace std::chrono_literals;

class ChildProcess {
public:
    // Starts argv (argv[0] looked up in PATH) with its output appended to `log`; with `input` its stdin
    // is a pipe that type() writes to, else /dev/null. Throws std::runtime_error when it cannot start.
    ChildProcess(const std::vector<std::string>& argv, std::filesystem::path log, bool input = false);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    const std::filesystem::path& logPath() const { return log_; }
    // Everything it printed so far.
    std::string log() const;
    // Waits until its log holds `text`; false at the deadline or when it ended without printing it.
    bool waitFor(const std::string& text, std::chrono::milliseconds deadline = 120s) const;
    // A line on its stdin.
    void type(const std::string& line);
    // Sends `signal`; SIGKILL and SIGTERM also wait for it to end (at most 10 s), and wait() then gives
    // its status.
    void signal(int signal);
    // Whether it still runs (false once it ended and was reaped).
    bool running();
    // Its exit status once it has ended within `deadline` (-1 when killed by a signal), else nullopt.
    std::optional<int> wait(std::chrono::milliseconds deadline);

private:
    void stop();

    pid_t pid_ = -1;
    int input_ = -1;
    std::filesystem::path log_;
    std::optional<int> status_;
};

struct RunResult {
    int status = -1;  // exit status; -1 when killed (also at the deadline)
    std::string out;  // stdout and stderr together
};

// A library that loads into the programs without harm: the sanitizer's runtime where they carry it (as
// this test program does; it must come first in a preload), else (or with `orLibc` alone) the C
// library; with neither where they carry none, empty.
std::string sanitizerRuntime(bool orLibc = false);

// Runs argv to its end under `deadline` (killed then), stdin from `input`.
RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds deadline = 30s,
              const std::string& input = {}, const std::vector<std::string>& environment = {});

}  // namespace corvane::e2e
