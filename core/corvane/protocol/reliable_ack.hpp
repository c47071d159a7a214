#pragma once
// The acknowledgement state of one key context. Every message stored (or recognised as delivered
// already) puts its id on the pending queue; the next outgoing packet carries up to 4 ids (a standalone
// ACK_V1 up to 8), the pending ones first, and fills the rest of its room with ids acknowledged before
// (the re-ACK list), so that a lost acknowledgement is repeated without a resend of the message.
// Pending ids are emptied by every flush, so both lists keep their storage once warmed up.

#include <cstddef>
#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "core/corvane/foundation/buffer.hpp"
#include "core/corvane/protocol/proto_packet.hpp"

namespace corvane {

class AckList {
public:
    using id_t = std::uint32_t;
    // Ids one packet carries at most: in a packet with a message, and in a standalone ACK_V1.
    static constexpr std::size_t MAX_WITH_MESSAGE = 4;
    static constexpr std::size_t MAX_STANDALONE = 8;
    // Ids kept for acknowledging again, most recent first.
    static constexpr std::size_t MAX_REACKS = 8;

    // Queues `id` for acknowledgement.
    void push_back(id_t id) { pending_.push_back(id); }

    bool pending_empty() const noexcept { return pending_.empty(); }
    // Nothing pending and nothing to acknowledge again: the packet's ACK part is the count 0 alone.
    bool empty() const noexcept { return pending_empty() && n_reacks_ == 0; }

    // Prepends the ids and their count (the remote session id, which sits behind the ids, is the
    // caller's). Pending ids come first, oldest first, each moving to the front of the re-ACK list;
    // older re-ACKs fill the room left. Since every id is prepended, the wire order is the reverse of
    // the choice: the last re-ACK chosen follows the count and the oldest pending id comes last.
    // Throws BufferException buffer_headroom (buffer_push_front_headroom for the count) without room.
    void prepend(Buffer& buf, bool ack_v1)
    {
        const std::size_t max = ack_v1 ? MAX_STANDALONE : MAX_WITH_MESSAGE;
        std::size_t n = 0;
        for (; n < max && n < pending_.size(); ++n) {
            prepend_u32(buf, pending_[n]);
            move_to_front(pending_[n]);
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
        // The n ids just chosen are entries 0 to n - 1 of the re-ACK list: continue behind them.
        std::size_t i = n;
        for (; i < max && i < n_reacks_; ++i)
            prepend_u32(buf, reacks_[i]);
        buf.push_front(static_cast<unsigned char>(i));
    }

    // Reads the ACK count and returns the ids behind it as a window of their own; `buf` moves past both.
    // The whole list is length-checked first (BufferException buffer_underflow; nothing moves then).
    static ConstBuffer read_ids(ConstBuffer& buf)
    {
        ConstBuffer rest(buf);
        const std::size_t n = rest.read_u8();
        ConstBuffer ids = rest.read_window(n * 4);
        buf.advance(1 + n * 4);
        return ids;
    }
    // Acknowledges each id of a window from read_ids in `send_window`.
    template <typename SEND_WINDOW>
    static void ack(SEND_WINDOW& send_window, ConstBuffer ids)
    {
        while (!ids.empty())
            send_window.ack(ids.read_u32());
    }
    // Reads the ACK count and skips the ids; returns the count.
    static std::size_t skip(ConstBuffer& buf) { return read_ids(buf).size() / 4; }

    // The pending ids, oldest first, and the re-ACK list, most recent first.
    const std::vector<id_t>& pending() const noexcept { return pending_; }
    std::vector<id_t> reacks() const { return {reacks_.begin(), reacks_.begin() + n_reacks_}; }

private:
    void move_to_front(id_t id) noexcept
    {
        std::size_t i = 0;
        while (i < n_reacks_ && reacks_[i] != id)
            ++i;
        if (i == n_reacks_ && n_reacks_ < MAX_REACKS)
            ++n_reacks_;  // a new id; when the list is full its oldest entry falls off the end
        for (std::size_t j = std::min(i, MAX_REACKS - 1); j > 0; --j)
            reacks_[j] = reacks_[j - 1];
        reacks_[0] = id;
    }

    std::vector<id_t> pending_;
    std::array<id_t, MAX_REACKS> reacks_{};
    std::size_t n_reacks_ = 0;
};

}  // namespace corvane
