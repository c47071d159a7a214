// crvn-hostctl end to end: the real program against host control served by this test over a
// sandboxed host, at the real paths of a private /run.

#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "platform/ne/host_control.hpp"
#include "platform/ne/ip_settings.hpp"
#include "platform/ne/route_netlink.hpp"
#include "tests/support/eventually.hpp"
#include "platform/runtime/layout.hpp"
#include "platform/log/sink.hpp"
#include "platform/security/looker_program.hpp"
#include "platform/security/peer_looks.hpp"
#include "platform/testing/sandbox.hpp"
#include "tests/platform/support/own_namespace.hpp"
#include "tests/platform/support/running_lookers.hpp"
#include "tests/platform/support/run_command.hpp"
#include "tools/hostctl/json_value.hpp"

namespace platform::ne {
namespace {

using foundation::Dictionary;
using foundation::Value;

// What the test provider saw, and the stop it holds until the test lets it complete.
struct Seen {
    std::mutex mutex;
    std::optional<Dictionary> configuration;
    std::optional<Dictionary> options;
    std::promise<void> started;
    std::promise<std::function<void()>> stopping;
};
Seen* seen = nullptr;

// Applies settings, shows itself reasserting (a reconnect: the start goes on), then reports the start.
class ControlledProvider : public PacketTunnelProvider {
public:
    void startTunnelWithOptions(std::optional<Dictionary> options, Completion completion) override
    {
        {
            std::lock_guard lock(seen->mutex);
            seen->configuration = protocolConfiguration().providerConfiguration;
            seen->options = std::move(options);
        }
        PacketTunnelNetworkSettings settings("203.0.113.5");
        settings.ipv4Settings = IPv4Settings({"10.8.0.1"}, {"255.255.255.0"});
        settings.dnsSettings = DNSSettings({"10.8.0.53"});
        setTunnelNetworkSettings(settings, [this, completion](auto error) {
            setReasserting(true);
            completion(error);
            seen->started.set_value();
        });
    }
    void stopTunnelWithReason(ProviderStopReason, std::function<void()> completion) override
    {
        seen->stopping.set_value(std::move(completion));
    }
};

test::CommandResult hostctl(std::vector<std::string> args, std::vector<std::string> prefix = {})
{
    prefix.push_back(CRVN_HOSTCTL);
    prefix.insert(prefix.end(), args.begin(), args.end());
    return test::runCommand(prefix);
}

// crvn-hostctl with its stderr (where failures go) in `out` too.
test::CommandResult hostctlAllOutput(std::vector<std::string> args)
{
    return hostctl(std::move(args), {"sh", "-c", "exec \"$0\" \"$@\" 2>&1"});
}

class HostctlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "skipped: host control is root's";
        if (!test::inOwnNamespace("mnt", "CRVN_TEST_MNTNS"))
            GTEST_SKIP() << "skipped: not in a mount namespace of its own (run the tests through ctest)";
        sandbox_.emplace();
        // The real paths (of the private /run): crvn-hostctl knows no other.
        runtime::installLayout(nullptr);
        seen = &seen_;
        startSystemExtensionMode<ControlledProvider>();
        control_ = openHostControl(Host::current());
    }
    void TearDown() override
    {
        control_.reset();
        sandbox_.reset();
        seen = nullptr;
    }

    Seen seen_;
    std::optional<testing::Sandbox> sandbox_;
    std::shared_ptr<xpc::Listener> control_;
};

TEST_F(HostctlTest, StartReachesTheProviderStatusShowsItAndStopWaitsForTheStop)
{
    const auto profile = sandbox_->root() / "client.conf";
    std::ofstream(profile) << "client\nremote vpn.example 1194\n";
    const auto started = hostctl({"start", "--configuration", R"({"crvnProfileId": "p1", "appPrefs": {"tunPersist": true}})",
                                  "--options", R"({"crvn_username": "alice"})", "--profile", profile.string()});
    ASSERT_EQ(started.status, 0);
    ASSERT_EQ(seen_.started.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    {
        std::lock_guard lock(seen_.mutex);
        EXPECT_EQ(seen_.configuration, (Dictionary{{"crvnProfileId", "p1"}, {"appPrefs", Dictionary{{"tunPersist", true}}}}));
        ASSERT_TRUE(seen_.options);
        EXPECT_EQ(*seen_.options->getString("crvn_username"), "alice");
        EXPECT_EQ(seen_.options->get("crvn_profile_body")->asData()->toString(), "client\nremote vpn.example 1194\n");
    }

    const auto status = hostctl({"status"});
    ASSERT_EQ(status.status, 0);
    Json::Value json;
    std::istringstream(status.out) >> json;
    EXPECT_EQ(json["phase"].asString(), "started");
    EXPECT_TRUE(json["reasserting"].asBool());
    EXPECT_EQ(json["settings"]["tunnelRemoteAddress"].asString(), "203.0.113.5");
    EXPECT_EQ(json["settings"]["dns"]["servers"][0].asString(), "10.8.0.53");
    EXPECT_FALSE(json.isMember("options")) << "options may hold passwords";

    auto stop = std::async(std::launch::async, [] { return hostctl({"stop"}); });
    auto stopping = seen_.stopping.get_future();
    ASSERT_EQ(stopping.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "stop returned before the stop completed";
    stopping.get()();
    EXPECT_EQ(stop.get().status, 0);
    const auto stops = sandbox_->host().stops();
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].reason, ProviderStopReason::userInitiated);
}

