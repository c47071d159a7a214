/*
 * Builds a two-sided network on one machine and runs the programs under test in it: the peer and
 * squid inside a server namespace, tunnelext and crvn-hostctl in the test's own, joined by a veth
 * pair. The constructor makes the network; startPeer, which sets the port and yields the client
 * profile, and startTunnelext both have to precede start(). State is read back by polling
 * `crvn-hostctl status` and `ip -j` as JSON. Passwords and profile keys collect in secrets_
 * meanwhile, and the destructor writes them beside the logs.
 */
#include "tests/e2e/tunnel_lab.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace corvane::e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Tables from 1668415488 up to, but not including, 1668546560 count as the tunnels' in
// tunnelRouting().
constexpr unsigned kTableBase = 0x63720000;
// The tunnels' tables, then their guard tables.
constexpr unsigned kTableCount = 2 * 0x10000;

// Compares the namespace the process is in now, a text such as net:[4026532001], with the one
// named in `variable`. The variable alone proves nothing, as a process that has moved elsewhere
// still inherits it. Unset, it gives false.
bool inOwnNamespace(const char* kind, const char* variable)
{
    const char* made = std::getenv(variable);
    char self[64] = {};
    const ssize_t n = ::readlink((std::string("/proc/self/ns/") + kind).c_str(), self, sizeof self - 1);
    return made && n > 0 && std::string(self, static_cast<std::size_t>(n)) == made;
}

// Feeds `commands` to one ip process, a command to a line; ip stops at the first that fails, and
// the earlier ones stay in effect. It throws, so the destructor uses run() instead.
void ipBatch(const std::vector<std::string>& prefix, const std::string& commands)
{
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), prefix.begin(), prefix.end());
    argv.insert(argv.end(), {"-batch", "-"});
    const auto r = run(argv, 10s, commands);
    if (r.status != 0)
        throw std::runtime_error("ip failed: " + commands + r.out);
}

// The JSON that `argv` prints. A command may print none on a loaded machine (crvn-hostctl status past
// its own deadline exits 7 with nothing on stdout): it is run again until it prints some or `deadline`
// passes. nullopt then, with `printed` saying what it printed last.
std::optional<Json::Value> runForJson(const std::vector<std::string>& argv, std::chrono::milliseconds deadline,
                                      std::string& printed)
{
    const auto end = Clock::now() + deadline;
    for (;;) {
        // `deadline` limits the retries, not a single try, which gets at least 60 s. With 0 ms the
        // command runs once, which waitStatus relies on.
        const auto r = run(argv, std::max<std::chrono::milliseconds>(deadline, 60s));
        Json::CharReaderBuilder builder;
        const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        Json::Value value;
        std::string error;
        if (r.status == 0 && reader->parse(r.out.data(), r.out.data() + r.out.size(), &value, &error))
            return value;
        printed = "exit status " + std::to_string(r.status) + ", printed: " + r.out + (error.empty() ? "" : "(" + error + ")");
        if (Clock::now() > end)
            return std::nullopt;
        std::this_thread::sleep_for(100ms);
    }
}

// The JSON that `argv` prints, as runForJson finds it; where it finds none in two minutes the test fails
// with what was printed (never an exception out of the test body), and the value is null.
Json::Value jsonOf(const std::vector<std::string>& argv)
{
    std::string printed;
    if (auto value = runForJson(argv, 120s, printed))
        return std::move(*value);
    std::string command;
    for (const auto& word : argv)
        command += (command.empty() ? "" : " ") + word;
    ADD_FAILURE() << command << " printed no JSON within two minutes: " << printed;
    return Json::Value();
}

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The lines inside the profile's key blocks (private key, static keys, tls-crypt-v2 client key).
std::vector<std::string> keyLines(const std::string& profile)
{
    // A tag has to fill its line to open a block; another line starting with '<' closes it, so the
    // contents of <ca> and <cert> stay out. Lines under 16 characters are dropped, as a short
    // piece could occur in a log by chance.
    std::vector<std::string> out;
    std::istringstream in(profile);
    std::string line;
    bool inside = false;
    for (; std::getline(in, line);) {
        if (line == "<key>" || line == "<tls-auth>" || line == "<tls-crypt>" || line == "<tls-crypt-v2>")
            inside = true;
        else if (!line.empty() && line[0] == '<')
            inside = false;
        else if (inside && line.size() >= 16 && line.find("-----") == std::string::npos && line[0] != '#')
            out.push_back(line);
    }
    return out;
}

std::string tail(const std::string& text, std::size_t bytes)
{
    return text.size() <= bytes ? text : "..." + text.substr(text.size() - bytes);
}

}  // namespace

