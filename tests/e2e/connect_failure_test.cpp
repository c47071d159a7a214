// Starts that cannot reach their server, against the real tunnelext: `crvn-hostctl start` prints each
// failed attempt as it comes (where it went: the server's address or name, port and protocol; and what
// happened), ends its wait still trying (status 3) with the last of them, and status keeps it. A start
// by profile id whose user's agent never links says that it waits for it, naming the user.

#include <fstream>
#include <sstream>

#include "tests/e2e/e2e_fixture.hpp"

namespace corvane::e2e {
namespace {

enum class Failure {
    // The server is gone: its UDP port answers nothing a client takes for an answer.
    udpNoAnswer,
    // The same, with the wait over before the first attempt is given up: nothing failed yet.
    udpNoAnswerYet,
    tcpRefused,
    // The profile names a host that the name server says does not exist.
    nameNotFound,
    // A start by profile id, and no agent of the console user links.
    agentMissing,
};

struct FailureCase {
    const char* name;
    Failure failure;
};

void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

// The file `path` while the test runs, put back as it was when it ends.
class ReplacedFile {
public:
    ReplacedFile(std::filesystem::path path, const std::string& text) : path_(std::move(path))
    {
        std::ifstream in(path_);
        std::ostringstream was;
        was << in.rdbuf();
        before_ = was.str();
        std::ofstream(path_, std::ios::trunc) << text;
    }
    ~ReplacedFile() { std::ofstream(path_, std::ios::trunc) << before_; }
    ReplacedFile(const ReplacedFile&) = delete;
    ReplacedFile& operator=(const ReplacedFile&) = delete;

private:
    std::filesystem::path path_;
    std::string before_;
};

class ConnectFailure : public E2E, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ConnectFailure, StartSaysWhereAndWhyAndStatusKeepsIt)
{
    const FailureCase& c = GetParam();
    password = lab->newPassword();
    lab->startPeer(withUser(c.failure == Failure::tcpRefused ? std::vector<std::string>{"--proto", "tcp"}
                                                             : std::vector<std::string>{}));
    const std::string port = std::to_string(lab->peerPort());
    const auto profilePath = lab->dir() / "client.crvn";
    std::string profile;
    {
        std::ifstream in(profilePath);
        std::ostringstream text;
        text << in.rdbuf();
        profile = text.str();
    }
    // An attempt the server never answers is given up after 2 s rather than the default 10 (after 60 s
    // where the wait ends first).
    profile += c.failure == Failure::udpNoAnswerYet ? "server-poll-timeout 60\n" : "server-poll-timeout 2\n";
    std::optional<ChildProcess> nameServer;
    std::optional<ReplacedFile> resolver;
    std::string reason;  // how each failed attempt's reason begins (the reason status keeps)
    switch (c.failure) {
    case Failure::udpNoAnswer:
        lab->killPeer();
        // The seconds are measured: on a loaded machine the timer may fire late.
        reason = std::string(kServer4) + " port " + port + " over UDP: no answer after ";
        break;
    case Failure::udpNoAnswerYet:
        lab->killPeer();
        reason = std::string(kServer4) + " port " + port + " over UDP";
        break;
    case Failure::tcpRefused:
        lab->killPeer();
        reason = std::string(kServer4) + " port " + port + " over TCP: connection refused";
        break;
    case Failure::nameNotFound: {
        const std::string remote = std::string("remote ") + kServer4 + " ";
        profile.replace(profile.find(remote), remote.size(), "remote nowhere.invalid ");
        // The name server beside the server knows no name at all.
        nameServer.emplace(std::vector<std::string>{"ip", "netns", "exec", lab->serverNamespace().filename().string(),
                                                    "dnsmasq", "--no-daemon", "--listen-address", kServer4,
                                                    "--bind-interfaces", "--no-resolv", "--no-hosts", "--address=/#/",
                                                    "--conf-file=/dev/null", "--pid-file=", "--log-facility=-"},
                           lab->dir() / "dnsmasq.log");
        ASSERT_TRUE(nameServer->waitFor("started, version", 60s)) << nameServer->log();
        resolver.emplace("/etc/resolv.conf", std::string("nameserver ") + kServer4 + "\n");
        reason = "nowhere.invalid port " + port + " over UDP: name not found";
        break;
    }
    case Failure::agentMissing:
        ASSERT_EQ(lab->hostctl({"console-user", "4242", "alice"}).status, 0);
        break;
    }
    std::ofstream(profilePath, std::ios::trunc) << profile;
    lab->startTunnelext();

    const std::chrono::seconds wait(c.failure == Failure::agentMissing ? 3 : 8);
    const auto started =
        c.failure == Failure::agentMissing
            ? lab->hostctl({"start", "--configuration", R"({"crvnProfileId": "work"})", "--wait", std::to_string(wait.count())},
                           wait + 30s)
            : lab->start({{"crvn_username", "e2e"}, {"crvn_password", password}}, {}, wait);
    EXPECT_EQ(started.status, 3) << started.out;
    const auto status = lab->status();
    EXPECT_EQ(status["phase"], "starting") << status;
    EXPECT_EQ(status["parked"], false) << status;
    const std::string still = "still trying after " + std::to_string(wait.count()) + " s: ";
    if (c.failure == Failure::agentMissing) {
        const std::string waitingFor = "the user's agent (companiond) of alice (uid 4242) to link";
        EXPECT_NE(started.out.find("event: WAIT_AGENT: waiting up to 30 s for " + waitingFor + "\n"), std::string::npos)
            << started.out;
        EXPECT_NE(started.out.find(still + "waiting for " + waitingFor + " (the tunnel keeps trying"), std::string::npos)
            << started.out;
        EXPECT_EQ(status["waitingFor"], waitingFor) << status;
        EXPECT_EQ(status["lastEvent"].asString().rfind("WAIT_AGENT: ", 0), 0u) << status;
    } else if (c.failure == Failure::udpNoAnswerYet) {
        // What it waits for: the server's answer, where it was sought.
        EXPECT_NE(started.out.find("event: WAIT: " + reason + "\n"), std::string::npos) << started.out;
        EXPECT_NE(started.out.find(still + "the start has not completed; waiting for an answer from " + reason +
                                   ": none came yet (the tunnel keeps trying"),
                  std::string::npos)
            << started.out;
        EXPECT_EQ(status["lastEvent"], "WAIT: " + reason) << status;
        EXPECT_FALSE(status.isMember("lastError")) << status;
    } else {
        const std::string failed = "CONNECT_FAILED: " + reason;
        EXPECT_NE(started.out.find("event: " + failed), std::string::npos) << started.out;
        EXPECT_NE(started.out.find(still + "the start has not completed; the last error: " + failed), std::string::npos)
            << started.out;
        EXPECT_EQ(status["lastError"].asString().rfind(failed, 0), 0u) << status;
        EXPECT_FALSE(status.isMember("waitingFor")) << status;
    }
    stopAndExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(E2E, ConnectFailure,
                         ::testing::Values(FailureCase{"udp_no_answer", Failure::udpNoAnswer},
                                           FailureCase{"udp_no_answer_yet", Failure::udpNoAnswerYet},
                                           FailureCase{"tcp_refused", Failure::tcpRefused},
                                           FailureCase{"name_not_found", Failure::nameNotFound},
                                           FailureCase{"agent_missing", Failure::agentMissing}),
                         [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::e2e