// A provider whose start fails, parks for credentials after two connection events, cancels the tunnel
// after an error event (its own or, as the host would, one naming the same reason as the error), or stays
// pending, as the provider configuration's "outcome" says.
class OutcomeProvider : public PacketTunnelProvider {
public:
    void startTunnelWithOptions(std::optional<Dictionary>, Completion completion) override
    {
        const auto* outcome = protocolConfiguration().providerConfiguration->getString("outcome");
        if (*outcome == "fail") {
            completion(foundation::Error{"test.domain", 5, "the test refuses"});
        } else if (*outcome == "park") {
            reportConnectionEvent("RESOLVE", "", false);
            reportConnectionEvent("AUTH_FAILED", "bad password", true);
            setStartWaitingForUser("credentials");
            setReasserting(true);
        } else if (*outcome == "cancel") {
            reportConnectionEvent("AUTH_FAILED", "bad password", true);
            cancelTunnelWithError(foundation::Error{"test.domain", 8, "AUTH_FAILED: bad password"});
        } else if (*outcome == "lost") {
            // As the host ends a start whose device went: the event's text is the error's.
            reportConnectionEvent("DEVICE_LOST", "memtun0 was removed", true);
            cancelTunnelWithError(foundation::Error{"test.domain", 9, "memtun0 was removed"});
        }
        held_ = std::move(completion);
    }
    void stopTunnelWithReason(ProviderStopReason, std::function<void()> completion) override { completion(); }

private:
    Completion held_;
};

