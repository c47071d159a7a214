/*
 * Brings up a proxy on loopback in two nested retry loops: the outer one picks a free port and
 * makes a peer for it, the inner one connects until the proxy accepts. Squid writes its password
 * files first, then passes the start-up function a callback that writes a configuration for the
 * given port and launches squid on it. The chosen port comes back through the reference argument,
 * which for Squid is its own port member.
 */
#include "tests/support/proxy_peers.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

namespace corvane::test {

namespace fs = std::filesystem;

const std::string squid_basic_auth =
    "auth_param basic program /usr/lib/squid/basic_ncsa_auth $DIR/basic.pw\n";
const std::string squid_digest_auth =
    "auth_param digest program /usr/lib/squid/digest_file_auth $DIR/digest.pw\n"
    "auth_param digest realm tests\n";
const std::string squid_ntlm_auth = "auth_param ntlm program /usr/lib/squid/ntlm_fake_auth\n";

std::unique_ptr<PeerProcess> start_proxy_on_free_port(int& port, const MakeProxy& make)
{
    // Attempts 0 to 4 give five ports; when make fails on the fifth, its exception reaches the
    // caller.
    for (int attempt = 0;; ++attempt) {
        port = free_port(SOCK_STREAM);
        std::unique_ptr<PeerProcess> peer;
        try {
            peer = make(port);
        } catch (const std::runtime_error&) {
            if (attempt == 4)
                throw;
            continue;
        }
        // Up to 501 connects with 500 waits between them, so about 5 seconds at most. Running out
        // throws past the outer loop: no further port is tried, and unwinding destroys the peer.
        for (int tries = 0;; ++tries) {
            try {
                ::close(connect_loopback(port));
                return peer;
            } catch (const std::runtime_error&) {
                if (tries == 500)
                    throw;
                peer->poll_output(10);  // waits at most 10 ms for the peer to say more
            }
        }
    }
}

Squid::Squid(const std::string& auth, const std::string& user, const std::string& password)
{
    fs::permissions(dir_.path(), fs::perms::all);
    const std::string d = dir_.path().string();
    const std::string apr1 = run_tool({"openssl", "passwd", "-apr1", password});
    dir_.write("basic.pw", user + ":" + apr1);
    dir_.write("digest.pw", user + ":" + password + "\n");
    // When started as root, squid switches to the user proxy, which does not own these files, so
    // others need read access.
    for (const char* f : {"basic.pw", "digest.pw"})
        fs::permissions(dir_.path() / f,
                        fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    std::string auth_lines = auth;
    for (std::size_t at; (at = auth_lines.find("$DIR")) != std::string::npos;)
        auth_lines.replace(at, 4, d);
    peer_ = start_proxy_on_free_port(port, [&](int p) {
        // Written anew for each port tried. The auth_param lines must come before the acl that
        // relies on them, and http_access stops at the first match, so the final deny catches
        // whoever did not authenticate.
        const std::string conf = dir_.write("squid.conf",
            "http_port 127.0.0.1:" + std::to_string(p) + "\n"
            "pid_filename " + d + "/squid.pid\n"
            "cache_log " + d + "/cache.log\n"
            "access_log none\n"
            "cache_store_log none\n"
            "coredump_dir " + d + "\n"
            "cache deny all\n"
            "pinger_enable off\n"
            "shutdown_lifetime 0 seconds\n" +
            (geteuid() == 0 ? "cache_effective_user proxy\n" : "") +
            auth_lines +
            "acl authed proxy_auth REQUIRED\n"
            "http_access allow authed\n"
            "http_access deny all\n").string();
        auto process = std::make_unique<PeerProcess>(
            std::vector<std::string>{"squid", "-N", "-d", "1", "-f", conf},
            "Accepting HTTP Socket connections");
        process->show_log_file(d + "/cache.log");
        return process;
    });
}

}  // namespace corvane::test