// Deletes what an earlier run left under the same name, so two labs need different names to both
// keep their logs.
std::filesystem::path freshLogDir(const std::string& name)
{
    const char* logs = std::getenv("CRVN_E2E_LOG_DIR");
    const auto dir = std::filesystem::path(logs ? logs : "/tmp/crvn-e2e-logs") / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // The folder gets the secrets of the test (for the check that no log shows them): only its owner
    // may look into it, also while a file in it is still being written.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    return dir;
}

std::string jsonObject(const std::map<std::string, std::string>& options)
{
    Json::Value object(Json::objectValue);
    for (const auto& [k, v] : options)
        object[k] = v;
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    return Json::writeString(w, object);
}

// Returns the first need that is not met, nullopt when the lab can run. The constructor does not
// ask, and it adds links to whatever network namespace the process is in, so the caller has to ask
// first.
std::optional<std::string> TunnelLab::unavailable()
{
    if (::geteuid() != 0)
        return "needs root (network namespaces, a TUN device, mounts)";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0)
        return "this machine has no usable /dev/net/tun";
    if (!inOwnNamespace("net", "CRVN_TEST_NETNS") || !inOwnNamespace("mnt", "CRVN_TEST_MNTNS"))
        return "not in the network and mount namespaces of its own (run the tests through ctest)";
    return std::nullopt;
}

// The namespace and link names are fixed, so labs have to follow one another: a second one made
// meanwhile would delete the first one's namespace.
TunnelLab::TunnelLab(const std::string& name) : serverNs_("crvn-e2e-srv")
{
    logDir_ = freshLogDir(name);

    ipBatch({}, "link set lo up\n");
    // Clears a namespace left by a run that did not reach the destructor. With none to delete the
    // command fails, which is ignored.
    run({"ip", "netns", "del", serverNs_}, 10s);
    if (run({"ip", "netns", "add", serverNs_}, 10s).status != 0)
        throw std::runtime_error("cannot make the server namespace");
    // veth-srv is created straight inside the server namespace, which has to exist by now. nodad
    // skips duplicate address detection, during which a new IPv6 address cannot be bound.
    ipBatch({}, "link add veth-cli type veth peer name veth-srv netns " + serverNs_ +
                    "\naddr add 192.0.2.2/24 dev veth-cli\naddr add 2001:db8::2/64 dev veth-cli nodad\n"
                    "link set veth-cli up\n");
    ipBatch({"-n", serverNs_}, "link set lo up\naddr add 192.0.2.1/24 dev veth-srv\n"
                               "addr add 2001:db8::1/64 dev veth-srv nodad\nlink set veth-srv up\n");
}

TunnelLab::~TunnelLab()
{
    tunnelext_.reset();
    squid_.reset();
    peer_.reset();
    run({"ip", "netns", "del", serverNs_}, 10s);
    // Deleting the namespace takes veth-srv and so its peer along, but the kernel does that in its
    // own time; this frees the name for the next lab at once. If the link has already gone, the
    // error is ignored.
    run({"ip", "link", "del", "veth-cli"}, 10s);
    // Nothing here may throw (a destructor that throws ends the whole test program): a log folder that
    // went meanwhile loses the secrets' list, and the check of the logs then has nothing to read.
    {
        std::ofstream out(logDir_ / "secrets", std::ios::trunc);
        for (const auto& s : secrets_)
            out << s << "\n";
    }
    std::error_code ignored;
    std::filesystem::permissions(logDir_ / "secrets", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 ignored);
}

// The alphabet has 57 characters, without the look-alikes l, I, O, 0 and 1, and without a colon,
// which separates user from password in the files of userFlags and startSquid. The result is
// registered as a secret even if the test means it to be refused.
std::string TunnelLab::newPassword()
{
    static const char alphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::random_device random;
    std::string password = "pw-";
    for (int i = 0; i < 20; ++i)
        password += alphabet[random() % (sizeof alphabet - 1)];
    secret(password);
    return password;
}

void TunnelLab::secret(const std::string& text)
{
    secrets_.push_back(text);
}

// Rewrites the one users file, so flags from an earlier call then lead to the new user and
// password.
std::vector<std::string> TunnelLab::userFlags(const std::string& user, const std::string& password)
{
    const auto file = dir() / "users";
    {
        std::ofstream out(file, std::ios::trunc);
        out << user << ":" << password << "\n";
    }
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return {"--auth-file", file.string()};
}

