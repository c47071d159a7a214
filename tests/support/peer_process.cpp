/*
 * Runs outside programs for tests in two ways: a peer that stays up while the test talks to it
 * over pipes, and a tool that runs to its end and hands back its output. For a peer, every read
 * goes through poll_output into one growing buffer, and find_line and wait_for search that buffer,
 * not the pipe. The constructor alternates searching and reading until the ready line shows. Both
 * it, on failure, and the destructor end in stop(), which closes the pipes and reaps the child.
 * Two small socket helpers supply loopback ports and connections.
 */
#include "tests/support/peer_process.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace corvane::test {

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(int port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

}  // namespace

PeerProcess::PeerProcess(std::vector<std::string> argv, const std::string& ready, std::chrono::milliseconds deadline)
    : name_(argv.empty() ? std::string("(none)") : argv[0])
{
    if (argv.empty())
        throw std::runtime_error("peer: no program given");
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        throw std::runtime_error("peer: pipe failed");
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]), close(in[1]);
        throw std::runtime_error("peer: pipe failed");
    }
    // The pointers refer into argv's own strings, so argv must stay unchanged until execvp.
    // Building the list before fork leaves the child nothing to allocate.
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        // dup2 clears close-on-exec on the copies; every other descriptor of the test closes on exec.
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        execvp(args[0], args.data());
        // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process; the parent notices the failure as closed output without a ready
        // line.
        _exit(127);
    }
    // The parent must drop the child's ends: while it held out[1] itself, a read would never
    // report end of output and output_closed_ would stay false.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (pid_ < 0) {
        // A throwing constructor runs no destructor, so the pipe ends are released here; with pid_
        // negative, stop() signals nobody.
        stop();
        throw std::runtime_error("peer " + name_ + ": fork failed");
    }
    // poll_output reads until nothing is left, which on a blocking pipe would hang after the last
    // byte.
    fcntl(stdout_, F_SETFL, O_NONBLOCK);

    const auto until = Clock::now() + deadline;
    // The search comes before the closed check, so a ready line printed just before the peer ended
    // still counts.
    while (!find_line(ready, ready_line_) && !output_closed_ && Clock::now() < until)
        poll_output(50);
    if (ready_line_.empty()) {
        stop();
        throw std::runtime_error("peer " + name_ + " did not get ready (no line with \"" + ready + "\"): " + output_);
    }
}

PeerProcess::~PeerProcess()
{
    // Stopping first lets the peer's last output reach output_ before it is printed.
    stop();
    if (!::testing::Test::HasFailure())
        return;
    std::cerr << "---- output of peer " << name_ << " ----\n" << output_ << "\n";
    for (const std::string& path : log_files_) {
        std::ifstream in(path);
        std::ostringstream text;
        text << in.rdbuf();
        std::cerr << "---- " << path << " ----\n" << text.str() << "\n";
    }
}

void PeerProcess::stop() noexcept
{
    // The peer sees end of input before the signal. Each handle is reset to -1 once released, so a
    // repeated call does nothing and a reaped pid, which the system may reuse, is never signalled.
    if (stdin_ >= 0) {
        close(stdin_);
        stdin_ = -1;
    }
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        const auto until = Clock::now() + std::chrono::seconds(5);
        while (waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (Clock::now() >= until) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pid_ = -1;
    }
    if (stdout_ >= 0) {
        // What the peer printed on its way out belongs to the log shown on failure.
        try {
            // Appending to the buffer can throw, and an exception leaving this noexcept function
            // would end the test program.
            poll_output(0);
        } catch (...) {
        }
        close(stdout_);
        stdout_ = -1;
    }
}

void PeerProcess::poll_output(int timeout_ms)
{
    if (stdout_ < 0 || output_closed_)
        return;
    pollfd p{stdout_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return;
    char buf[4096];
    ssize_t n;
    while ((n = read(stdout_, buf, sizeof buf)) > 0)
        output_.append(buf, static_cast<std::size_t>(n));
    // Zero means that no process holds the write end any more; a negative result, such as an empty
    // pipe, leaves the output open for the next call.
    if (n == 0)
        output_closed_ = true;
}

bool PeerProcess::wait_for(const std::string& text, std::chrono::milliseconds deadline)
{
    // The search covers everything since the peer started, so text that was already printed
    // matches at once.
    const auto until = Clock::now() + deadline;
    while (output_.find(text) == std::string::npos) {
        if (output_closed_ || Clock::now() >= until)
            return false;
        poll_output(50);
    }
    return true;
}

void PeerProcess::type(const std::string& text)
{
    // No newline is added, so a console line needs its own. A short write fails the test too.
    ASSERT_EQ(write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

bool PeerProcess::find_line(const std::string& text, std::string& line) const
{
    const std::size_t at = output_.find(text);
    if (at == std::string::npos)
        return false;
    const std::size_t end = output_.find('\n', at);
    if (end == std::string::npos)
        return false;
    // With "a\nready 5\r\n" and the text "ready", at is 2, the newline before it is at 1 and end
    // is 10, so the line is cut from 2 and loses its "\r", giving "ready 5".
    const std::size_t newline = output_.rfind('\n', at);
    const std::size_t start = newline == std::string::npos ? 0 : newline + 1;
    line = output_.substr(start, end - start);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return true;
}

std::string run_tool(std::vector<std::string> argv, std::chrono::milliseconds deadline)
{
    if (argv.empty())
        throw std::runtime_error("run_tool: no program given");
    const std::string name = argv[0];
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("run_tool: pipe failed");
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]), close(out[1]);
        throw std::runtime_error("run_tool: pipe failed");
    }
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // A tool that reads its input gets end of file instead of waiting on the test's terminal.
        const int null_in = open("/dev/null", O_RDONLY);
        dup2(null_in, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(out[0]), close(err[0]);
        throw std::runtime_error("run_tool " + name + ": fork failed");
    }

    // Both pipes are drained together, so that a tool filling one of them cannot block.
    std::string text[2];
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    const auto until = Clock::now() + deadline;
    bool timed_out = false;
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        // Whole milliseconds only: 0.4 ms left truncates to 0 and counts as the deadline passed.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        if (poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            // A hang-up can come without POLLIN, and only the read returning 0 retires the stream.
            // poll skips entries whose fd is -1.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                text[i].append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
            }
        }
    }
    for (const pollfd& p : fds)
        if (p.fd >= 0)
            close(p.fd);
    // Killing comes first so that the blocking waitpid below returns.
    if (timed_out)
        kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // The message shows the raw wait status, not the exit code: a tool that exits with 1 appears
    // as 256, and a failed execvp (127) as 32512.
    if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("run_tool " + name + (timed_out ? ": deadline passed" : ": failed, status " +
                                 std::to_string(status)) + "\n" + text[0] + text[1]);
    return text[0];
}

int free_port(int type)
{
    const int fd = socket(AF_INET, type, 0);
    if (fd < 0)
        throw std::runtime_error("free_port: socket failed");
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    // bind leaves addr at port 0; getsockname fills in the port the kernel picked.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd);
        throw std::runtime_error("free_port: bind failed");
    }
    close(fd);
    return ntohs(addr.sin_port);
}

int connect_loopback(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in addr = loopback(port);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0)
            close(fd);
        throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
    }
    // The caller owns the descriptor and must close it.
    return fd;
}

}  // namespace corvane::test
