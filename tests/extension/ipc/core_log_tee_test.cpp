// The core log tee on the sandbox's manual clock, with an agent stand-in handed to it directly: how
// log calls become records, the limits of the buffer, the pace of the sends, owner changes, the
// watchdog and a completion that comes after it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extension/ipc/core_log_tee.hpp"
#include "extension/ipc/xpc_service.hpp"
#include "extension/tun/tunnel_log.hpp"
#include "platform/testing/sandbox.hpp"
#include "tests/support/recording_user_agent.hpp"

namespace {

using corvane::test::RecordingUserAgent;
using Send = RecordingUserAgent::Send;
using namespace std::chrono_literals;

constexpr std::uint32_t kOwner = 501;
constexpr std::uint32_t kOwnerWithoutAgent = 502;
// The sandbox's clock starts at 2025-01-01T00:00:00Z.
const std::string kStart = "1735689600000\t";

class CoreLogTeeTest : public ::testing::Test {
protected:
    CoreLogTeeTest()
    {
        tee = CoreLogTee::create([this](std::uint32_t owner, auto) -> std::shared_ptr<CRVNUserAgentXPC> {
            ++lookups;
            return owner == kOwner ? agent : nullptr;
        });
    }
    ~CoreLogTeeTest() override
    {
        setCoreLogSink(nullptr);
        setTunnelLogSink(nullptr, false);
        sandbox.clock().settle();
    }

    void log(std::string_view text) { tee->logAndBufferLines(logger(), text); }
    static const platform::log::Logger& logger() { return platform::log::Logger::get("corvane.connect", "ne.core"); }

    // Messages of the sandbox's log in `category`.
    std::vector<std::string> logged(const std::string& category)
    {
        std::vector<std::string> out;
        for (const auto& r : sandbox.log().records())
            if (r.category == category)
                out.push_back(r.message);
        return out;
    }
    static std::vector<std::string> numbered(int from, int to)
    {
        std::vector<std::string> lines;
        for (int i = from; i < to; ++i)
            lines.push_back(kStart + "line " + std::to_string(i));
        return lines;
    }

    platform::testing::Sandbox sandbox;
    std::shared_ptr<RecordingUserAgent> agent = std::make_shared<RecordingUserAgent>();
    std::atomic<int> lookups{0};
    std::shared_ptr<CoreLogTee> tee;
};

TEST_F(CoreLogTeeTest, EachLogCallBecomesOneRecordOfItsTrimmedLines)
{
    struct Case {
        const char* text;
        std::vector<std::string> unifiedLines;
        const char* record;  // null: nothing buffered
    };
    const Case cases[] = {
        {"a\r\r\nb\n", {"a", "b"}, "a\nb"},
        {"\n\nx", {"", "", "x"}, "x"},
        {"a\n\nb\r", {"a", "", "b"}, "a\n\nb"},
        {"", {}, nullptr},
        {"\n", {""}, nullptr},
        // Sent as the marker; the unified log shows every record's bytes escaped.
        {"bad \xff\xfe", {"bad \\xff\\xfe"}, "\x01"},
    };
    tee->setCoreLogSessionOwner(kOwner);
    sandbox.clock().settle();
    std::vector<std::string> expectedSend;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        sandbox.log().clear();
        log(c.text);
        EXPECT_EQ(logged("ne.core"), c.unifiedLines);
        if (c.record)
            expectedSend.push_back(std::string(c.record) == "\x01"
                                       ? kStart + "[1 core log line dropped \xe2\x80\x94 not valid UTF-8]"
                                       : kStart + c.record);
    }
    EXPECT_EQ(tee->bufferedRecords(), 4u);
    sandbox.clock().advance(250ms);
    ASSERT_EQ(agent->sends().size(), 1u);
    EXPECT_EQ(agent->sends()[0], expectedSend);
    EXPECT_EQ(tee->bufferedRecords(), 0u);

    // As the sink of logCore and logTunnel: default entries are buffered, debug entries are not.
    tee->installAsLogSinks();
    logCore("from the core\n");
    logTunnel(TunnelLogLevel::Default, "from the provider");
    logTunnel(TunnelLogLevel::Debug, "debug detail");
    sandbox.clock().advance(250ms);
    ASSERT_EQ(agent->sends().size(), 2u);
    const std::string later = "1735689600250\t";
    EXPECT_EQ(agent->sends()[1], (Send{later + "from the core", later + "from the provider"}));
}

TEST_F(CoreLogTeeTest, FourHundredFiftyRecordsGoAsTwoHundredTwoHundredAndFifty)
{
    tee->setCoreLogSessionOwner(kOwner);
    sandbox.clock().settle();
    agent->setAnswer(RecordingUserAgent::Answer::Hold);
    for (int i = 0; i < 450; ++i)
        log("line " + std::to_string(i));
    sandbox.clock().settle();
    // The 200th record sent at once; later bursts wait while that send is in flight.
    ASSERT_EQ(agent->sends().size(), 1u);
    EXPECT_EQ(agent->sends()[0], numbered(0, 200));
    EXPECT_EQ(tee->bufferedRecords(), 250u);

    agent->releaseHeld(true);
    sandbox.clock().advance(249ms);
    EXPECT_EQ(agent->sends().size(), 1u);
    sandbox.clock().advance(1ms);
    ASSERT_EQ(agent->sends().size(), 2u);
    EXPECT_EQ(agent->sends()[1], numbered(200, 400));

    agent->setAnswer(RecordingUserAgent::Answer::Yes);
    agent->releaseHeld(true);
    sandbox.clock().advance(250ms);
    ASSERT_EQ(agent->sends().size(), 3u);
    EXPECT_EQ(agent->sends()[2], numbered(400, 450));
    EXPECT_EQ(tee->bufferedRecords(), 0u);
}

