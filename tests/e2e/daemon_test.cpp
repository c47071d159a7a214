// tunnelext as a daemon that an operator runs and stops: a termination signal stops every tunnel and
// leaves nothing behind, a second one ends it at once and still removes what it set up, SIGKILL leaves
// routing that the next tunnelext clears before anything else; a start over a running tunnel and two
// starts at once each say what happened, and no address is ever held by two devices.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include "tests/e2e/e2e_fixture.hpp"
#include "tests/e2e/link_capture.hpp"
#include "tests/support/eventually.hpp"

namespace corvane::e2e {
namespace {

// What a tunnelext could leave behind: the client namespace's links, addresses, rules and routes (of
// every table), and every file under /run/corvane (its folders are the system's and stay).
struct Snapshot {
    std::vector<std::string> links;
    std::vector<std::string> addresses;
    std::vector<std::string> rules;
    std::vector<std::string> routes;
    std::vector<std::string> files;

    bool operator==(const Snapshot&) const = default;
    Snapshot routing() const
    {
        Snapshot s = *this;
        s.files.clear();
        return s;
    }
};

void PrintTo(const Snapshot& s, std::ostream* os)
{
    for (const auto& [name, items] : {std::pair{"links", &s.links}, std::pair{"addresses", &s.addresses},
                                      std::pair{"rules", &s.rules}, std::pair{"routes", &s.routes},
                                      std::pair{"files", &s.files}}) {
        *os << "\n  " << name << ":";
        for (const auto& i : *items)
            *os << "\n    " << i;
    }
}

Snapshot snapshot()
{
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    Snapshot s;
    for (const auto& link : TunnelLab::ipJson({"addr", "show"})) {
        s.links.push_back(link["ifname"].asString());
        for (const auto& a : link["addr_info"])
            s.addresses.push_back(link["ifname"].asString() + " " + a["local"].asString() + "/" + a["prefixlen"].asString());
    }
    for (const char* family : {"-4", "-6"}) {
        for (const auto& rule : TunnelLab::ipJson({family, "rule", "show"}))
            s.rules.push_back(Json::writeString(w, rule));
        for (const auto& route : TunnelLab::ipJson({family, "route", "show", "table", "all"}))
            s.routes.push_back(Json::writeString(w, route));
    }
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator("/run/corvane", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (!it->is_directory())
            s.files.push_back(it->path().string());
    for (auto* items : {&s.links, &s.addresses, &s.rules, &s.routes, &s.files})
        std::sort(items->begin(), items->end());
    return s;
}

// The snapshot once the namespace has settled: a new link's IPv6 addresses are tentative until their
// duplicate detection ends, and only then do their local routes come.
Snapshot settledSnapshot()
{
    const auto tentative = [] {
        for (const auto& link : TunnelLab::ipJson({"-6", "addr", "show"}))
            for (const auto& a : link["addr_info"])
                if (a["tentative"].asBool())
                    return true;
        return false;
    };
    EXPECT_TRUE(test::eventually([&] { return !tentative(); }, 30s));
    return snapshot();
}

// Walks the host's record of what each tunnel holds ("addresses on crvnN: A, B" or "... none", logged in
// the order the changes happened) and gives the first line at which an address was on two tunnels; also
// how many times a tunnel took addresses (a device's name comes free when it closes, so one name may
// stand for several devices in turn).
std::pair<std::optional<std::string>, std::size_t> addressHeldTwice(const std::string& log)
{
    static const std::regex line(R"(addresses on (crvn[0-9]+): ([^\n]*))");
    std::map<std::string, std::set<std::string>> held;
    std::size_t placed = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
        const std::string device = (*it)[1];
        auto& addresses = held[device];
        addresses.clear();
        std::istringstream list((*it)[2].str());
        for (std::string a; std::getline(list >> std::ws, a, ',');)
            if (a != "none")
                addresses.insert(a);
        if (!addresses.empty())
            ++placed;
        for (const auto& [other, theirs] : held)
            for (const auto& a : addresses)
                if (other != device && theirs.count(a))
                    return {(*it)[0].str() + " while " + other + " holds " + a, placed};
    }
    return {std::nullopt, placed};
}

class Daemon : public E2E {
protected:
    std::map<std::string, std::string> options() const { return {{"crvn_username", "e2e"}, {"crvn_password", password}}; }

