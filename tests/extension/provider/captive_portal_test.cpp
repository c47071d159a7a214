// Captive-portal detection on the sandbox's manual clock and path monitor, probing a python3 http.server
// on 127.0.0.1 that answers from a script: when a check is made, what an answer means, when a banner
// is shown, and how a probe that gets no answer ends.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "extension/provider/captive_portal_detector.hpp"
#include "platform/testing/sandbox.hpp"
#include "tests/support/peer_process.hpp"

namespace {

using namespace std::chrono_literals;
using platform::net::PathStatus;

// Tests get a detector from serve() or makeDetector(), trigger checks directly or through path
// changes, then compare three records: the sandbox log, the requests seen in the server's output,
// and the banners collected by the callback. Two kinds of time are involved: delays and the
// probe's time limit run on the manual clock, while the sockets need real time, so a test moves
// the clock itself and then waits for the probe to end. Log and request counts run from the start
// of a test and are not reset, so expected numbers are totals so far.
const std::string kPortal = "https://portal.example/login?next=%2F";

class CaptivePortalTest : public ::testing::Test {
protected:
    ~CaptivePortalTest() override
    {
        // The detector is null if a test failed before making one. Settling last lets work still
        // queued run while the mutex and the banner list, which the callback reaches through this,
        // still exist.
        if (detector)
            detector->stop();
        detector.reset();
        sandbox.clock().settle();
    }

    // Starts the scripted endpoint and a detector that probes it.
    void serve(std::vector<std::string> answers)
    {
        std::vector<std::string> argv{"python3", CRVN_SOURCE_DIR "/tests/extension/provider/portal_server.py"};
        argv.insert(argv.end(), answers.begin(), answers.end());
        server = std::make_unique<corvane::test::PeerProcess>(argv, "listening");
        // The ready line carries the port after the word: "listening 54321" gives "54321".
        const auto port = server->ready_line().substr(std::string("listening ").size());
        makeDetector("http://127.0.0.1:" + port + "/generate_204");
    }
    void makeDetector(const std::string& url)
    {
        detector = CaptivePortalDetector::create(platform::foundation::URL::parse(url).value(),
                                                 [this](const std::string& portal, const platform::log::Logger& log) {
                                                     std::lock_guard<std::mutex> g(mutex);
                                                     banners.push_back(portal + " @" + log.category());
                                                 });
    }

    int logCount(const std::string& text)
    {
        // Matches substrings, so a short text gathers several kinds of line: "[Captive] check"
        // counts checks with inFlight=YES and inFlight=NO alike.
        const auto messages = sandbox.log().messages();
        return static_cast<int>(std::count_if(messages.begin(), messages.end(),
                                              [&](const std::string& m) { return m.find(text) != std::string::npos; }));
    }
    // Waits (in real time: the probe talks to a real socket) until `n` probes have ended and the main
    // queue has taken their results.
    void waitForProbes(int n)
    {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // A probe ends with either a status or an error line, so the sum is the number ended since
        // the test began; n is that total, not a number of further probes.
        while (logCount("captive probe: status=") + logCount("captive probe: error=") < n) {
            // A fatal assertion leaves only this helper; the calling test goes on.
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "probe " << n << " did not end";
            std::this_thread::sleep_for(1ms);
        }
        sandbox.clock().settle();
    }
    // One check, waited for.
    void check(int n)
    {
        // The caller passes the running total including this check: 1 for the first, 2 for the
        // second.
        detector->checkNow();
        waitForProbes(n);
    }
    int requests()
    {
        server->poll_output(0);
        const auto& out = server->output();
        int n = 0;
        for (auto at = out.find("GET /generate_204"); at != std::string::npos; at = out.find("GET /generate_204", at + 1))
            ++n;
        return n;
    }
    std::vector<std::string> shown()
    {
        std::lock_guard<std::mutex> g(mutex);
        return banners;
    }
    void setPath(PathStatus status)
    {
        sandbox.path().setStatus(status);
        sandbox.clock().settle();
    }
    void advance(std::chrono::milliseconds d)
    {
        // Settling first lets queued work set its timers before time moves, so their delays count
        // from the present; settling afterwards runs what the step made due.
        sandbox.clock().settle();
        sandbox.clock().advance(d);
        sandbox.clock().settle();
    }