TEST_F(CoreLogTeeTest, AFullBufferDropsItsOldestRecordsAndReportsThem)
{
    // No owner yet: every attempt finds no agent and keeps the records.
    // The byte limit first: records of 1 MiB each, at most 4 MiB in all.
    const std::string mib(1048576, 'x');
    for (int i = 0; i < 5; ++i)
        tee->logAndBufferLines(logger(), mib);
    EXPECT_EQ(tee->bufferedRecords(), 3u);
    EXPECT_EQ(tee->bufferedBytes(), 3 * (kStart.size() + mib.size()));

    // Then the count: the 5001st record pushes out the oldest (the three large ones go first).
    for (int i = 0; i < 5001; ++i)
        log("line " + std::to_string(i));
    sandbox.clock().settle();
    EXPECT_EQ(tee->bufferedRecords(), 5000u);
    EXPECT_EQ(lookups.load() > 0, true);

    tee->setCoreLogSessionOwner(kOwner);
    sandbox.clock().settle();
    ASSERT_GE(agent->sends().size(), 1u);
    auto first = numbered(1, 201);
    first.insert(first.begin(), kStart + "[6 core log line(s) dropped \xe2\x80\x94 buffer full]");
    EXPECT_EQ(agent->sends()[0], first);
    // Reported once: the next send carries records only.
    sandbox.clock().advance(250ms);
    ASSERT_GE(agent->sends().size(), 2u);
    EXPECT_EQ(agent->sends()[1].front(), kStart + "line 201");
}

TEST_F(CoreLogTeeTest, AnOwnerChangeDiscardsThePreviousOwnersRecordsAndReportsThem)
{
    tee->setCoreLogSessionOwner(kOwnerWithoutAgent);
    for (const char* text : {"one", "two", "three"})
        log(text);
    sandbox.clock().advance(250ms);
    EXPECT_EQ(tee->bufferedRecords(), 3u);
    tee->setCoreLogSessionOwner(kOwnerWithoutAgent);
    sandbox.clock().settle();
    EXPECT_EQ(tee->bufferedRecords(), 3u);

    tee->setCoreLogSessionOwner(kOwner);
    EXPECT_EQ(tee->bufferedRecords(), 0u);
    // The owner change queues a flush of its own; let it find the buffer empty before the next line, or
    // that line would leave at once instead of with the timer's send.
    sandbox.clock().settle();
    const auto tunnel = logged("ne.tunnel");
    EXPECT_NE(std::find(tunnel.begin(), tunnel.end(),
                        "[corelog] owner 502 -> 501 \xe2\x80\x94 discarded 3 buffered line(s) from the previous session"),
              tunnel.end());
    EXPECT_EQ(tunnel.back(), "[corelog] session owner = 501");
    log("four");
    sandbox.clock().advance(250ms);
    ASSERT_EQ(agent->sends().size(), 1u);
    // The count line carries the time of the send, the record its own.
    EXPECT_EQ(agent->sends()[0], (Send{"1735689600500\t[3 core log line(s) discarded \xe2\x80\x94 session owner changed]",
                                       "1735689600250\tfour"}));
}

TEST_F(CoreLogTeeTest, AStalledSendIsReleasedAfterThirtySecondsAndItsLateCompletionSettlesOnlyItself)
{
    tee->setCoreLogSessionOwner(kOwner);
    sandbox.clock().settle();
    agent->setAnswer(RecordingUserAgent::Answer::Hold);
    log("one");
    sandbox.clock().advance(250ms);
    ASSERT_EQ(agent->sends().size(), 1u);
    log("two");
    sandbox.clock().advance(250ms);
    EXPECT_EQ(agent->sends().size(), 1u);

    sandbox.clock().advance(30s - 250ms - 1ms);
    EXPECT_TRUE(logged("ne.tunnel").back().find("never completed") == std::string::npos);
    sandbox.clock().advance(1ms);
    EXPECT_EQ(logged("ne.tunnel").back(), "[corelog] tee send never completed \xe2\x80\x94 unblocking");
    ASSERT_EQ(agent->sends().size(), 2u);
    EXPECT_EQ(agent->sends()[1], Send{"1735689600250\ttwo"});

    // The stalled send fails late: its record comes back, but the newer send stays the one in flight.
    agent->releaseHeld(false);
    EXPECT_EQ(tee->bufferedRecords(), 1u);
    tee->requestCoreLogFlush();
    sandbox.clock().advance(30s - 1ms);
    EXPECT_EQ(agent->sends().size(), 2u);

    agent->setAnswer(RecordingUserAgent::Answer::Yes);
    agent->releaseHeld(true);
    sandbox.clock().advance(250ms);
    ASSERT_EQ(agent->sends().size(), 3u);
    EXPECT_EQ(agent->sends()[2], Send{kStart + "one"});
}

}  // namespace
