#pragma once
// Packet ids of the data channel: the sender numbers every packet of a key, the receiver keeps a window
// of the last 2048 ids so that a captured packet cannot be played back into the tunnel. Every data
// channel (CBC+HMAC, AEAD, epoch keys) uses both; the AEAD formats also build their nonces from the id,
// which is why an id must never repeat under one key.
//
// One owner, one thread (the session's event loop).

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "core/corvane/foundation/buffer.hpp"
#include "core/corvane/foundation/error_type.hpp"
#include "core/corvane/foundation/exception.hpp"

namespace corvane {

class PacketIDDataSend {
public:
    // The ids of this key are used up; the key must be replaced.
    CRVN_SIMPLE_EXCEPTION(packet_id_wrap);

    static constexpr std::size_t SHORT_ID_SIZE = 4;
    static constexpr std::size_t LONG_ID_SIZE = 8;
    // From this id on a 32-bit sender advises renegotiation, long before the ids run out.
    static constexpr std::uint64_t WRAP_WARNING = 0xFF000000;

    // `counter` is the id of the last packet sent (0: none yet). A long-form sender writes 8-byte ids
    // whose top 16 bits the caller owns (the epoch format keeps its epoch there).
    explicit PacketIDDataSend(bool long_form = false, std::uint64_t counter = 0) noexcept
        : counter_(counter), long_form_(long_form)
    {
    }

    // The next id. Raises packet_id_wrap when the counter reaches 0xFFFFFFFF (32-bit form) or its low
    // 48 bits become all ones; the raise is sticky, so every later call raises too and no id (and no
    // nonce built from it) is ever used twice.
    std::uint64_t next()
    {
        if (wrapped_)
            throw packet_id_wrap();
        ++counter_;
        if ((!long_form_ && counter_ == 0xFFFFFFFF) || (counter_ & LOW48) == LOW48) {
            wrapped_ = true;
            throw packet_id_wrap();
        }
        return counter_;
    }

    // Writes `id` big-endian in this sender's size to `out` (id_size() bytes).
    void write(std::uint64_t id, unsigned char* out) const noexcept
    {
        for (std::size_t i = id_size(); i-- > 0; id >>= 8)
            out[i] = static_cast<unsigned char>(id);
    }

    // True once a 32-bit sender's counter reached WRAP_WARNING; a long-form sender never warns.
    bool wrap_warning() const noexcept { return !long_form_ && counter_ >= WRAP_WARNING; }

    std::size_t id_size() const noexcept { return long_form_ ? LONG_ID_SIZE : SHORT_ID_SIZE; }
    std::uint64_t counter() const noexcept { return counter_; }
    bool long_form() const noexcept { return long_form_; }

private:
    static constexpr std::uint64_t LOW48 = 0xFFFFFFFFFFFF;

    std::uint64_t counter_;
    bool long_form_;
    bool wrapped_ = false;
};

// The replay window: accepts each id once, within the 2048 ids below the highest one seen, and expires
// the ids below the highest one after a pause of 30 seconds or more between two packets.
class PacketIDDataReceive {
public:
    static constexpr std::size_t WINDOW = 2048;
    static constexpr std::time_t EXPIRE_SECONDS = 30;

    // Empties the window and labels it; the labels only name it in logs.
    void init(const char* name, int unit, bool long_form = false);

    // Reads an id (4 bytes, 8 in the long form, big-endian) from the front of `buf`; a shorter buffer
    // raises BufferException buffer_underflow and moves nothing.
    std::uint64_t read_next(ConstBuffer& buf) const { return long_form_ ? buf.read_u64() : buf.read_u32(); }

    // Accepts `id` received at `now` (whole seconds) and answers SUCCESS, or answers PKTID_INVALID (id
    // 0), PKTID_BACKTRACK (older than the window covers), PKTID_EXPIRE (at or below the floor raised by
    // a pause) or PKTID_REPLAY (seen before). A failure changes nothing but the expiry time.
    Error::Type test_add(std::uint64_t id, std::time_t now) noexcept;

    std::uint64_t highest() const noexcept { return highest_; }
    std::uint64_t extent() const noexcept { return extent_; }
    std::uint64_t floor() const noexcept { return floor_; }
    int unit() const noexcept { return unit_; }
    const std::string& name() const noexcept { return name_; }

private:
    bool bit(std::size_t pos) const noexcept { return (bitmap_[pos >> 3] >> (pos & 7)) & 1; }
    void set_bit(std::size_t pos) noexcept { bitmap_[pos >> 3] |= static_cast<unsigned char>(1u << (pos & 7)); }
    // Clears `count` bits from `pos` on, wrapping around the end of the bitmap.
    void clear_bits(std::size_t pos, std::size_t count) noexcept;

    std::uint64_t head_ = 0;    // bitmap position of the highest id
    std::uint64_t extent_ = 0;  // ids covered, counting back from the highest
    std::time_t expire_ = 0;
    std::uint64_t highest_ = 0;
    std::uint64_t floor_ = 0;  // ids at or below it are expired
    bool long_form_ = false;
    int unit_ = -1;
    std::string name_ = "not initialised";
    unsigned char bitmap_[WINDOW / 8] = {};
};

}  // namespace corvane