    // Declared first and therefore destroyed last, after the detector and server.
    platform::testing::Sandbox sandbox;
    std::unique_ptr<corvane::test::PeerProcess> server;
    std::shared_ptr<CaptivePortalDetector> detector;
    std::mutex mutex;
    std::vector<std::string> banners;
};

TEST_F(CaptivePortalTest, TheFirstReportPrimesAndABurstOfChangesGivesOneProbeAfterTheLast)
{
    serve({"204"});
    sandbox.path().setStatus(PathStatus::unsatisfied);
    detector->start();
    sandbox.clock().settle();
    EXPECT_EQ(logCount("[Captive] path monitor primed (status=2) — ignoring initial path"), 1);
    // One second is well past the 200 ms delay of a scheduled check, so silence here means that
    // none was scheduled.
    advance(1s);
    EXPECT_EQ(logCount("[Captive] check"), 0);

    // A path that is not satisfied schedules nothing.
    setPath(PathStatus::satisfiable);
    EXPECT_EQ(logCount("[Captive] default path changed (status=3)"), 1);
    advance(1s);
    EXPECT_EQ(logCount("[Captive] check"), 0);

    // The reports come at 0, 50 and 100 ms. Each restarts the 200 ms delay, though the status
    // stays the same, so the check is due at 300 ms: nothing at 100 + 199 = 299, one check a
    // millisecond later. Had the first report's delay stood, a check would have shown by 299.
    for (int i = 0; i < 3; ++i) {
        if (i > 0)
            advance(50ms);
        setPath(PathStatus::satisfied);
    }
    advance(199ms);
    EXPECT_EQ(logCount("[Captive] check"), 0);
    advance(1ms);
    EXPECT_EQ(logCount("[Captive] check (inFlight=NO)"), 1);
    waitForProbes(1);
    advance(1s);
    EXPECT_EQ(logCount("[Captive] check"), 1);
    EXPECT_EQ(requests(), 1);
    EXPECT_EQ(logCount("captive probe: status=204 → open network (no portal)"), 1);
    EXPECT_TRUE(shown().empty());
}

TEST_F(CaptivePortalTest, APortalIsShownOnceUntilTheNetworkIsSeenOpen)
{
    // One answer per check, in order. The number of banners after each is 1, 1, 1, 2, 3.
    serve({"302 " + kPortal, "302 " + kPortal, "204", "302 " + kPortal, "302 http://other.example/"});
    check(1);
    EXPECT_EQ(shown(), std::vector<std::string>{kPortal + " @captive"});
    EXPECT_EQ(logCount("captive probe: status=302 captive=YES"), 1);
    check(2);
    EXPECT_EQ(shown().size(), 1u);
    EXPECT_EQ(logCount("[Captive] portal still active — suppressing duplicate notification"), 1);
    check(3);
    EXPECT_EQ(logCount("[Captive] portal cleared — re-arming notification"), 1);
    check(4);
    // No open network was seen since the fourth answer, yet this one is shown: only a repeat of
    // the same address is suppressed.
    check(5);
    EXPECT_EQ(shown(), (std::vector<std::string>{kPortal + " @captive", kPortal + " @captive",
                                                 "http://other.example/ @captive"}));
    EXPECT_EQ(requests(), 5);
}

TEST_F(CaptivePortalTest, AnswersWithoutAWebPageAreNoPortal)
{
    struct Case {
        const char* answer;
        const char* log;  // null: no rejection logged
    };
    const Case cases[] = {
        {"302 ftp://portal.example/", "captive probe: rejecting non-http(s) Location (scheme=ftp)"},
        {"302 /login", "captive probe: rejecting non-http(s) Location (scheme=(none))"},
        {"302", nullptr},
        {"511", nullptr},
        {"200", nullptr},
    };
    std::vector<std::string> answers;
    for (const auto& c : cases)
        answers.push_back(c.answer);
    // Comes after the answers of the table, so it is served to the sixth check, once the loop is
    // done.
    answers.push_back("302 HTTPS://Portal.example/x");
    serve(answers);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        check(++n);
        // Each case adds one such line, so the total equals the number of checks made so far.
        EXPECT_EQ(logCount("captive=NO(no usable Location)"), n);
        if (c.log) {
            EXPECT_EQ(logCount(c.log), 1);
        }
    }
    // Only the two answers with an unusable address are logged as rejected; the other three cases
    // add no such line.
    EXPECT_EQ(logCount("captive probe: rejecting"), 2);
    EXPECT_TRUE(shown().empty());
    // The scheme is compared without case; the page is reported as written.
    check(++n);
    EXPECT_EQ(shown(), std::vector<std::string>{"HTTPS://Portal.example/x @captive"});
    EXPECT_EQ(requests(), n);
}