    void startAndConnect()
    {
        lab->startTunnelext();
        connectAgain();
    }
    void connectAgain()
    {
        const auto started = lab->start(options());
        ASSERT_EQ(started.status, 0) << started.out;
        ASSERT_TRUE(lab->waitConnected(connectDeadline)) << lab->status();
    }
    // The tunnel's own routing is there: the rule and the routes of its table.
    void expectRuleAndRoutes()
    {
        const auto routing = lab->tunnelRouting();
        const auto rules = std::count_if(routing.begin(), routing.end(), [](const auto& e) { return e.find("\"priority\"") != std::string::npos; });
        EXPECT_GE(rules, 2) << "a rule per family";
        EXPECT_GT(routing.size() - static_cast<std::size_t>(rules), 0u) << "routes of its table";
    }
};

// How tunnelext is ended, and the tunnel it had: the server's push (none: its usual, of both families)
// and the routing another program set before the connect. Where it is killed, `said` holds what host
// control says of the routing it left (each part found in its line), and a ping to each of `pinged`
// (addresses the tunnel carried) shows it.
struct Ending {
    const char* name;
    int signal;
    std::string push;
    std::vector<std::vector<std::string>> before;
    std::vector<std::string> said;
    std::vector<std::string> pinged;
};

void PrintTo(const Ending& e, std::ostream* os)
{
    *os << e.name;
}

// The test server's push of a tunnel of IPv4 alone, of IPv6 alone, or of both, that carries every
// destination of each family it has.
std::string push(bool four, bool six)
{
    return std::string("PUSH_REPLY,route-gateway 10.8.0.1,topology subnet,ping 10,ping-restart 60") +
           (four ? ",ifconfig 10.8.0.2 255.255.255.0" : "") + (six ? ",ifconfig-ipv6 fd00:8::2/64 fd00:8::1" : "") +
           ",cipher AES-256-GCM,redirect-gateway def1" + (six ? " ipv6" : "") + (four ? "" : " !ipv4");
}

const std::vector<std::string> kDefault4{"ip", "route", "add", "default", "via", kServer4};
const std::vector<std::string> kDefault6{"ip", "-6", "route", "add", "default", "via", "2001:db8::1"};

const std::string kRefuses = "crvn-hostctl: the routing of a killed tunnelext still refuses traffic (\"No route to host\"): ";
const std::string kLetsOut = "crvn-hostctl: the routing of a killed tunnelext does not refuse all its tunnel carried: ";

class Signals : public Daemon, public ::testing::WithParamInterface<Ending> {};

// SIGTERM and SIGINT: tunnelext stops its tunnel, exits 0 within 10 s and leaves the namespace and
// /run/corvane as they were before it started. SIGKILL: the device goes with the process, its rule and
// routes stay until a new tunnelext starts, which removes them before it serves anyone; that one,
// stopped by SIGTERM, leaves nothing either (the killed one's sockets and announcement included).
// Meanwhile host control says what that routing does, from the kernel's own lookups: it refuses what
// the tunnel carried, or, where a rule of another program listed before its guard's takes some of it
// (one of the guard's own priority made before the connect, or one ahead of the tunnel's), which packet
// leaves where by which rule; for a tunnel of IPv4 alone, of IPv6 alone and of both.
TEST_P(Signals, EndTunnelextAndLeaveNothingBehind)
{
    const Ending& ending = GetParam();
    password = lab->newPassword();
    std::vector<std::string> flags{"--echo", "icmp"};
    if (!ending.push.empty())
        flags.insert(flags.end(), {"--push", ending.push});
    lab->startPeer(withUser(flags));
    for (const auto& command : ending.before)
        ASSERT_EQ(run(command).status, 0);
    const Snapshot before = settledSnapshot();
    ASSERT_NO_FATAL_FAILURE(startAndConnect());
    expectRuleAndRoutes();

    int stopWith = ending.signal;
    if (ending.signal == SIGKILL) {
        lab->tunnelext().signal(SIGKILL);
        ASSERT_FALSE(lab->tunnelext().running());
        ASSERT_TRUE(lab->waitStatus([&](const Json::Value&) { return lab->tunnelLinks().empty(); }, 10s));
        expectRuleAndRoutes();
        const auto status = lab->hostctl({"status"});
        EXPECT_EQ(status.status, 5) << status.out;
        for (const auto& part : ending.said)
            EXPECT_NE(status.out.find(part), std::string::npos) << part << "\n" << status.out;
        EXPECT_NE(status.out.find("; starting tunnelext clears it\n"), std::string::npos) << status.out;
        // As the line says, a packet is refused at once, or leaves by the physical link.
        const bool refuses = status.out.find(kRefuses) != std::string::npos;
        LinkCapture capture("veth-cli", kServer4, "2001:db8::1");
        for (const auto& address : ending.pinged) {
            const auto pinged = lab->ping({"-n", "-c", "1", "-W", "1", address});
            EXPECT_EQ(pinged.out.find("No route to host") != std::string::npos, refuses) << pinged.out;
        }
        capture.stop();
        EXPECT_EQ(capture.leaked(), refuses ? 0u : ending.pinged.size()) << testing::PrintToString(capture.leakedSamples());
        lab->startTunnelext();
        EXPECT_EQ(snapshot().routing(), before.routing());
        ASSERT_NO_FATAL_FAILURE(connectAgain());
        stopWith = SIGTERM;
    }
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(lab->tunnelext().pid(), stopWith), 0);
    EXPECT_EQ(lab->tunnelext().wait(10s).value_or(-2), 0) << lab->tunnelext().log();
    RecordProperty("exit_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::steady_clock::now() - sent).count()));
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(lab->tunnelext().waitFor("[signal] received signal " + std::to_string(stopWith), 0s));
}

INSTANTIATE_TEST_SUITE_P(
    E2E, Signals,
    ::testing::Values(
        Ending{"TERM", SIGTERM, {}, {}, {}, {}}, Ending{"INT", SIGINT, {}, {}, {}, {}},
        Ending{"KILL",
               SIGKILL,
               {},
               {kDefault4, kDefault6},
               {kRefuses + "IPv4 rules 9000 (table ", "refuse 10.8.0.0/24; IPv6 rules 9000 (table "},
               {kTunnelServer4, kTunnelServer6}},
        Ending{"KILL_IPv4AloneBehindARuleOfItsGuardsPriority",
               SIGKILL,
               push(true, false),
               {kDefault4, {"ip", "rule", "add", "pref", "9001", "lookup", "main"}},
               {kLetsOut + "IPv4 rules 9000 (table ",
                " but for what other rules take: a packet to 128.0.0.0 leaves by table main via 192.0.2.1 dev veth-cli (rule "
                "\"pref 9001 lookup main\")"},
               {kTunnelServer4}},
        Ending{"KILL_IPv6AloneBehindARuleOfItsGuardsPriority",
               SIGKILL,
               push(false, true),
               {kDefault6, {"ip", "-6", "rule", "add", "pref", "9001", "lookup", "main"}},
               {kLetsOut + "IPv6 rules 9000 (table ",
                " leaves by table main via 2001:db8::1 dev veth-cli (rule \"pref 9001 lookup main\")"},
               {kTunnelServer6}},
        // What takes a part of what the tunnel carried: a rule ahead whose table routes it, a route of
        // the local table.
        Ending{"KILL_IPv4AloneBehindARuleAheadOfAPart",
               SIGKILL,
               push(true, false),
               {kDefault4, {"ip", "route", "add", "10.77.1.0/24", "via", kServer4, "table", "100"},
                {"ip", "rule", "add", "pref", "100", "lookup", "100"}},
               {kLetsOut + "IPv4 rules 9000 (table ",
                " but for what other rules take: a packet to 10.77.1.0 leaves by table 100 via 192.0.2.1 dev veth-cli (rule "
                "\"pref 100 lookup 100\")"},
               {"10.77.1.1"}},
        Ending{"KILL_IPv6AloneBehindALocalRouteOfAPart",
               SIGKILL,
               push(false, true),
               {kDefault6, {"ip", "-6", "route", "add", "2001:db8:77::/48", "via", "2001:db8::1", "table", "local"}},
               {kLetsOut + "IPv6 rules 9000 (table ",
                " but for what other rules take: a packet to 2001:db8:77:: leaves by table local via 2001:db8::1 dev veth-cli "
                "(rule \"pref 0 lookup local\")"},
               {"2001:db8:77::1"}},
        Ending{"KILL_BothFamiliesBehindARuleAhead",
               SIGKILL,
               push(true, true),
               {kDefault4, kDefault6, {"ip", "rule", "add", "pref", "100", "lookup", "main"},
                {"ip", "-6", "rule", "add", "pref", "100", "lookup", "main"}},
               {kLetsOut + "IPv4 rules 9000 (table ",
                "a packet to 128.0.0.0 leaves by table main via 192.0.2.1 dev veth-cli (rule \"pref 100 lookup main\")",
                "; IPv6 rules 9000 (table ", " leaves by table main via 2001:db8::1 dev veth-cli (rule \"pref 100 lookup main\")"},
               {kTunnelServer4, kTunnelServer6}}),
    [](const auto& info) { return std::string(info.param.name); });

// Whether the kernel dropped reports of execs meant for process `pid` (its process-events socket
// overran): the Drops of one of its connector sockets, which sits in the first network namespace or
// its own.
bool execReportsDropped(pid_t pid)
{
    std::set<std::string> sockets;
    std::error_code ec;
    const std::string proc = "/proc/" + std::to_string(pid);
    for (std::filesystem::directory_iterator it(proc + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code linkError;
        const auto target = std::filesystem::read_symlink(it->path(), linkError).string();
        if (!linkError && target.starts_with("socket:[") && target.ends_with("]"))
            sockets.insert(target.substr(8, target.size() - 9));
    }
    constexpr int kConnector = 11;  // NETLINK_CONNECTOR
    for (const std::string& table : {std::string("/proc/1/net/netlink"), proc + "/net/netlink"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // sk Eth Pid Groups Rmem Wmem Dump Locks Drops Inode
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string sk, inode;
            long long eth = -1, ignored = 0, drops = 0;
            fields >> sk >> eth >> ignored >> std::hex >> ignored >> std::dec >> ignored >> ignored >> ignored >>
                ignored >> drops >> inode;
            if (fields && eth == kConnector && drops > 0 && sockets.contains(inode))
                return true;
        }
    }
    return false;
}

// Runs programs (/bin/true, in batches) until the kernel has dropped reports of execs for the stopped
// process `pid`, as another user's storm of execs would; false where none were dropped within 120 s.
bool overrunExecReports(pid_t pid)
{
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    char* const argv[] = {const_cast<char*>("true"), nullptr};
    while (!execReportsDropped(pid)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::vector<pid_t> batch;
        for (int i = 0; i < 256; ++i)
            if (pid_t child = 0; ::posix_spawn(&child, "/bin/true", nullptr, nullptr, argv, environ) == 0)
                batch.push_back(child);
        for (const pid_t child : batch)
            ::waitpid(child, nullptr, 0);
    }
    return true;
}

// A tunnelext stopped (SIGSTOP) while connected: what host control asks ends at its deadline with
// status 7, naming the stopped process and kill -CONT, and says what became of it. Stopped before it
// took the connections, tunnelext was never reached: stop, sleep, wake and a start run at once each say
// they were not carried out, and once resumed it carries none of them out (the tunnel stays up, awake
// and on the same start, and pings pass) and its log holds none of them. Stopped once it has admitted a
// stop's connection, just before the call went whole into the socket (by a library preloaded into
// crvn-hostctl), it was reached: the stop says so, and once resumed tunnelext carries it out, though
// crvn-hostctl has ended by then; unless the kernel dropped reports of execs while it was stopped (a
// storm of execs overran them): whether crvn-hostctl exec'd before it ended can then not be told, so
// the stop is not carried out (the tunnel stays up) and the log says why, as the exit-7 line warns.
TEST_F(Daemon, RequestsToAStoppedTunnelextSayWhatBecomesOfThem)
{
    password = lab->newPassword();
    lab->startPeer(withUser({"--echo", "icmp"}));
    ASSERT_NO_FATAL_FAILURE(startAndConnect());
    const pid_t pid = lab->tunnelext().pid();
    const std::string stopped = ": its process " + std::to_string(pid) + " is stopped (state T in /proc/" +
                                std::to_string(pid) + "/stat; kill -CONT " + std::to_string(pid) +
                                " resumes it)\n";
    // The sanitizer's runtime must come first where the programs carry it.
    const std::string runtime = sanitizerRuntime();
    const std::vector<std::string> stopAtCall{
        "LD_PRELOAD=" + (runtime.empty() ? "" : runtime + ":") + CRVN_STOP_AT_CALL,
        "CRVN_STOP_AT_CALL=" + std::to_string(pid)};
    const struct {
        const char* name;
        bool reached;  // stopped as the call goes out, not before the connection is taken
        bool reportsLost;  // the kernel's reports of execs overrun while it is stopped
        std::vector<std::pair<std::vector<std::string>, std::string>> commands;
    } cases[] = {
        {"never reached",
         false,
         false,
         {{{"stop"}, "the stop"},
          {{"sleep"}, "the sleep"},
          {{"wake"}, "the wake"},
          {lab->startArguments(options(), {}, 5s), "the start"}}},
        {"reached, reports of execs lost meanwhile", true, true, {{{"stop"}, "the stop"}}},
        {"reached", true, false, {{{"stop"}, "the stop"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = lab->status();
        if (!c.reached) {
            ASSERT_EQ(::kill(pid, SIGSTOP), 0);
        }
        std::vector<std::future<RunResult>> runs;
        const auto environment = c.reached ? stopAtCall : std::vector<std::string>{};
        for (const auto& [args, asked] : c.commands)
            runs.push_back(std::async(std::launch::async,
                                      [&, args = args] { return lab->hostctl(args, 120s, environment); }));
        for (std::size_t i = 0; i < c.commands.size(); ++i) {
            SCOPED_TRACE(c.commands[i].second);
            const auto r = runs[i].get();
            EXPECT_EQ(r.status, 7) << r.out;
            EXPECT_NE(r.out.find(stopped), std::string::npos) << r.out;
            const std::string& asked = c.commands[i].second;
            const std::string said =
                c.reached
                    ? "crvn-hostctl: " + asked + " reached tunnelext, which carries it out when it reads it, whether or "
                      "not anyone waits, unless reports of execs were lost meanwhile (its log then says so)"
                    : "crvn-hostctl: not carried out: " + asked + " never reached tunnelext";
            EXPECT_NE(r.out.find(said), std::string::npos) << r.out;
        }
        if (c.reportsLost) {
            EXPECT_TRUE(overrunExecReports(pid)) << "no report of an exec was dropped";
        }
        ASSERT_EQ(::kill(pid, SIGCONT), 0);
        if (c.reportsLost) {
            EXPECT_TRUE(lab->tunnelext().waitFor("ended; what it said is not delivered: reports of execs were lost "
                                                 "meanwhile, so what it said cannot be tied to the exec admitted",
                                                 30s))
                << lab->tunnelext().log();
        } else if (c.reached) {
            // Read once resumed, from a connection whose process had ended: carried out all the same.
            EXPECT_TRUE(lab->waitStatus([](const Json::Value& s) { return s["phase"] == "idle"; }, 30s))
                << lab->status();
            EXPECT_TRUE(lab->tunnelext().waitFor("ended; delivering what it said before", 0s))
                << lab->tunnelext().log();
            EXPECT_TRUE(lab->tunnelext().waitFor("stop requested by pid ", 0s)) << lab->tunnelext().log();
            continue;
        }
        // Answered after the four connections, which it takes first.
        const auto after = lab->status();
        EXPECT_EQ(after["phase"], "started") << after;
        EXPECT_EQ(after["asleep"], false) << after;
        EXPECT_EQ(after["start"], before["start"]) << after;
        EXPECT_EQ(after["interface"], before["interface"]) << after;
        expectPings();
        const std::string log = lab->tunnelext().log();
        for (const char* request : {"stop requested", "sleep requested", "wake requested"})
            EXPECT_EQ(log.find(request), std::string::npos) << request;
        EXPECT_EQ(log.find("start requested"), log.rfind("start requested")) << "a second start";
    }
}

// Two signals at once: the second ends tunnelext without waiting for the provider's stop, and the host
// still closes the tunnel it made.
TEST_F(Daemon, ASecondSignalEndsItAtOnceAndStillRemovesTheTunnel)
{
    password = lab->newPassword();
    lab->startPeer(withUser({"--echo", "icmp"}));
    const Snapshot before = settledSnapshot();
    ASSERT_NO_FATAL_FAILURE(startAndConnect());
    ASSERT_EQ(::kill(lab->tunnelext().pid(), SIGTERM), 0);
    ASSERT_EQ(::kill(lab->tunnelext().pid(), SIGINT), 0);
    const int status = lab->tunnelext().wait(10s).value_or(-2);
    EXPECT_TRUE(status == 128 + SIGTERM || status == 128 + SIGINT) << status << lab->tunnelext().log();
    EXPECT_TRUE(lab->tunnelext().waitFor("again — closing the tunnels now", 0s));
    EXPECT_EQ(snapshot(), before);
}

// A tunnelext that cannot work here ends at once with status 3 and the reason, having changed nothing:
// one run by an ordinary user, and a second one beside a running tunnelext, whose tunnel stays up.
TEST_F(Daemon, ATunnelextThatCannotWorkEndsAtOnceAndLeavesNothing)
{
    password = lab->newPassword();
    lab->startPeer(withUser({"--echo", "icmp"}));
    const Snapshot before = settledSnapshot();
    const auto asNobody = run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", CRVN_TUNNELEXT}, 30s);
    EXPECT_EQ(asNobody.status, 3) << asNobody.out;
    EXPECT_NE(asNobody.out.find("tunnelext: must run as root: it makes TUN devices, sets routes and serves host control in "
                                "/run/corvane/xpc (running as uid 65534)\n"),
              std::string::npos)
        << asNobody.out;
    EXPECT_EQ(snapshot(), before);

    ASSERT_NO_FATAL_FAILURE(startAndConnect());
    const Snapshot connected = settledSnapshot();
    const auto second = run({CRVN_TUNNELEXT}, 30s);
    EXPECT_EQ(second.status, 3) << second.out;
    EXPECT_NE(second.out.find("tunnelext: cannot start: another extension serves host control already (a live listener "
                              "answers at /run/corvane/xpc/corvane.platform.hostctl.sock)\n"),
              std::string::npos)
        << second.out;
    EXPECT_EQ(snapshot(), connected);
    expectPings(1);
    stopAndExpectNothingLeft();
}

// Two starts at once, then a start over the connected tunnel: the winner says which tunnel it
// replaced, the loser that it was superseded and by whom (unless it had connected before the other
// start came, which it then says); the host's record never shows one address on two devices.
TEST_F(E2E, ReplacingStartsSayWhatHappenedAndNeverShareAnAddress)
{
    password = lab->newPassword();
    lab->startPeer(withUser({"--echo", "icmp"}));
    lab->startTunnelext();
    const std::map<std::string, std::string> options{{"crvn_username", "e2e"}, {"crvn_password", password}};
    const auto args = lab->startArguments(options, {}, std::chrono::ceil<std::chrono::seconds>(connectDeadline));
    auto one = std::async(std::launch::async, [&] { return lab->hostctl(args, connectDeadline + 30s); });
    auto two = std::async(std::launch::async, [&] { return lab->hostctl(args, connectDeadline + 30s); });
    RunResult answers[] = {one.get(), two.get()};
    ASSERT_TRUE(lab->waitConnected(connectDeadline)) << lab->status();
    const std::string winner = lab->status()["interface"].asString();
    // Both may have connected on the same device, one after the other: the winner is then the one that
    // replaced the other's tunnel.
    const auto connectedOnWinner = [&](const RunResult& answer) {
        return answer.out.find("connected in ") != std::string::npos &&
               answer.out.find(" on " + winner + "\n") != std::string::npos;
    };
    const auto replaced = [](const RunResult& answer) {
        return std::regex_search(answer.out, std::regex("replaced the tunnel on crvn[0-9]+\n"));
    };
    const int w = connectedOnWinner(answers[0]) && connectedOnWinner(answers[1]) ? (replaced(answers[1]) ? 1 : 0)
                  : connectedOnWinner(answers[0])                                ? 0
                                                                                 : 1;
    EXPECT_EQ(answers[w].status, 0) << answers[w].out;
    EXPECT_NE(answers[w].out.find("connected in "), std::string::npos) << answers[w].out;
    EXPECT_NE(answers[w].out.find(" on " + winner + "\n"), std::string::npos) << answers[w].out;
    // The loser had connected before the other start came (which then names the tunnel it replaced), or
    // was superseded before it made a device.
    const RunResult& other = answers[1 - w];
    if (other.status == 0) {
        EXPECT_NE(other.out.find("connected in "), std::string::npos) << other.out;
        EXPECT_TRUE(replaced(answers[w])) << answers[w].out;
    } else {
        EXPECT_NE(other.out.find("start failed: superseded: another start replaced this one before it completed"),
                  std::string::npos)
            << other.out;
    }
    EXPECT_TRUE(lab->waitStatus([&](const Json::Value&) { return lab->tunnelLinks() == std::vector<std::string>{winner}; }, 10s))
        << answers[0].out << answers[1].out;

    const auto over = lab->hostctl(args, connectDeadline + 30s);
    EXPECT_EQ(over.status, 0) << over.out;
    EXPECT_NE(over.out.find("replaced the tunnel on " + winner + "\n"), std::string::npos) << over.out;
    EXPECT_NE(over.out.find("connected in "), std::string::npos) << over.out;
    ASSERT_TRUE(lab->waitConnected(connectDeadline)) << lab->status();
    expectPings(1);
    stopAndExpectNothingLeft();

    const auto [twice, placed] = addressHeldTwice(lab->tunnelext().log());
    EXPECT_FALSE(twice) << *twice;
    EXPECT_GE(placed, 2u) << "the record shows the address moving between devices";
}

}  // namespace
}  // namespace corvane::e2e