// The new ChildProcess is built before the assignment drops the old one, so a peer still running
// has to be killed first: from the second start on, both would want the same port.
void TunnelLab::startPeer(const std::vector<std::string>& flags)
{
    peerFlags_ = flags;
    std::vector<std::string> argv{"ip", "netns", "exec", serverNs_, CRVN_TEST_PEER, "--listen", kServer4,
                                  "--client-profile", (dir() / "client.crvn").string()};
    // port_ is 0 until the first peer has reported its port; later starts ask for that one again,
    // so a client from before still finds the server.
    if (port_)
        argv.insert(argv.end(), {"--port", std::to_string(port_)});
    argv.insert(argv.end(), flags.begin(), flags.end());
    peer_ = std::make_unique<ChildProcess>(argv, logDir_ / ("peer-" + std::to_string(++peerRuns_) + ".log"), true);
    if (!peer_->waitFor("LISTENING ", 120s))
        throw std::runtime_error("the test server did not start: " + peer_->log());
    std::istringstream line(peer_->log().substr(peer_->log().find("LISTENING ")));
    std::string word, proto, address;
    unsigned port = 0;
    line >> word >> proto >> address >> port;
    port_ = static_cast<unsigned short>(port);
    // Relies on the peer having written the profile before it printed LISTENING.
    for (const auto& k : keyLines(readFile(dir() / "client.crvn")))
        secret(k);
}

// SIGKILL cannot be caught, so the peer has no chance to tell its clients. It needs an earlier
// startPeer, as peer_ is null until then.
void TunnelLab::killPeer()
{
    peer_->signal(SIGKILL);
}

void TunnelLab::restartPeer()
{
    startPeer(peerFlags_);
}

void TunnelLab::startSquid(const std::string& user, const std::string& password)
{
    const auto dir = dir_.path() / "squid";
    std::filesystem::create_directories(dir);
    // squid gives up root for the user proxy, who has to pass through the lab's folder to reach
    // its own. Others get search permission alone, so they cannot list what else lies there.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                           std::filesystem::perms::others_exec);
    std::filesystem::permissions(dir, std::filesystem::perms::all);
    const auto apr1 = run({"openssl", "passwd", "-apr1", "-stdin"}, 10s, password);
    if (apr1.status != 0)
        throw std::runtime_error("openssl passwd failed");
    std::ofstream(dir / "basic.pw") << user << ":" << apr1.out;
    const std::string d = dir.string();
    // The first http_access rule that matches decides, so the allow has to stand before `deny
    // all`. The temporary stream closes at the end of the statement, before squid reads the file.
    std::ofstream(dir / "squid.conf") << "http_port 192.0.2.1:3128\npid_filename " << d << "/squid.pid\ncache_log " << d
                                      << "/cache.log\naccess_log none\ncache_store_log none\ncoredump_dir " << d
                                      << "\ncache deny all\npinger_enable off\nshutdown_lifetime 0 seconds\n"
                                         "cache_effective_user proxy\nauth_param basic program /usr/lib/squid/basic_ncsa_auth "
                                      << d << "/basic.pw\nacl authed proxy_auth REQUIRED\nhttp_access allow authed\n"
                                              "http_access deny all\n";
    squid_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"ip", "netns", "exec", serverNs_, "squid", "-N", "-d", "1", "-f", d + "/squid.conf"},
        logDir_ / "squid.log");
    if (!squid_->waitFor("Accepting HTTP Socket connections", 120s))
        throw std::runtime_error("squid did not start: " + squid_->log());
}

void TunnelLab::startTunnelext()
{
    tunnelext_ = std::make_unique<ChildProcess>(std::vector<std::string>{CRVN_TUNNELEXT},
                                                logDir_ / ("tunnelext-" + std::to_string(++tunnelextRuns_) + ".log"));
    // Deadlines far above the normal fraction of a second: on a machine whose every core is busy,
    // starting a sanitized program (tunnelext, and each crvn-hostctl) can take many seconds.
    const auto end = Clock::now() + 120s;
    // A socket left by a killed tunnelext does not count: the new one replaces it.
    while (hostctl({"status"}, 60s).status != 0) {
        // A tunnelext that has already exited ends the wait at once, with its log in the
        // exception.
        if (Clock::now() > end || !tunnelext_->running())
            throw std::runtime_error("tunnelext did not open host control: " + tunnelext_->log());
        std::this_thread::sleep_for(20ms);
    }
}

RunResult TunnelLab::hostctl(const std::vector<std::string>& args, std::chrono::milliseconds deadline,
                             const std::vector<std::string>& environment)
{
    std::vector<std::string> argv{CRVN_HOSTCTL};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run(argv, deadline, {}, environment);
    // Just the first argument is logged, none of the values after it. status() and waitStatus()
    // run the program without this method, so their polls do not show up here.
    std::ofstream(logDir_ / "hostctl.log", std::ios::app) << "$ crvn-hostctl " << (args.empty() ? "" : args[0]) << "\n"
                                                           << r.out;
    return r;
}

