#include "core/corvane/foundation/log.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace corvane;

// Named, not anonymous, tests and all: the tests' unity build would otherwise warn that each test derives
// from a type of internal linkage.
namespace log_test {

struct Collector : ClientAPI::LogReceiver {
    void on_log(const ClientAPI::LogLine& line) override { lines.push_back(line.text); }
    std::vector<std::string> lines;
};

// Streams as "X" and counts how often it was formatted.
struct Counted {
    int* calls;
};
std::ostream& operator<<(std::ostream& os, const Counted& c)
{
    ++*c.calls;
    return os << 'X';
}

struct OwnerA : logging::LoggingMixin<1, 2, OwnerA> {};
struct OwnerB : logging::LoggingMixin<2, 4, OwnerB> {};

class LogTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        Log::global_log = nullptr;
        OwnerA::log_.set_level(OwnerA::default_log_level);
        OwnerA::log_.set_prefix({});
    }
    Collector collector;
};

TEST_F(LogTest, NoReceiverFormatsNothing)
{
    int formats = 0;
    int evaluations = 0;
    auto expensive = [&] { ++evaluations; return Counted{&formats}; };
    CRVN_LOG("value " << expensive());
    CRVN_LOG_AT(OwnerA::log_, 1, "value " << expensive());
    OwnerA::log_.log("direct");
    Log::write_line("direct");
    EXPECT_EQ(formats, 0);
    EXPECT_EQ(evaluations, 0);

    // The same statements format exactly once each when a receiver is installed.
    Log::global_log = &collector;
    CRVN_LOG("value " << expensive());
    CRVN_LOG_AT(OwnerA::log_, 1, "value " << expensive());
    EXPECT_EQ(formats, 2);
    EXPECT_EQ(collector.lines, (std::vector<std::string>{"value X\n", "value X\n"}));
}

TEST_F(LogTest, LoggerLevelGatesAndPrefixes)
{
    Log::global_log = &collector;
    int formats = 0;
    OwnerA::log_.set_prefix("PFX ");

    // A message more verbose than the level is neither built nor written.
    CRVN_LOG_AT(OwnerA::log_, 2, Counted{&formats});
    EXPECT_EQ(formats, 0);
    CRVN_LOG_AT(OwnerA::log_, 1, "on");

    // Level 0 silences even a direct write.
    OwnerA::log_.set_level(0);
    OwnerA::log_.log("off");
    CRVN_LOG_AT(OwnerA::log_, 0, Counted{&formats});
    EXPECT_EQ(formats, 0);

    EXPECT_EQ(collector.lines, (std::vector<std::string>{"PFX on\n"}));
}

TEST_F(LogTest, EachOwnerHasItsOwnLogger)
{
    EXPECT_EQ(OwnerA::log_.level(), 1);
    EXPECT_EQ(OwnerB::log_.level(), 2);
    EXPECT_EQ(OwnerB::max_log_level, 4);
    EXPECT_TRUE(OwnerB::log_.prefix().empty());
    OwnerA::log_.set_level(7);  // stored as given, beyond the declared maximum
    EXPECT_EQ(OwnerA::log_.level(), 7);
    EXPECT_EQ(OwnerB::log_.level(), 2);
}

TEST_F(LogTest, ReceiverIsPerThread)
{
    Log::global_log = &collector;
    std::thread([] {
        EXPECT_EQ(Log::global_log, nullptr);
        CRVN_LOG("from another thread");
    }).join();
    CRVN_LOG("from this thread");
    EXPECT_EQ(collector.lines, (std::vector<std::string>{"from this thread\n"}));
}

TEST_F(LogTest, AThrowingReceiverIsDropped)
{
    struct Throwing : ClientAPI::LogReceiver {
        void on_log(const ClientAPI::LogLine& line) override
        {
            ++calls;
            throw std::runtime_error("receiver failed on " + line.text);
        }
        int calls = 0;
    } throwing;
    Log::global_log = &throwing;
    // A log line must never end the work that wrote it: each call returns normally.
    EXPECT_NO_THROW(CRVN_LOG("plain"));
    EXPECT_NO_THROW(CRVN_LOG_AT(OwnerA::log_, 1, "leveled"));
    EXPECT_NO_THROW(OwnerA::log_.log("direct"));
    EXPECT_EQ(throwing.calls, 3);
}

}  // namespace log_test
