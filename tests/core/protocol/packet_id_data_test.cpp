// Packet ids of the data channel: the sender's counter with its sticky wrap and renegotiation warning,
// and the replay window's answers, checked against sequences worked out by hand and against a plain
// model of the same rules on random traffic.

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <random>
#include <set>
#include <vector>

#include "core/corvane/protocol/packet_id_data.hpp"

namespace corvane {
namespace {

TEST(PacketIDDataSend, CountsWarnsAndWrapsForGood)
{
    struct Case {
        bool long_form;
        std::uint64_t start;
        std::uint64_t first;   // next() after start; 0: it raises
        bool warning;          // wrap_warning() afterwards
    };
    const Case cases[] = {
        {false, 0, 1, false},
        {false, 0xFEFFFFFE, 0xFEFFFFFF, false},
        {false, 0xFEFFFFFF, 0xFF000000, true},  // advice starts at 0xFF000000
        {false, 0xFFFFFFFD, 0xFFFFFFFE, true},  // the last 32-bit id
        {false, 0xFFFFFFFE, 0, true},
        {true, 0x0001000000000000, 0x0001000000000001, false},
        {true, 0x0001FFFFFFFFFFFD, 0x0001FFFFFFFFFFFE, false},  // the last id of an epoch
        {true, 0x0001FFFFFFFFFFFE, 0, false},
        {true, 0xFF00000000000000, 0xFF00000000000001, false},  // a long-form sender never warns
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        PacketIDDataSend send(c.long_form, c.start);
        if (c.first) {
            EXPECT_EQ(send.next(), c.first);
        } else {
            EXPECT_THROW(send.next(), PacketIDDataSend::packet_id_wrap);
            // Sticky: ids never restart, however often the sender is asked again.
            const std::uint64_t counter = send.counter();
            EXPECT_THROW(send.next(), PacketIDDataSend::packet_id_wrap);
            EXPECT_THROW(send.next(), PacketIDDataSend::packet_id_wrap);
            EXPECT_EQ(send.counter(), counter);
        }
        EXPECT_EQ(send.wrap_warning(), c.warning);
    }
    EXPECT_STREQ(PacketIDDataSend::packet_id_wrap().what(), "packet_id_wrap");
}

TEST(PacketIDDataSend, WritesBigEndianInItsSize)
{
    unsigned char out[8] = {};
    PacketIDDataSend(false).write(0x0102030405060708, out);
    EXPECT_EQ(std::vector<unsigned char>(out, out + 4), (std::vector<unsigned char>{5, 6, 7, 8}));
    PacketIDDataSend(true).write(0x0102030405060708, out);
    EXPECT_EQ(std::vector<unsigned char>(out, out + 8), (std::vector<unsigned char>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(PacketIDDataReceive, ReadsIdsOfItsForm)
{
    const unsigned char bytes[8] = {0, 0, 0, 9, 0, 0, 0, 10};
    PacketIDDataReceive window;
    ConstBuffer buf(bytes, sizeof bytes, true);
    EXPECT_EQ(window.read_next(buf), 9u);
    EXPECT_EQ(buf.size(), 4u);
    ConstBuffer three(bytes, 3, true);
    EXPECT_THROW(window.read_next(three), BufferException);
    EXPECT_EQ(three.size(), 3u);

    window.init("DATA", 1, true);
    ConstBuffer whole(bytes, sizeof bytes, true);
    EXPECT_EQ(window.read_next(whole), 0x000000090000000Au);
    ConstBuffer seven(bytes, 7, true);
    EXPECT_THROW(window.read_next(seven), BufferException);
}

struct Step {
    std::uint64_t id;
    std::time_t now;
    Error::Type expected;
};

void run_steps(const std::vector<Step>& steps)
{
    PacketIDDataReceive window;
    window.init("DATA", 0);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i) + ", id " + std::to_string(steps[i].id));
        EXPECT_EQ(window.test_add(steps[i].id, steps[i].now), steps[i].expected);
    }
}

TEST(PacketIDDataReceive, Sequences)
{
    constexpr std::time_t T = 1700000000;
    const Error::Type OK = Error::SUCCESS;
    // In order, replay, a jump that restarts the window, then the window's far edge.
    run_steps({{1, T, OK}, {2, T, OK}, {3, T, OK}, {2, T, Error::PKTID_REPLAY}, {3000, T, OK},
               {952, T, Error::PKTID_BACKTRACK}, {953, T, OK}, {953, T, Error::PKTID_REPLAY}});
    // Late ids are accepted until a pause of 30 s raises the floor to the highest id.
    run_steps({{10, T, OK}, {7, T, OK}, {8, T + 29, OK}, {9, T + 59, Error::PKTID_EXPIRE}, {11, T + 59, OK},
               {5, T + 59, Error::PKTID_EXPIRE}});
    // Id 0 is never valid; a fresh window takes any first id and the ids below it within its extent.
    run_steps({{0, T, Error::PKTID_INVALID}, {5, T, OK}, {3, T, OK}, {3, T, Error::PKTID_REPLAY},
               {0, T, Error::PKTID_INVALID}, {6, T, OK}});
    // A jump inside the window clears the skipped ids even where their bits wrap around the bitmap.
    std::vector<Step> full;
    for (std::uint64_t id = 1; id <= 2048; ++id)
        full.push_back({id, T, OK});
    full.insert(full.end(), {{2148, T, OK}, {2100, T, OK}, {2100, T, Error::PKTID_REPLAY},
                             {2048, T, Error::PKTID_REPLAY}, {2049, T, OK}, {100, T, Error::PKTID_BACKTRACK},
                             {101, T, Error::PKTID_REPLAY}});
    run_steps(full);
}

// The same rules without a bitmap: the set of ids received inside the window.
class WindowModel {
public:
    Error::Type test_add(std::uint64_t id, std::time_t now)
    {
        if (now >= expire_)
            floor_ = highest_;
        expire_ = now + 30;
        if (id == 0)
            return Error::PKTID_INVALID;
        if (id > highest_) {
            extent_ = std::min<std::uint64_t>(extent_ + (id - highest_), 2048);
            highest_ = id;
            received_.insert(id);
            return Error::SUCCESS;
        }
        if (highest_ - id >= extent_)
            return Error::PKTID_BACKTRACK;
        if (id <= floor_)
            return Error::PKTID_EXPIRE;
        if (!received_.insert(id).second)
            return Error::PKTID_REPLAY;
        return Error::SUCCESS;
    }
    std::uint64_t highest() const { return highest_; }

private:
    std::uint64_t highest_ = 0, extent_ = 0, floor_ = 0;
    std::time_t expire_ = 0;
    std::set<std::uint64_t> received_;
};

TEST(PacketIDDataReceive, AgreesWithAModelOnRandomTraffic)
{
    std::mt19937_64 rng(20240611);
    PacketIDDataReceive window;
    window.init("DATA", 0);
    WindowModel model;
    std::time_t now = 1700000000;
    for (int i = 0; i < 200000; ++i) {
        // Mostly reordering near the top, some jumps of every size, some pauses.
        const std::uint64_t top = model.highest();
        std::uint64_t id;
        switch (rng() % 8) {
        case 0:
            id = top + 1 + rng() % 3000;
            break;
        case 1:
            id = top > 2100 ? top - 2100 + rng() % 100 : rng() % 100;
            break;
        default:
            id = top + 3 > 64 ? top + 3 - rng() % 64 : rng() % 64;
            break;
        }
        if (rng() % 5000 == 0)
            now += 30 + static_cast<std::time_t>(rng() % 5);
        const Error::Type expected = model.test_add(id, now);
        ASSERT_EQ(window.test_add(id, now), expected) << "packet " << i << ", id " << id;
    }
}

}  // namespace
}  // namespace corvane