RunResult TunnelLab::start(const std::map<std::string, std::string>& options, const std::string& configuration,
                           std::optional<std::chrono::seconds> wait)
{
    // The process gets 30 s more than the wait it is told: a 15 s wait allows 45 s, so
    // crvn-hostctl can report its own time-out before it is cut off.
    return hostctl(startArguments(options, configuration, wait), wait.value_or(0s) + 30s);
}

std::vector<std::string> TunnelLab::startArguments(const std::map<std::string, std::string>& options,
                                                   const std::string& configuration, std::optional<std::chrono::seconds> wait)
{
    // The same file is rewritten on each call, so arguments from an earlier call read the latest
    // options. Going by file keeps the password off the command line.
    const auto file = dir() / "options.json";
    {
        std::ofstream out(file, std::ios::trunc);
        out << jsonObject(options);
    }
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::vector<std::string> args{"start", "--profile", (dir() / "client.crvn").string(), "--options-file", file.string()};
    if (!configuration.empty())
        args.insert(args.end(), {"--configuration", configuration});
    if (wait)
        args.insert(args.end(), {"--wait", std::to_string(wait->count())});
    else
        args.push_back("--no-wait");
    return args;
}

Json::Value TunnelLab::status()
{
    return jsonOf({CRVN_HOSTCTL, "status"});
}

bool TunnelLab::waitStatus(const std::function<bool(const Json::Value&)>& done, std::chrono::milliseconds deadline)
{
    // `done` gets null for a failed try and must cope with it. It is asked before the clock is
    // looked at, so it runs at least once, and one slow try can carry the wait past `deadline`.
    const auto end = Clock::now() + deadline;
    for (;;) {
        // One try each time round: a status that printed nothing is null, and the wait goes on.
        std::string printed;
        const Json::Value s = runForJson({CRVN_HOSTCTL, "status"}, 0ms, printed).value_or(Json::Value());
        if (done(s))
            return true;
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
}

// Waiting also stops on failed or idle, so waitStatus returning true does not mean connected; the
// flag from the last status does. Call it once the start is under way: an idle status seen before
// that ends it with false.
bool TunnelLab::waitConnected(std::chrono::milliseconds deadline)
{
    bool connected = false;
    waitStatus(
        [&](const Json::Value& s) {
            connected = s["phase"] == "started" && s["reasserting"] == false;
            // Idle: the provider went (cancelled) before it connected.
            return connected || s["phase"] == "failed" || s["phase"] == "idle";
        },
        deadline);
    return connected;
}

RunResult TunnelLab::ping(const std::vector<std::string>& args, std::chrono::milliseconds deadline)
{
    std::vector<std::string> argv{"ping"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, deadline);
}

Json::Value TunnelLab::ipJson(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"ip", "-j"};
    argv.insert(argv.end(), args.begin(), args.end());
    return jsonOf(argv);
}

// Where ip printed no JSON, the loop over null finds nothing, and the empty result goes with a
// test failure that jsonOf has recorded.
std::vector<std::string> TunnelLab::tunnelLinks()
{
    std::vector<std::string> out;
    for (const auto& link : ipJson({"link", "show"}))
        if (link["ifname"].asString().rfind("crvn", 0) == 0)
            out.push_back(link["ifname"].asString());
    return out;
}

std::vector<std::string> TunnelLab::tunnelRouting()
{
    std::vector<std::string> out;
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    for (const char* family : {"-4", "-6"})
        for (const auto& what : {std::vector<std::string>{family, "rule"}, std::vector<std::string>{family, "route", "show", "table", "all"}})
            for (const auto& entry : ipJson(what)) {
                // The table may be a name or a number: "main" stops strtoul at its first letter
                // and is passed over, as is an entry without a table, while "1668415489" lies in
                // the range and is kept.
                const std::string table = entry["table"].asString();
                char* end = nullptr;
                const unsigned long n = std::strtoul(table.c_str(), &end, 10);
                if (!table.empty() && *end == '\0' && n >= kTableBase && n < kTableBase + kTableCount)
                    out.push_back(Json::writeString(w, entry));
            }
    return out;
}

void TunnelLab::keepLog(const std::string& name, const std::string& text)
{
    std::ofstream(logDir_ / name, std::ios::trunc) << text;
}

// Leaves out the secrets list, so a test that prints the logs does not print it too, and cuts
// longer files to their last 6,000 bytes.
std::string TunnelLab::logs() const
{
    std::string out;
    std::error_code error;
    std::filesystem::directory_iterator entries(logDir_, error);
    if (error)
        return "(the logs are gone: " + logDir_.string() + ": " + error.message() + ")";
    for (const auto& entry : entries) {
        if (entry.path().filename() == "secrets")
            continue;
        out += "\n==== " + entry.path().filename().string() + "\n" + tail(readFile(entry.path()), 6000);
    }
    return out;
}

}  // namespace corvane::e2e
