#pragma once
// Replay ids of protected control packets (tls-auth, tls-crypt): a 32-bit id and the time, in seconds
// since 1970, at which the sender began its current run of ids. The sender counts ids up from its
// start value and begins a new run (new time, id 1) when they wrap; the receiver keeps a window of the
// last 2048 ids of the current run and refuses ids it has seen, ids too far behind, ids that expired
// and runs older than the current one. Both belong to the protocol context and survive renegotiation.

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "core/corvane/foundation/buffer.hpp"
#include "core/corvane/foundation/error_type.hpp"
#include "core/corvane/foundation/exception.hpp"
#include "core/corvane/foundation/session_stats.hpp"
#include "core/corvane/protocol/proto_packet.hpp"

namespace corvane {

class PacketIDControl {
public:
    static constexpr std::size_t SIZE = 8;  // id and time on the wire

    std::uint32_t id = 0;    // 0 is invalid
    std::uint64_t time = 0;  // seconds since 1970; the low 32 bits travel

    bool is_valid() const noexcept { return id != 0; }

    // Reads id and time (big-endian, 4 bytes each). BufferException buffer_underflow when fewer than 8
    // bytes are left; nothing moves then.
    void read(ConstBuffer& buf)
    {
        ConstBuffer field = buf.read_window(SIZE);
        id = field.read_u32();
        time = field.read_u32();
    }
    // Puts id and time in front of the window, id first.
    void prepend(Buffer& buf) const
    {
        unsigned char* p = buf.prepend_alloc(SIZE);
        write_u32(p, id);
        write_u32(p + 4, static_cast<std::uint32_t>(time));
    }
};

class PacketIDControlSend {
public:
    // Sets the last id sent (the next packet carries the one after it) and forgets the run's time.
    void init(std::uint32_t last_id) noexcept
    {
        id_ = last_id;
        time_ = 0;
    }

    // The replay id of the next packet at `now` (seconds since 1970). The first call of a run stamps
    // it with `now`; after id 0xFFFFFFFF a new run starts at id 1 with the current time.
    PacketIDControl next(std::uint64_t now) noexcept
    {
        if (time_ == 0)
            time_ = now;
        if (id_ == 0xFFFFFFFFu) {
            time_ = now;
            id_ = 1;
        } else {
            ++id_;
        }
        return PacketIDControl{id_, time_};
    }

private:
    std::uint32_t id_ = 0;
    std::uint64_t time_ = 0;
};

// ORDER: the history holds 2^ORDER bytes (8 bits each) of ids; EXPIRE: seconds after which ids at or
// below the highest accepted one are refused.
template <unsigned int ORDER, unsigned int EXPIRE>
class PacketIDControlReceiveType {
public:
    // Used before init(); the protocol context initialises it at reset, so only misuse raises it.
    CRVN_SIMPLE_EXCEPTION(packet_id_not_initialized);

    static constexpr std::uint32_t BITS = 8u << ORDER;  // ids of history (2048 for ORDER 8)

    // Empties the history; `name` and `unit` identify the window in reports, `stats` counts its refusals.
    void init(std::string name, int unit, SessionStats::Ptr stats)
    {
        initialized_ = true;
        base_ = 0;
        extent_ = 0;
        expire_ = 0;
        id_high_ = 0;
        time_high_ = 0;
        id_floor_ = 0;
        max_backtrack_ = 0;
        unit_ = unit;
        name_ = std::move(name);
        stats_ = std::move(stats);
        history_.fill(0);
    }

    // Reads the next replay id from `buf` (buffer_underflow when fewer than 8 bytes are left).
    PacketIDControl read_next(ConstBuffer& buf) const
    {
        if (!initialized_)
            throw packet_id_not_initialized();
        PacketIDControl pin;
        pin.read(buf);
        return pin;
    }

