// crvn-test-peer: the loopback test server as a program, for scripts (a demo may start it as its
// default server). It prints "LISTENING <udp|tcp> <address> <port>" once it is ready, takes the
// commands `reneg`, `send <text>`, `drop`, `silence`, `speak`, `repeat <count> <command>` and `quit`
// on standard input, and ends with status 0 on `quit`, SIGTERM or SIGINT. `--help` (or `-h`) and
// `--version`, alone, print the usage or the version; bad flags end it with status 2, a start-up
// failure with status 1. With `--client-profile FILE` it writes the profile of a client that matches
// it (its address, port, protection and cipher, the test PKI) to FILE before it says it listens.

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "core/corvane/init_process.hpp"
#include "platform/runtime/arguments.hpp"
#include "tests/peer/client_profile.hpp"
#include "tests/peer/test_peer.hpp"

using corvane::peer::TestPeer;

namespace {

// Runs one command line; false for `quit`.
bool command(TestPeer& peer, const std::string& line)
{
    if (line == "quit")
        return false;
    if (line.rfind("repeat ", 0) == 0) {
        // "repeat <count> <command>": a flood of server messages without a flood of console lines.
        const std::size_t space = line.find(' ', 7);
        unsigned long count = 0;
        const auto [end, ec] = std::from_chars(line.data() + 7, line.data() + std::min(space, line.size()), count);
        if (ec != std::errc() || space == std::string::npos || end != line.data() + space || count > 100000) {
            std::cerr << "repeat: expected `repeat <count up to 100000> <command>`\n";
            return true;
        }
        const std::string repeated = line.substr(space + 1);
        if (repeated == "quit" || repeated.rfind("repeat ", 0) == 0) {
            std::cerr << "repeat: " << repeated << " cannot be repeated\n";
            return true;
        }
        for (unsigned long i = 0; i < count; ++i)
            command(peer, repeated);
    } else if (line == "reneg")
        peer.renegotiate();
    else if (line == "drop")
        peer.drop();
    else if (line == "silence")
        peer.set_silent(true);
    else if (line == "speak")
        peer.set_silent(false);
    else if (line.rfind("send ", 0) == 0)
        peer.send_control(line.substr(5));
    else if (!line.empty())
        std::cerr << "unknown command: " << line << " (reneg, send <text>, drop, silence, speak, repeat <count> <command>, quit)\n";
    return true;
}

std::string usage()
{
    return "usage: crvn-test-peer [FLAGS] [--client-profile FILE]\n\n"
           "The loopback test server. It prints \"LISTENING <udp|tcp> <address> <port>\" once ready, takes\n"
           "reneg, send <text>, drop, silence, speak, repeat <count> <command> and quit on standard input,\n"
           "and ends on quit, SIGTERM or SIGINT. FLAGS:\n" +
           corvane::peer::flags_usage() + "--client-profile FILE  (the profile of a client that matches it)\n";
}

}  // namespace

int main(int argc, char** argv)
{
    TestPeer::Options options;
    std::string client_profile;
    // Alone, and only then: a flag's value may be any text.
    if (argc == 2 && (platform::runtime::isHelpArgument(argv[1]) || platform::runtime::isVersionArgument(argv[1])))
        return *platform::runtime::answerCommonArguments("crvn-test-peer", {argv[1]}, usage(), std::cout, std::cerr);
    try {
        std::vector<std::string> args(argv + 1, argv + argc);
        for (auto it = args.begin(); it != args.end(); ++it) {
            if (*it != "--client-profile")
                continue;
            if (it + 1 == args.end())
                throw std::invalid_argument("--client-profile: missing value");
            client_profile = *(it + 1);
            args.erase(it, it + 2);
            break;
        }
        corvane::peer::parse_flags(args, options);
    } catch (const std::exception& e) {
        std::cerr << "crvn-test-peer: " << e.what() << "\n" << usage();
        return platform::runtime::kExitUsage;
    }

    // The signals are taken through a descriptor, so every thread (the peer's too) blocks them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    const int sigfd = signalfd(-1, &signals, SFD_CLOEXEC);
    if (sigfd < 0) {
        std::perror("crvn-test-peer: signalfd");
        return 1;
    }

    corvane::InitProcess::Init init;
    TestPeer peer(options);
    try {
        const unsigned short port = peer.start();
        if (!client_profile.empty())
            corvane::peer::write_client_profile(client_profile, options, port);
        std::cout << "LISTENING " << corvane::peer::transport_name(options.transport) << " " << options.listen << " "
                  << port << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "crvn-test-peer: " << e.what() << "\n";
        return 1;
    }

    std::string pending;
    bool stdin_open = true;
    for (;;) {
        pollfd fds[2] = {{sigfd, POLLIN, 0}, {stdin_open ? STDIN_FILENO : -1, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0)
            continue;
        if (fds[0].revents & POLLIN)
            break;
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            char buf[512];
            const ssize_t n = read(STDIN_FILENO, buf, sizeof(buf));
            if (n <= 0) {
                stdin_open = false;  // without a console the peer runs until a signal
                continue;
            }
            // Only the new bytes are searched for the line's end: a line of megabytes is read in
            // linear time.
            std::size_t from = pending.size();
            pending.append(buf, static_cast<std::size_t>(n));
            bool quit = false;
            for (std::size_t nl; !quit && (nl = pending.find('\n', from)) != std::string::npos; from = 0) {
                const std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                quit = !command(peer, line);
            }
            if (quit)
                break;
        }
    }
    peer.stop();
    close(sigfd);
    return 0;
}