TEST_F(CaptivePortalTest, AProbeWithoutAnAnswerEndsAtTenSecondsAndDropsChecksMeanwhile)
{
    // A listener that never answers: connections complete, nothing comes back.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero, so the system picks a free one, which getsockname reads back for the
    // URL.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The kernel completes connections into the backlog without accept being called, so the probe
    // connects and then waits.
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    makeDetector("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/generate_204");

    detector->checkNow();
    sandbox.clock().settle();
    // The first probe is still open, so this check is logged but sends no second GET.
    detector->checkNow();
    sandbox.clock().settle();
    EXPECT_EQ(logCount("[Captive] check (inFlight=YES)"), 1);
    EXPECT_EQ(logCount("captive probe → GET"), 1);
    advance(9999ms);
    EXPECT_EQ(logCount("captive probe: error="), 0);
    advance(1ms);
    waitForProbes(1);
    EXPECT_EQ(logCount("(treated as no portal)"), 1);
    EXPECT_TRUE(shown().empty());
    // The probe is over: the next check probes again.
    detector->checkNow();
    sandbox.clock().settle();
    // The two are the first check and this one; the dropped check in between was logged with YES.
    EXPECT_EQ(logCount("[Captive] check (inFlight=NO)"), 2);
    ::close(listener);
    // Ends the second probe within the test, by its time limit if closing the listener has not
    // ended it already.
    advance(10s);
    waitForProbes(2);
}

TEST_F(CaptivePortalTest, StopDropsAScheduledCheckAndStartPrimesAgain)
{
    serve({"204"});
    detector->start();
    detector->start();  // a second start does nothing
    setPath(PathStatus::satisfied);
    // Whichever report primes the monitor, this one comes after it and leaves a check scheduled
    // for the stop to drop.
    setPath(PathStatus::satisfied);
    EXPECT_EQ(logCount("[Captive] path monitor primed"), 1);
    detector->stop();
    detector->stop();
    EXPECT_EQ(logCount("[Captive] default-path monitor stopped"), 1);
    EXPECT_EQ(sandbox.path().watchers(), 0u);
    advance(1s);
    EXPECT_EQ(logCount("[Captive] check"), 0);

    detector->start();
    sandbox.clock().settle();
    EXPECT_EQ(logCount("[Captive] path monitor primed"), 2);
    // The restarted monitor has used up its first report on priming, so this change is the one
    // that schedules the check.
    setPath(PathStatus::satisfied);
    advance(200ms);
    EXPECT_EQ(logCount("[Captive] check"), 1);
    waitForProbes(1);
    EXPECT_EQ(requests(), 1);
}

}  // namespace

namespace {

TEST(CaptivePortalProbeURL, TheBuildsEndpointIsAPlainHttpNoContentCheck)
{
    const auto url = CaptivePortalDetector::defaultProbeURL();
    // Plain http matters: a portal can answer such a request with its own redirect, which it
    // cannot do over https without a certificate error.
    EXPECT_EQ(url.scheme(), "http");
    ASSERT_TRUE(url.host());
    EXPECT_FALSE(url.host()->empty());
    EXPECT_EQ(url.path(), "/generate_204");
}

}  // namespace