// `start` waits for the outcome and exits with it; the failure's reason is the one status keeps.
TEST_F(HostctlTest, StartReportsTheOutcome)
{
    startSystemExtensionMode<OutcomeProvider>();
    struct Case {
        const char* outcome;
        std::vector<std::string> flags;
        int status;
        const char* says;
    };
    for (const Case& c : {Case{"fail", {}, 1, "start failed: the test refuses\n"},
                          Case{"park", {}, 4,
                               "event: RESOLVE\nevent: AUTH_FAILED: bad password\nwaiting for credentials: "},
                          Case{"cancel", {}, 1, "start failed: AUTH_FAILED: bad password\n"},
                          Case{"lost", {}, 1, "start failed: DEVICE_LOST: memtun0 was removed\n"},
                          Case{"hold", {"--no-wait"}, 0, ""}}) {
        SCOPED_TRACE(c.outcome);
        std::vector<std::string> args{"start", "--configuration", std::string(R"({"outcome": ")") + c.outcome + R"("})"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        const auto started = hostctlAllOutput(args);
        EXPECT_EQ(started.status, c.status) << started.out;
        EXPECT_NE(started.out.find(c.says), std::string::npos) << started.out;
    }
    // The failed start's error stays in status until the next start.
    ASSERT_EQ(hostctl({"start", "--configuration", R"({"outcome": "fail"})"}).status, 1);
    ASSERT_EQ(hostctl({"stop"}).status, 0);
    Json::Value json;
    std::istringstream(hostctl({"status"}).out) >> json;
    EXPECT_EQ(json["phase"].asString(), "idle");
    EXPECT_EQ(json["startError"]["description"].asString(), "the test refuses");
    EXPECT_EQ(json["lastError"].asString(), "the test refuses");
    EXPECT_EQ(json["stop"]["reasonName"].asString(), "userInitiated");
    // Status names the start it tells of, so that a start refused before it reached host control is not
    // taken for the one whose errors status shows; that start says it made none.
    EXPECT_EQ(json["start"]["number"].asInt64(), 6) << json;
    const std::string requestedAt = json["start"]["requestedAt"].asString();
    EXPECT_EQ(requestedAt.size(), 24u) << requestedAt;  // 2026-12-17T18:20:01.123Z
    EXPECT_EQ(requestedAt.back(), 'Z') << requestedAt;
    const auto refused = hostctlAllOutput({"start", "--profile", "/nonexistent.crvn"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "crvn-hostctl: cannot read /nonexistent.crvn: No such file or directory (no start was made: "
                           "status still tells of the last start made)\n");
    std::istringstream(hostctl({"status"}).out) >> json;
    EXPECT_EQ(json["start"]["number"].asInt64(), 6) << json;
    EXPECT_EQ(json["start"]["requestedAt"].asString(), requestedAt) << json;
}

// A password given on the command line draws a warning (the start goes on); one in a file does not.
TEST_F(HostctlTest, APasswordOnTheCommandLineIsWarnedOf)
{
    startSystemExtensionMode<OutcomeProvider>();
    const auto file = sandbox_->root() / "options.json";
    std::ofstream(file) << R"({"crvn_password": "pw"})";
    const std::string configuration = R"({"outcome": "hold"})";
    const auto given = hostctlAllOutput({"start", "--no-wait", "--configuration", configuration, "--options",
                                         R"({"crvn_username": "alice", "crvn_password": "pw"})"});
    EXPECT_EQ(given.status, 0) << given.out;
    EXPECT_NE(given.out.find("warning: --options holds crvn_password"), std::string::npos) << given.out;
    const auto fromFile =
        hostctlAllOutput({"start", "--no-wait", "--configuration", configuration, "--options-file", file.string()});
    EXPECT_EQ(fromFile.status, 0) << fromFile.out;
    EXPECT_EQ(fromFile.out, "");
    EXPECT_NE(hostctlAllOutput({"start", "--later"}).out.find("--options-file FILE"), std::string::npos);
}

// Stop, sleep and wake with no tunnel running say so, and that is no failure.
TEST_F(HostctlTest, WithoutATunnelStopSleepAndWakeSaySo)
{
    for (const auto& [command, says] : {std::pair{"stop", "nothing to stop"}, std::pair{"sleep", "nothing to put to sleep"},
                                        std::pair{"wake", "nothing to wake"}}) {
        const auto r = hostctlAllOutput({command});
        EXPECT_EQ(r.status, 0) << command;
        EXPECT_EQ(r.out, std::string("no tunnel is running: ") + says + "\n");
    }
}

TEST_F(HostctlTest, OptionsComeFromAFile)
{
    const auto file = sandbox_->root() / "options.json";
    std::ofstream(file) << R"({"crvn_username": "alice", "crvn_password": "pw"})";
    ASSERT_EQ(hostctl({"start", "--options-file", file.string()}).status, 0);
    ASSERT_EQ(seen_.started.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    std::lock_guard lock(seen_.mutex);
    ASSERT_TRUE(seen_.options);
    EXPECT_EQ(*seen_.options->getString("crvn_password"), "pw");
    EXPECT_EQ(hostctl({"start", "--options-file", (sandbox_->root() / "missing.json").string()}).status, 1);
}

// Run by another user, every subcommand says that it is root's and exits 6, having touched nothing.
TEST_F(HostctlTest, AnotherUserIsToldToRunItAsRoot)
{
    const std::vector<std::string> nobody{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c",
                                          "exec \"$0\" \"$@\" 2>&1"};
    for (const std::vector<std::string>& command : {std::vector<std::string>{"status"},
                                                    {"start", "--options-file", "/etc/shadow"},
                                                    {"stop"},
                                                    {"notify", "corvane.test.ping"},
                                                    {"console-user", "none"}}) {
        SCOPED_TRACE(command[0]);
        const auto r = hostctl(command, nobody);
        EXPECT_EQ(r.status, 6) << r.out;
        EXPECT_EQ(r.out, "crvn-hostctl: run it as root: host control, notifications and the console user are root's "
                         "(running as uid 65534)\n");
    }
    EXPECT_TRUE(sandbox_->host().starts().empty());
    EXPECT_FALSE(std::filesystem::exists(runtime::layout()->consoleUserOverride));
}

// Without tunnelext (no host control socket, or one that nothing listens on), a command for host
// control says so and exits 5.
TEST_F(HostctlTest, WithoutTunnelextItSaysItIsNotRunning)
{
    control_.reset();
    const auto socket = runtime::layout()->xpcSystemDirectory / "corvane.platform.hostctl.sock";
    ASSERT_TRUE(corvane::test::eventually([&] { return !std::filesystem::exists(socket); }));
    const auto gone = hostctlAllOutput({"status"});
    EXPECT_EQ(gone.status, 5);
    EXPECT_EQ(gone.out, "crvn-hostctl: tunnelext is not running: no host control socket at " + socket.string() +
                            " (tunnelext serves it; start it as root, in this mount namespace)\n");

    // The socket of a tunnelext that was killed: bound, but nothing listens.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    for (const char* command : {"stop", "start"}) {
        SCOPED_TRACE(command);
        const auto stale = hostctlAllOutput({command});
        EXPECT_EQ(stale.status, 5);
        EXPECT_EQ(stale.out, "crvn-hostctl: tunnelext is not running: nothing listens on " + socket.string() +
                                 " (the socket of a tunnelext that was killed)\n");
    }

    // The routing a killed tunnelext left (its device went with it), as the kernel holds it: where it
    // refuses traffic, the line says which rules and what, and that a start of tunnelext clears it.
    const std::string dead = std::to_string(kTunnelTableBase + kTunnelTableCount - 7);  // no device has that index
    const std::string guard = std::to_string(kTunnelGuardTableBase + kTunnelTableCount - 7);
    for (const char* family : {"-4", "-6"})
        ASSERT_EQ(test::runCommand({"ip", family, "-batch", "-"},
                                   "rule add pref 9000 table " + dead + "\nrule add pref 9001 table " + guard +
                                       "\nroute add throw default table " + dead + "\nroute add unreachable default table " +
                                       guard + "\n")
                      .status,
                  0);
    ASSERT_EQ(test::runCommand({"ip", "-6", "route", "add", "unreachable", "2001:db8::/32", "table", guard}).status, 0);
    const auto blocked = hostctlAllOutput({"status"});
    EXPECT_EQ(blocked.status, 5);
    EXPECT_EQ(blocked.out, "crvn-hostctl: tunnelext is not running: nothing listens on " + socket.string() +
                               " (the socket of a tunnelext that was killed)\n"
                               "crvn-hostctl: the routing of a killed tunnelext still refuses traffic (\"No route to "
                               "host\"): IPv4 rules 9000 (table " + dead + ") and 9001 (table " + guard +
                               ") refuse default; IPv6 rules 9000 (table " + dead + ") and 9001 (table " + guard +
                               ") refuse 2001:db8::/32 and default; starting tunnelext clears it\n");

    // A rule listed before the stale ones, or a route of the local table, that takes some of it (a
    // part of a refused destination too): the kernel sends that elsewhere, and the line says which
    // packet goes where by which rule instead of that it refuses (the host's own packet, and each rule's
    // packet inside each prefix it takes: its uid, mark, tos, protocol, ports). A rule is named as `ip
    // rule` writes it (the masks of ports a later kernel lists beside them included); the names of
    // other programs' devices are shown escaped.
    const std::string ipv6Refuses = "; IPv6 rules 9000 (table " + dead + ") and 9001 (table " + guard +
                                    ") refuse 2001:db8::/32 and default; starting tunnelext clears it\n";
    const std::string ipv4TakenBy = "crvn-hostctl: the routing of a killed tunnelext does not refuse all its tunnel carried: "
                                    "IPv4 rules 9000 (table " + dead + ") and 9001 (table " + guard +
                                    ") refuse default but for what other rules take: ";
    const auto shell = [](const std::string& script) { return test::runCommand({"sh", "-ec", script}).status; };
    ASSERT_EQ(shell("ip link add hc-veth-a type veth peer name hc-veth-b; ip link set hc-veth-a up; ip link set hc-veth-b up; "
                    "ip addr add 192.0.2.2/24 dev hc-veth-a; ip -6 addr add fd00:77::2/64 dev hc-veth-a nodad; "
                    "ip route add default via 192.0.2.1; ip -6 route add default via fd00:77::1"),
              0);
    struct Case {
        const char* name;
        std::string change;  // commands, undone by `undo`
        std::string undo;
        std::string said;    // the line's text after "…was killed)\n"
    };
    const Case cases[] = {
        {"a rule of the guard's own priority listed before it (a packet asked past an excluded range)",
         "ip rule del pref 9001 table " + guard + "; ip rule add pref 9001 lookup main; ip rule add pref 9001 table " + guard +
             "; ip route add throw 128.0.0.0/24 table " + guard,
         "ip rule del pref 9001 lookup main; ip route del throw 128.0.0.0/24 table " + guard,
         ipv4TakenBy + "a packet to 128.0.1.0 leaves by table main via 192.0.2.1 dev hc-veth-a (rule \"pref 9001 lookup main\") "
                       "and a packet to 192.0.2.0 leaves by table main dev hc-veth-a (rule \"pref 9001 lookup main\")" +
             ipv6Refuses},
        {"rules ahead by uid, tos, protocol and port, and a part of the destinations",
         "ip rule add pref 100 uidrange 1000-1000 lookup main; ip rule add pref 101 tos 0x10 ipproto tcp dport 443 lookup main; "
         "ip rule add pref 102 ipproto gre lookup main; ip rule add pref 103 to 10.0.0.0/8 lookup main",
         "ip rule del pref 100; ip rule del pref 101; ip rule del pref 102; ip rule del pref 103",
         ipv4TakenBy +
             "a packet to 128.0.0.0 with uid 1000 leaves by table main via 192.0.2.1 dev hc-veth-a (rule \"pref 100 uidrange "
             "1000-1000 lookup main\"), a packet to 128.0.0.0 with tos 0x10 ipproto 6 dport 443 leaves by table main via 192.0.2.1 "
             "dev hc-veth-a (rule \"pref 101 tos 0x10 ipproto 6 dport 443 lookup main\"), a packet to 128.0.0.0 with ipproto 47 may be taken "
             "by rule \"pref 102 ipproto 47 lookup main\" (the kernel does not look such a packet up: Operation not supported), "
             "a packet to 10.0.0.0 leaves by table main via 192.0.2.1 dev hc-veth-a (rule \"pref 103 to 10.0.0.0/8 lookup "
             "main\") and 3 more" +
             ipv6Refuses},
        {"an IPv6 rule ahead by mark, an anycast route of the local table",
         "ip -6 rule add pref 100 fwmark 0x1 lookup main; ip route add anycast 128.0.0.0/24 dev hc-veth-a table local",
         "ip -6 rule del pref 100; ip route del anycast 128.0.0.0/24 dev hc-veth-a table local",
         "crvn-hostctl: the routing of a killed tunnelext does not refuse all its tunnel carried: IPv4 rules 9000 (table " + dead +
             ") and 9001 (table " + guard + ") refuse default but for what other rules take: a packet to 128.0.0.0 leaves by "
             "table local as anycast dev hc-veth-a (rule \"pref 0 lookup local\"); IPv6 rules 9000 (table " + dead +
             ") and 9001 (table " + guard + ") refuse 2001:db8::/32 and default but for what other rules take: a packet to "
             "fd00:77:: with mark 0x1 leaves by table main dev hc-veth-a (rule \"pref 100 fwmark 0x1 lookup main\"), a packet to "
             "2001:db8:: with mark 0x1 leaves by table main via fd00:77::1 dev hc-veth-a (rule \"pref 100 fwmark 0x1 lookup "
             "main\") and a packet to 8000:: with mark 0x1 leaves by table main via fd00:77::1 dev hc-veth-a (rule \"pref 100 "
             "fwmark 0x1 lookup main\"); starting tunnelext clears it\n"},
        // What takes a part of a refused destination: found by the routes of the tables the rules
        // ahead look up, the local one among them, and asked about inside that part.
        {"a route of the local table of a part of what is refused",
         "ip route add anycast 10.77.1.0/24 dev hc-veth-a table local; ip -6 route add anycast 2001:db8:5::/64 dev hc-veth-a table local",
         "ip route del anycast 10.77.1.0/24 dev hc-veth-a table local; ip -6 route del anycast 2001:db8:5::/64 dev hc-veth-a table local",
         ipv4TakenBy + "a packet to 10.77.1.0 leaves by table local as anycast dev hc-veth-a (rule \"pref 0 lookup local\"); IPv6 rules 9000 (table " +
             dead + ") and 9001 (table " + guard + ") refuse 2001:db8::/32 and default but for what other rules take: a packet to "
             "2001:db8:5:: leaves by table local as anycast dev hc-veth-a (rule \"pref 0 lookup local\"); starting tunnelext clears it\n"},
        {"a rule ahead whose table routes a part of what is refused",
         "ip route add 10.77.1.0/24 via 192.0.2.1 dev hc-veth-a table 100; ip rule add pref 100 lookup 100",
         "ip rule del pref 100; ip route del 10.77.1.0/24 table 100",
         ipv4TakenBy + "a packet to 10.77.1.0 leaves by table 100 via 192.0.2.1 dev hc-veth-a (rule \"pref 100 lookup 100\")" + ipv6Refuses},
        {"a rule ahead to a table whose route leaves by a device named with a terminal's control sequence",
         "ip link add \"$(printf 'hc\\033[2J')\" type veth peer name hc-veth-c; ip link set \"$(printf 'hc\\033[2J')\" up; "
         "ip route add 128.0.0.0/1 dev \"$(printf 'hc\\033[2J')\" table 7; ip rule add pref 100 lookup 7",
         "ip rule del pref 100; ip link del hc-veth-c",
         ipv4TakenBy + "a packet to 128.0.0.0 leaves by table 7 dev hc\\u001b[2J (rule \"pref 100 lookup 7\")" + ipv6Refuses},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(shell(c.change), 0);
        const std::string& said = c.said;
        const auto leaks = hostctlAllOutput({"status"});
        EXPECT_EQ(leaks.status, 5);
        EXPECT_EQ(leaks.out, "crvn-hostctl: tunnelext is not running: nothing listens on " + socket.string() +
                                 " (the socket of a tunnelext that was killed)\n" + said);
        ASSERT_EQ(shell(c.undo), 0);
    }
}

// Names this process as tunnelext is named, as the process that serves host control here; a child
// forked later inherits the name.
void nameThisProcessTunnelext()
{
    ::prctl(PR_SET_NAME, "tunnelext", 0, 0, 0);
}

// A bound on a command that waits for its deadline: it only catches a hang (a command that never ends,
// or one that waits much longer than its deadline), since a loaded machine may start and end a
// process late.
double hangBound(double deadline)
{
    return 3 * deadline + 15;
}

// A listener at host control's socket that never answers, each as the kernel shows it: a tunnelext
// stopped (SIGSTOP; its own process, which listens), the same with its queue full (a connect waits), one
// that accepts nothing, and another program that holds the socket with its queue full. Each process
// binds its socket in a folder of its own and moves it into place, as tunnelext does. Every command for
// host control ends at its deadline with status 7 and says so, with what the kernel says and what to
// do, and says that what it asked was never carried out (it never reached a connection host control
// took); notify and console-user wait on nothing.
TEST_F(HostctlTest, EveryCommandEndsAtItsDeadlineWhenTunnelextDoesNotAnswer)
{
    control_.reset();
    nameThisProcessTunnelext();
    const auto socket = runtime::layout()->xpcSystemDirectory / "corvane.platform.hostctl.sock";
    ASSERT_TRUE(corvane::test::eventually([&] { return !std::filesystem::exists(socket); }));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    const auto listenAt = [&](int backlog) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, backlog) == 0
                   ? fd
                   : -1;
    };
    // Where a child binds before it moves its socket into place.
    const auto staging = socket.parent_path() / ".bind-hostctl-test";
    std::filesystem::create_directories(staging);
    const auto staged = staging / "s";
    sockaddr_un stagedAddress{};
    stagedAddress.sun_family = AF_UNIX;
    std::strncpy(stagedAddress.sun_path, staged.c_str(), sizeof stagedAddress.sun_path - 1);
    const auto listenMovedIntoPlace = [&](int backlog) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        return ::bind(fd, reinterpret_cast<const sockaddr*>(&stagedAddress), sizeof stagedAddress) == 0 &&
                       ::listen(fd, backlog) == 0 && ::rename(staged.c_str(), socket.c_str()) == 0
                   ? fd
                   : -1;
    };
    enum class Listener { stopped, stoppedWithAFullQueue, acceptsNothing, anotherProgramsFullQueue };
    struct Command {
        std::vector<std::string> args;
        double deadline;     // 0: waits on no other process
        std::string asked;   // what the line after the deadline says of it; empty: nothing (status)
    };
    const std::string notCarriedOut = " never reached tunnelext (it had not taken the connection, and never will now); "
                                      "run it again once tunnelext answers\n";
    const std::vector<Command> commands{{{"status"}, 5, ""},
                                        {{"stop"}, 10, "the stop"},
                                        {{"sleep"}, 10, "the sleep"},
                                        {{"wake"}, 5, "the wake"},
                                        {{"start", "--no-wait"}, 5, "the start"},
                                        {{"start", "--wait", "1.5"}, 6.5, "the start"},
                                        {{"notify", "corvane.test.ping"}, 0, ""},
                                        {{"console-user", "none"}, 0, ""}};
    for (const auto listener :
         {Listener::stopped, Listener::stoppedWithAFullQueue, Listener::acceptsNothing, Listener::anotherProgramsFullQueue}) {
        SCOPED_TRACE(static_cast<int>(listener));
        std::vector<int> fds;
        pid_t child = -1;
        std::string line;  // what follows "did not answer in N s"
        std::string who = "tunnelext";
        if (listener != Listener::acceptsNothing) {
            const bool other = listener == Listener::anotherProgramsFullQueue;
            const bool full = other || listener == Listener::stoppedWithAFullQueue;
            int ready[2];
            ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
            child = ::fork();
            if (child == 0) {
                // Only calls that are safe after a fork of a process with threads.
                if (other)
                    ::prctl(PR_SET_NAME, "squatter", 0, 0, 0);
                const int fd = listenMovedIntoPlace(full ? 0 : 64);
                [[maybe_unused]] const auto n = ::write(ready[1], fd >= 0 ? "y" : "n", 1);
                for (;;)
                    ::pause();
            }
            ::close(ready[1]);
            char listening = 0;
            ASSERT_EQ(::read(ready[0], &listening, 1), 1);
            ::close(ready[0]);
            ASSERT_EQ(listening, 'y');
            const std::string pid = std::to_string(child);
            // Connections nobody accepts, until the queue turns the next one away.
            while (full) {
                const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                fds.push_back(c);
                if (::connect(c, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                    ASSERT_EQ(errno, EAGAIN);
                    break;
                }
            }
            const std::string stopped =
                "its process " + pid + " is stopped (state T in /proc/" + pid + "/stat; kill -CONT " + pid + " resumes it)";
            if (other) {
                who = "host control";
                line = ": " + socket.string() + " is held by pid " + pid +
                       " (squatter), not tunnelext, and its listen queue is full; end that program, then start tunnelext";
            } else {
                ASSERT_EQ(::kill(child, SIGSTOP), 0);
                int wstatus = 0;
                ASSERT_EQ(::waitpid(child, &wstatus, WUNTRACED), child);
                line = full ? ": its listen queue is full (it accepts no connection on " + socket.string() + "); " + stopped
                            : ": " + stopped;
            }
        } else {
            const int fd = listenAt(SOMAXCONN);
            ASSERT_GE(fd, 0);
            fds.push_back(fd);
        }
        std::vector<std::future<std::pair<test::CommandResult, double>>> runs;
        for (const auto& command : commands)
            runs.push_back(std::async(std::launch::async, [&command] {
                const auto began = std::chrono::steady_clock::now();
                auto result = hostctlAllOutput(command.args);
                return std::pair{result, std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count()};
            }));
        for (std::size_t i = 0; i < commands.size(); ++i) {
            const auto& command = commands[i];
            SCOPED_TRACE(command.args[0] + (command.args.size() > 1 ? " " + command.args[1] : ""));
            const auto [result, took] = runs[i].get();
            if (command.deadline == 0) {
                EXPECT_EQ(result.status, 0) << result.out;
                EXPECT_LT(took, hangBound(5));
                continue;
            }
            std::ostringstream seconds;
            seconds << command.deadline;
            EXPECT_EQ(result.status, 7) << result.out;
            EXPECT_EQ(result.out, "crvn-hostctl: " + who + " did not answer in " + seconds.str() + " s" + line + "\n" +
                                      (command.asked.empty() ? "" : "crvn-hostctl: not carried out: " + command.asked + notCarriedOut));
            // It waited its deadline, and ended long before a hang would.
            EXPECT_GE(took, command.deadline);
            EXPECT_LT(took, hangBound(command.deadline));
        }
        if (child > 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        for (const int fd : fds)
            ::close(fd);
        ::unlink(socket.c_str());
    }
    std::filesystem::remove(staging);
    // What console-user set, at the real path: the tests after this one see none.
    std::filesystem::remove(runtime::layout()->consoleUserOverride);
}

// A request that went whole to host control is carried out once read, whether or not its caller still
// waits: a stop whose provider takes past the command's deadline says so (status 7), and host control
// logs the stop it carried out for a caller that had gone.
TEST_F(HostctlTest, ARequestThatReachedHostControlIsCarriedOutAfterItsCallerGaveUp)
{
    nameThisProcessTunnelext();
    ASSERT_EQ(hostctl({"start", "--no-wait"}).status, 0);
    ASSERT_EQ(seen_.started.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready);
    auto stopping = seen_.stopping.get_future();
    const auto stop = hostctlAllOutput({"stop"});
    EXPECT_EQ(stop.status, 7);
    EXPECT_EQ(stop.out, "crvn-hostctl: tunnelext did not answer in 10 s\n"
                        "crvn-hostctl: the stop reached tunnelext, which carries it out when it reads it, whether or not "
                        "anyone waits, unless reports of execs were lost meanwhile (its log then says so); crvn-hostctl "
                        "status shows whether it was\n");
    ASSERT_EQ(stopping.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "the provider was not stopped";
    stopping.get()();
    ASSERT_TRUE(corvane::test::eventually([&] {
        return sandbox_->log().contains("the stop asked by pid ") &&
               sandbox_->log().contains(" was carried out, though its connection had ended before the answer");
    }));
    EXPECT_TRUE(corvane::test::eventually([] { return Host::current()->status().phase == HostStatus::Phase::idle; }));
}

// A looker that answers no look refuses every peer, host control's own included: crvn-hostctl names it
// and what to do, having run it itself. The file host control runs is overwritten in place (as cp over
// it would) by a script that answers no look, or by a program that never answers (host control's look
// ends at its deadline, crvn-hostctl's run of it at its own), or by a script while a folder above it
// belongs to another user, which crvn-hostctl says keeps the file at its path from doing. One that
// answers renamed into its place (the folder mended) is taken at the next look, and the log says so,
// as a recovery rather than an error.
TEST_F(HostctlTest, ALookerThatAnswersNoLookIsNamedUntilOneThatAnswersStandsInItsPlace)
{
    const auto overwrite = [](const std::filesystem::path& looker, const std::string& with) {
        std::ofstream(looker, std::ios::binary | std::ios::trunc) << std::ifstream(with, std::ios::binary).rdbuf();
    };
    const auto script = sandbox_->root() / "no-look.sh";
    std::ofstream(script) << "#!/bin/sh\necho hello\n";
    const std::string noLook = "answers no look (the looker's answer is not a look)";
    const std::string putOne = "; put a looker that answers at its path (it takes it at its next look)";
    const struct {
        const char* name;
        std::string with;         // what is written over it
        bool foldersOtherUser;    // a folder above it belongs to uid 4242 meanwhile
        bool answersNever;
        std::string says;         // after "its looker PATH (the file it runs) "; FOLDER: the folder above it
    } cases[] = {
        {"answering no look", script.string(), false, false, noLook + putOne},
        {"never answering", "/usr/bin/sleep", false, true,
         "answers no look (its looker did not answer within its deadline of 2 s)" + putOne},
        {"answering no look under a folder of another user", script.string(), true, false,
         noLook + ", and the file at its path will not do (it lies under FOLDER, which uid 4242 owns): mend that, and "
                  "put a looker that answers there (it takes it at its next look)"},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto folder = sandbox_->root() / ("looker-" + std::to_string(++round));
        const auto looker = folder / security::kLookerName;
        std::filesystem::create_directory(folder);
        std::filesystem::copy_file(CRVN_LOOKER, looker);
        security::useLookerAt(looker);
        ASSERT_EQ(hostctl({"status"}).status, 0);

        overwrite(looker, c.with);
        if (c.foldersOtherUser)
            ASSERT_EQ(::chown(folder.c_str(), 4242, 4242), 0);
        auto refusing = std::async(std::launch::async, [] { return hostctlAllOutput({"status"}); });
        if (c.answersNever) {
            // Host control's look runs until its deadline, by the sandbox's clock.
            ASSERT_TRUE(corvane::test::eventually([] { return !test::runningLookers().empty(); }));
            sandbox_->clock().advance(security::kLookDeadline);
        }
        const auto refused = refusing.get();
        EXPECT_EQ(refused.status, 1);
        std::string says = c.says;
        if (const auto at = says.find("FOLDER"); at != std::string::npos)
            says.replace(at, 6, folder.string());
        EXPECT_EQ(refused.out, "crvn-hostctl: host control closed the connection: tunnelext admits no peer while its looker " +
                                   looker.string() + " (the file it runs) " + says + "\n");

        if (c.foldersOtherUser)
            ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
        std::filesystem::copy_file(CRVN_LOOKER, folder / "good");
        std::filesystem::rename(folder / "good", looker);
        const auto answered = hostctl({"status"});
        EXPECT_EQ(answered.status, 0) << answered.out;
        const auto records = sandbox_->log().records();
        const auto taken = std::find_if(records.begin(), records.end(), [&](const log::Record& r) {
            return r.message.starts_with("the looker " + looker.string()) &&
                   r.message.ends_with(": the file now at its path is another, fit to run, and looks run it from now on");
        });
        ASSERT_NE(taken, records.end());
        EXPECT_NE(taken->level, log::Level::Error) << taken->message;
    }
}

// A stop that comes while a start waits on the host's queue stops that start once it is made, rather
// than find no tunnel yet and let the start bring one up.
TEST_F(HostctlTest, AStopBehindAQueuedStartStopsIt)
{
    std::promise<void> release;
    const auto gate = release.get_future().share();
    Host::current()->hostQueue()->async([gate] { gate.wait(); });
    auto started = std::async(std::launch::async, [] { return hostctl({"start", "--no-wait"}); });
    ASSERT_TRUE(corvane::test::eventually([&] { return sandbox_->log().contains("start requested"); }));
    auto stopped = std::async(std::launch::async, [] { return hostctlAllOutput({"stop"}); });
    ASSERT_TRUE(corvane::test::eventually([&] { return sandbox_->log().contains("stop requested"); }));
    release.set_value();
    EXPECT_EQ(started.get().status, 0);
    auto stopping = seen_.stopping.get_future();
    ASSERT_EQ(stopping.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the start was not stopped";
    stopping.get()();
    const auto stop = stopped.get();
    EXPECT_EQ(stop.status, 0);
    EXPECT_EQ(stop.out, "");
}

TEST_F(HostctlTest, ConsoleUserOverrideAndNotifications)
{
    const auto file = runtime::layout()->consoleUserOverride;
    const auto content = [&] {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    ASSERT_EQ(hostctl({"console-user", "1000", "alice"}).status, 0);
    EXPECT_EQ(content(), "1000 alice\n");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    ASSERT_EQ(hostctl({"console-user", "none"}).status, 0);
    EXPECT_EQ(content(), "");
    ASSERT_EQ(hostctl({"console-user", "clear"}).status, 0);
    EXPECT_FALSE(std::filesystem::exists(file));
    for (const std::vector<std::string>& bad : {std::vector<std::string>{"console-user", "x", "alice"},
                                                {"console-user", "1000", "al ice"},
                                                {"console-user", "1000"},
                                                {"stop", "now"},
                                                {"start", "--options", "[1]"},
                                                {"start", "--wait", "0"},
                                                {"start", "--wait", "soon"},
                                                {"start", "--wait"},
                                                {"start", "--no-wait", "--wait", "5"},
                                                {"start", "--options", "{}", "--options-file", "options.json"},
                                                {"start", "--later"}})
        EXPECT_EQ(hostctl(bad).status, 2) << bad[1];
    // A flag's value is never taken for a help request: here it names a file, which is missing.
    const auto named = hostctlAllOutput({"start", "--options-file", "-h"});
    EXPECT_EQ(named.status, 1) << named.out;
    EXPECT_EQ(named.out.find("usage:"), std::string::npos) << named.out;

    // `help` is the usage, as --help is; status's help says every key its JSON can hold, each on a line
    // of its own: those of a status that has every part.
    const auto help = hostctl({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(hostctl({"help"}).out, help.out);
    const auto statusHelp = hostctl({"status", "--help"}).out;
    HostStatus full;
    full.start = HostStatus::Start{1, {}};
    full.startError = foundation::Error{"domain", 1, "failed"};
    full.startDuration = std::chrono::milliseconds(5);
    full.stop = HostStatus::Stop{};
    full.replaced = {"crvn1"};
    full.waitingFor = "credentials";
    full.lastError = "AUTH_FAILED: no";
    full.events = {{1, "CONNECTED", "", false}};
    full.interfaceName = "crvn0";
    full.settings = PacketTunnelNetworkSettings("192.0.2.1");
    full.rulesAhead = {"rule \"pref 100 to 10.77.0.0/16 lookup main\" takes 10.77.0.0/16"};
    full.rulesBeforeGuard = {"rule \"pref 9001 lookup main\" takes 0.0.0.0/0"};
    full.packetsElsewhere = {"a packet to 10.77.0.1 leaves by table 7 dev eth0"};
    full.claim = ", but not all it carries enters it: rule \"pref 100 to 10.77.0.0/16 lookup main\" takes 10.77.0.0/16";
    for (const auto& [key, value] : statusDictionary(full))
        EXPECT_NE(statusHelp.find("\n  " + key + " "), std::string::npos) << key;

    ASSERT_EQ(hostctl({"notify", "corvane.test.ping"}).status, 0);
    EXPECT_TRUE(std::filesystem::exists(runtime::layout()->notifyDirectory / "corvane.test.ping"));
    EXPECT_EQ(hostctl({"notify", "../escape"}).status, 1);
}

TEST(HostctlJson, ReadsObjectsAndPrintsValues)
{
    std::string error;
    const auto v = hostctl::parseJSON(R"({"a": [1, -2, 2.5, "x", true, null], "b": {"c": 9223372036854775807}})", error);
    ASSERT_TRUE(v) << error;
    EXPECT_EQ(*v, Value(Dictionary{{"a", foundation::Array{1, -2, 2.5, "x", true, Value()}},
                                   {"b", Dictionary{{"c", std::int64_t{9223372036854775807}}}}}));
    for (const char* bad : {"{", R"({"a": 18446744073709551615})", "{'a': 1}", "{} trailing"})
        EXPECT_FALSE(hostctl::parseJSON(bad, error)) << bad;
    EXPECT_EQ(hostctl::toJSON(Value(Dictionary{{"d", foundation::Data::fromString("hi")}, {"n", 3}})),
              "{\n  \"d\" : \"aGk=\",\n  \"n\" : 3\n}");
}

}  // namespace
}  // namespace platform::ne