    // Tests `pin` at `now` (seconds since 1970): SUCCESS, or the PKTID_ type that refuses it. With
    // `commit` an acceptable id is recorded; without, the window is only tested, apart from the expiry
    // step that runs on every call.
    Error::Type test_add(const PacketIDControl& pin, std::uint64_t now, bool commit)
    {
        if (!initialized_)
            throw packet_id_not_initialized();

        if (now >= expire_)
            id_floor_ = id_high_;
        expire_ = now + EXPIRE;

        if (!pin.is_valid())
            return Error::PKTID_INVALID;

        if (pin.time != time_high_) {
            if (static_cast<std::int64_t>(pin.time) < static_cast<std::int64_t>(time_high_))
                return Error::PKTID_TIME_BACKTRACK;
            if (!commit)
                return Error::SUCCESS;
            // A newer run: its ids start afresh.
            base_ = 0;
            extent_ = 0;
            id_high_ = 0;
            time_high_ = pin.time;
            id_floor_ = 0;
        }

        // Ids are compared in 64 bits, so that id_high + 1 does not wrap at 0xFFFFFFFF.
        const std::uint64_t next = static_cast<std::uint64_t>(id_high_) + 1;
        if (pin.id == next) {
            if (commit) {
                base_ = (base_ + BITS - 1) % BITS;
                set_bit(base_);
                if (extent_ < BITS)
                    ++extent_;
                id_high_ = pin.id;
            }
            return Error::SUCCESS;
        }
        if (pin.id > next) {
            if (commit) {
                const std::uint32_t delta = pin.id - id_high_;
                if (delta >= BITS) {
                    base_ = 0;
                    extent_ = BITS;
                    history_.fill(0);
                    set_bit(0);
                } else {
                    base_ = (base_ + BITS - delta) % BITS;
                    set_bit(base_);
                    extent_ = std::min(extent_ + delta, BITS);
                    for (std::uint32_t i = 1; i < delta; ++i)
                        clear_bit((base_ + i) % BITS);
                }
                id_high_ = pin.id;
            }
            return Error::SUCCESS;
        }

        const std::uint32_t delta = id_high_ - pin.id;
        if (delta > max_backtrack_)
            max_backtrack_ = delta;
        if (delta >= extent_)
            return Error::PKTID_BACKTRACK;
        if (pin.id <= id_floor_)
            return Error::PKTID_EXPIRE;
        const std::uint32_t bit = (base_ + delta) % BITS;
        if (get_bit(bit))
            return Error::PKTID_REPLAY;
        if (commit)
            set_bit(bit);
        return Error::SUCCESS;
    }

    // test_add, with a refusal counted in the statistics; true when the id was acceptable.
    bool test_add_counted(const PacketIDControl& pin, std::uint64_t now, bool commit)
    {
        const Error::Type result = test_add(pin, now, commit);
        if (result != Error::SUCCESS && stats_)
            stats_->error(result);
        return result == Error::SUCCESS;
    }

    const std::string& name() const noexcept { return name_; }
    int unit() const noexcept { return unit_; }
    std::uint32_t max_backtrack() const noexcept { return max_backtrack_; }

private:
    void set_bit(std::uint32_t i) noexcept { history_[i / 8] |= static_cast<unsigned char>(1u << (i % 8)); }
    void clear_bit(std::uint32_t i) noexcept { history_[i / 8] &= static_cast<unsigned char>(~(1u << (i % 8))); }
    bool get_bit(std::uint32_t i) const noexcept { return (history_[i / 8] >> (i % 8)) & 1u; }

    bool initialized_ = false;
    std::uint32_t base_ = 0;        // history index of id_high
    std::uint32_t extent_ = 0;      // valid history bits, 0 to BITS
    std::uint64_t expire_ = 0;      // when the floor next rises to id_high
    std::uint32_t id_high_ = 0;     // highest id accepted in the current run
    std::uint64_t time_high_ = 0;   // time of the current run
    std::uint32_t id_floor_ = 0;    // ids at or below it have expired
    std::uint32_t max_backtrack_ = 0;
    int unit_ = 0;
    std::string name_;
    SessionStats::Ptr stats_;
    std::array<unsigned char, BITS / 8> history_{};
};

}  // namespace corvane
