#pragma once
// Outside programs run as a test's peer (openssl s_server, squid, dnsmasq, stunnel4, the test server).
// The test starts the peer itself on 127.0.0.1 with a port it chose (or that the peer chose and
// announced), waits for the line that says it is ready, talks to it, and stops it by its pid when the
// PeerProcess goes. What the peer printed, and the log files it was told to write, are shown when the
// test has failed, so that a peer's own complaint is seen.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace corvane::test {

class PeerProcess {
public:
    // Runs argv (argv[0] looked up on PATH) with its standard input on a pipe and its standard output and
    // error together on another, and waits until a whole output line holds `ready`. Throws
    // std::runtime_error, with what the peer printed, when the program cannot be started, ends, or has
    // not printed the line by the deadline; the peer is stopped then.
    PeerProcess(std::vector<std::string> argv, const std::string& ready,
                std::chrono::milliseconds deadline = std::chrono::seconds(120));
    // Stops the peer: SIGTERM, SIGKILL if it is still there after a few seconds; then prints its output
    // and log files when the running test has failed.
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // The first output line that held the ready text, without its line end.
    const std::string& ready_line() const noexcept { return ready_line_; }
    // Everything the peer has printed so far (read by poll_output and wait_for).
    const std::string& output() const noexcept { return output_; }
    pid_t pid() const noexcept { return pid_; }

    // Reads what the peer printed, waiting at most timeout_ms for the first bytes.
    void poll_output(int timeout_ms);
    // Reads until the output holds `text`; false when the deadline passes or the peer closes its output.
    bool wait_for(const std::string& text, std::chrono::milliseconds deadline = std::chrono::seconds(20));
    // Writes `text` to the peer's standard input (a line typed on its console).
    void type(const std::string& text);
    // A file the peer writes its log to: shown with the output when the test fails.
    void show_log_file(std::string path) { log_files_.push_back(std::move(path)); }

private:
    void stop() noexcept;
    // The first complete output line holding `text` (without its line end); false if none yet.
    bool find_line(const std::string& text, std::string& line) const;

    std::string name_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    bool output_closed_ = false;
    std::string output_;
    std::string ready_line_;
    std::vector<std::string> log_files_;
};

// Runs a tool to its end (argv[0] looked up on PATH, no input) and returns what it printed on its standard
// output. Throws std::runtime_error, with its standard output and error, when the tool cannot be started,
// ends with a status other than 0, or is still running at the deadline (it is killed then).
std::string run_tool(std::vector<std::string> argv, std::chrono::milliseconds deadline = std::chrono::seconds(60));

// A port on 127.0.0.1 that is free at the time of the call (the kernel's choice for a socket of `type`,
// SOCK_STREAM or SOCK_DGRAM, bound to port 0 and closed again), for a peer that cannot pick its own.
int free_port(int type);
// A connected TCP socket to 127.0.0.1:port (blocking); throws std::runtime_error when it cannot connect.
int connect_loopback(int port);

}  // namespace corvane::test
