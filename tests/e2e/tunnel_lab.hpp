#pragma once
// A real tunnel for one end-to-end test. The test program runs in a network and a mount namespace of
// its own (in_own_namespaces.sh): its network namespace is the client side, where tunnelext and
// crvn-hostctl run and where the test pings; the lab adds a server namespace joined to it by a veth
// pair (192.0.2.1 and 2001:db8::1 there, .2 and ::2 here) and runs crvn-test-peer in it. The logs of
// every program go to a folder of the test under CRVN_E2E_LOG_DIR, with the secrets the test used
// (passwords, the profile's keys), for the one check that no log shows a secret.

#include <json/json.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::e2e {

inline constexpr const char* kServer4 = "192.0.2.1";
inline constexpr const char* kTunnelServer4 = "10.8.0.1";
inline constexpr const char* kTunnelServer6 = "fd00:8::1";
inline constexpr const char* kTunnelClient4 = "10.8.0.2";

class TunnelLab {
public:
    // Why the lab cannot run here (not root, no TUN device, not in the namespaces of its script);
    // nullopt when it can.
    static std::optional<std::string> unavailable();

    // Makes the server namespace and the veth pair; `name` names the test's log folder.
    explicit TunnelLab(const std::string& name);
    // Stops every program by pid, keeps their logs and removes the server namespace; never throws.
    ~TunnelLab();
    TunnelLab(const TunnelLab&) = delete;
    TunnelLab& operator=(const TunnelLab&) = delete;

    const std::filesystem::path& dir() const { return dir_.path(); }
    // The test's log folder.
    const std::filesystem::path& logDir() const { return logDir_; }
    // The server namespace's file, for setns().
    std::filesystem::path serverNamespace() const { return "/run/netns/" + serverNs_; }

    // A password made for this test, recorded as a secret.
    std::string newPassword();
    // Records a text that no log may show.
    void secret(const std::string& text);

    // The test server's flags that give it the user `user` with `password`: a file (0600), since a
    // command line is for every user to read.
    std::vector<std::string> userFlags(const std::string& user, const std::string& password);
    // Starts crvn-test-peer in the server namespace with `flags` (listening on 192.0.2.1) and waits for
    // it; it writes the client profile to dir()/client.crvn, whose keys become secrets.
    void startPeer(const std::vector<std::string>& flags);
    // Kills the server (SIGKILL) and, with `restart`, starts it again on the same port.
    void killPeer();
    void restartPeer();
    ChildProcess& peer() { return *peer_; }
    unsigned short peerPort() const { return port_; }
    // squid with basic authentication on 192.0.2.1:3128.
    void startSquid(const std::string& user, const std::string& password);

    // Starts tunnelext and waits for host control.
    void startTunnelext();
    ChildProcess& tunnelext() { return *tunnelext_; }

    // `crvn-hostctl` with `args`, its environment's variables and `environment` ("NAME=value").
    RunResult hostctl(const std::vector<std::string>& args, std::chrono::milliseconds deadline = 30s,
                      const std::vector<std::string>& environment = {});
    // `crvn-hostctl start` with the profile and `options` (written to a 0600 file), and the provider
    // configuration `configuration` (JSON) when not empty; it waits for the start's outcome at most
    // `wait` (`--no-wait` without one).
    RunResult start(const std::map<std::string, std::string>& options, const std::string& configuration = {},
                    std::optional<std::chrono::seconds> wait = 30s);
    // The arguments of that `crvn-hostctl start`, its options file written: for starts run side by side.
    std::vector<std::string> startArguments(const std::map<std::string, std::string>& options,
                                            const std::string& configuration = {},
                                            std::optional<std::chrono::seconds> wait = 30s);
    // The host's status as `crvn-hostctl status` prints it, asked again while it prints none (past its
    // own deadline on a loaded machine); after two minutes without, the test fails with what was printed
    // and the value is null. Never throws.
    Json::Value status();
    // Waits until host control reports the tunnel connected (started, not reasserting), or failed or
    // gone, or the deadline; true when connected.
    bool waitConnected(std::chrono::milliseconds deadline = 30s);
    // Waits until `done` holds for the status.
    bool waitStatus(const std::function<bool(const Json::Value&)>& done, std::chrono::milliseconds deadline);

    // `ping` in the client namespace.
    RunResult ping(const std::vector<std::string>& args, std::chrono::milliseconds deadline = 60s);

    // The links named crvn*, and what is left of the tunnel tables (rules and routes), as JSON texts.
    std::vector<std::string> tunnelLinks();
    std::vector<std::string> tunnelRouting();
    // `ip -j ARGS` in the client namespace, as status() reads its JSON.
    static Json::Value ipJson(const std::vector<std::string>& args);

    // Keeps `text` as the test's log `name`: the log of a program that the lab did not start.
    void keepLog(const std::string& name, const std::string& text);

    // The failure text of the test: the end of every log, for a failed assertion; never throws.
    std::string logs() const;

private:
    std::filesystem::path logDir_;
    test::TempDir dir_;  // the profile, the options, squid's files
    std::string serverNs_;
    std::vector<std::string> peerFlags_;
    unsigned short port_ = 0;
    std::unique_ptr<ChildProcess> peer_;
    std::unique_ptr<ChildProcess> squid_;
    std::unique_ptr<ChildProcess> tunnelext_;
    std::vector<std::string> secrets_;
    int peerRuns_ = 0;
    int tunnelextRuns_ = 0;
};

// An empty folder (0700) for the logs of the test `name` under CRVN_E2E_LOG_DIR (what an earlier run left
// there is removed).
std::filesystem::path freshLogDir(const std::string& name);

// Builds the JSON object text of `options`.
std::string jsonObject(const std::map<std::string, std::string>& options);

}  // namespace corvane::e2e
