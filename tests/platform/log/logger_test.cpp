#include "platform/log/logger.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "platform/testing/sandbox.hpp"

namespace platform::log {
namespace {

TEST(LogFormat, RendersArgumentsByThePrivacyRules)
{
    const foundation::Error error{"corvane.client.app.companiond", 2, "load: keychain locked"};
    const std::optional<std::string> none;
    const std::optional<std::string> some = "present";
    const char* nullText = nullptr;
    const std::string secret = "hunter2";
    const std::uint32_t uid = 501;
    const std::size_t bytes = 1336;
    const int* pointer = reinterpret_cast<const int*>(0x1234);
    struct Case {
        std::string rendered;
        const char* expected;
    } cases[] = {
        {render("uid=%u", {uid}), "uid=501"},
        {render("[%d|%i|%ld|%lld|%zu]", {-7, 8, -9L, 10LL, bytes}), "[-7|8|-9|10|1336]"},
        {render("%{private}d %{public}u", {42, uid}), "<private> 501"},
        {render("status=%u", {-1}), "status=4294967295"},
        {render("signed=%d", {std::uint32_t{0xFFFFFFFF}}), "signed=-1"},
        {render("flag=%d", {true}), "flag=1"},
        {render("%02x|%5d|%-3u|", {10, 42, 7u}), "0a|   42|7  |"},
        {render("%p", {pointer}), "0x1234"},
        {render("%{private}p", {pointer}), "<private>"},
        {render("grace %.1fs, %.0fs", {0.5, 30.0}), "grace 0.5s, 30s"},
        {render("100%% done", {}), "100% done"},
        {render("user=%s", {secret}), "user=<private>"},
        {render("profile=%{public}s", {secret}), "profile=hunter2"},
        {render("msg=%@ code=%{public}@", {secret, std::string("USER_CHANGED")}), "msg=<private> code=USER_CHANGED"},
        {render("err=%{public}@", {error}), "err=load: keychain locked"},
        {render("err=%@", {error}), "err=<private>"},
        {render("%{public}@ %{public}s %{public}s", {none, nullText, some}), "(null) (null) present"},
        {render("view=%{public}s", {std::string_view("abc")}), "view=abc"},
        {render("%{public}s", {12}), "<bad-arg>"},
        {render("%d", {"text"}), "<bad-arg>"},
        {render("%f", {3}), "<bad-arg>"},
        {render("%{public}@", {2.5}), "<bad-arg>"},
        {render("a=%d b=%d", {1}), "a=1 b=<bad-arg>"},
        {render("%k %d", {1, 2}), "<bad-arg> 2"},
        {render("tail %", {1}), "tail <bad-arg>"},
        {render("extra %d", {1, 2, 3}), "extra 1"},
        {render("%{public, uint64}d", {5}), "5"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.rendered, c.expected);
}

TEST(Logger, RecordsCarryHandleLevelAndTheClocksTime)
{
    testing::Sandbox sandbox;
    const Logger& tunnel = Logger::get("corvane.connect", "ne.tunnel");
    EXPECT_EQ(&tunnel, &Logger::get("corvane.connect", "ne.tunnel"));
    sandbox.clock().advance(std::chrono::seconds(90));
    tunnel.log("[Creds] loaded %lu fields for %{public}s", 3UL, std::string("p1"));
    tunnel.info("info");
    tunnel.debug("debug");
    Logger::get("corvane.connect", "agent.peer").error("[peer] reject pid=%d", 42);

    const auto records = sandbox.log().records();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].message, "[Creds] loaded 3 fields for p1");
    EXPECT_EQ(records[0].level, Level::Default);
    EXPECT_EQ(records[0].subsystem, "corvane.connect");
    EXPECT_EQ(records[0].category, "ne.tunnel");
    EXPECT_EQ(records[0].time, testing::ManualClock::kStart + std::chrono::seconds(90));
    EXPECT_EQ(records[1].level, Level::Info);
    EXPECT_EQ(records[2].level, Level::Debug);
    EXPECT_EQ(records[3].level, Level::Error);
    EXPECT_EQ(records[3].category, "agent.peer");
    EXPECT_TRUE(sandbox.log().contains("reject pid=42"));
}

// Whatever a record's arguments carry (a server's pushed domain, a proxy's name), the sink gets it
// escaped: a C1 CSI, a bidirectional override, a line feed that would forge a record of its own, a
// byte that is no UTF-8; and no record runs past the limit.
TEST(Logger, EveryRecordReachesTheSinkEscapedAndCut)
{
    testing::Sandbox sandbox;
    const Logger& host = Logger::get("corvane.platform", "ne.host");
    host.log("settings on crvn0: dns={searchDomains=[%{public}s]}", std::string("a\xc2\x9b" "2J.example\xe2\x80\xae" "moc"));
    host.error("%{public}s", std::string("x\n2025-01-01T00:00:00.000Z corvane.platform ne.host default: forged \xff"));
    host.log("%{public}s", std::string(20000, 'a'));
    const auto records = sandbox.log().records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].message, "settings on crvn0: dns={searchDomains=[a\\u009b2J.example\\u202emoc]}");
    EXPECT_EQ(records[1].message, "x\\u000a2025-01-01T00:00:00.000Z corvane.platform ne.host default: forged \\xff");
    EXPECT_EQ(records[2].message, std::string(kRecordLimit, 'a') + "... [20000 bytes]");
}

TEST(Logger, DefaultSinkLeavesDebugOut)
{
    StderrSink sink;
    EXPECT_TRUE(sink.accepts(Level::Default));
    EXPECT_TRUE(sink.accepts(Level::Error));
    EXPECT_FALSE(sink.accepts(Level::Debug));
    EXPECT_TRUE(StderrSink(true).accepts(Level::Debug));
    EXPECT_NE(dynamic_cast<StderrSink*>(log::sink().get()), nullptr);
}

}  // namespace
}  // namespace platform::log
