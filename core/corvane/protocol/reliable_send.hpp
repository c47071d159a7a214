#pragma once
// The send window of one key context: every control message gets the next message id, stays in the
// window until the peer acknowledges it, and is resent at a fixed interval meanwhile. Six messages may
// be in flight; further TLS output waits (in the TLS session or as pending ciphertext) until an
// acknowledgement frees the head of the window.

#include <cstdint>

#include "core/corvane/foundation/time.hpp"
#include "core/corvane/protocol/msg_window.hpp"

namespace corvane {

template <typename PACKET>
class ReliableSendTemplate {
public:
    using id_t = std::uint32_t;
    static constexpr id_t SPAN = 6;

    class Message : public ReliableMessage<PACKET> {
    public:
        Time retransmit_at;

        // Ticks until the message is due (0 when it is due already).
        Time until_retransmit(Time now) const noexcept { return retransmit_at - now; }
        bool ready_retransmit(Time now) const noexcept { return now >= retransmit_at; }
        void reset_retransmit(Time now, Time interval) noexcept { retransmit_at = now + interval; }
    };

    explicit ReliableSendTemplate(id_t start = 0) : next_(start), window_(start, SPAN) {}

    // The next id fits into the window.
    bool ready() const noexcept { return window_.in_window(next_); }

    // The message under the next id, given that id and its first retransmit time; the next id moves on.
    // Call only when ready() (MessageWindow::message_window_ref_by_id otherwise).
    Message& send(Time now, Time interval)
    {
        Message& m = window_.ref_by_id(next_);
        m.id = next_++;
        m.reset_retransmit(now, interval);
        return m;
    }

    // The peer acknowledged `id`: the message is erased (ids outside the window are ignored), and
    // acknowledged messages at the head leave the window.
    void ack(id_t id)
    {
        if (Message* m = window_.find(id))
            m->erase();
        window_.purge();
    }

    // Messages still waiting for their acknowledgement.
    unsigned int n_unacked() const noexcept
    {
        unsigned int n = 0;
        for (id_t id = window_.head_id(); id != next_; ++id)
            if (const Message* m = window_.find(id); m && m->defined())
                ++n;
        return n;
    }

    // Walks the window's slots: head id, span, and the message under an id when the queue reaches it.
    id_t head_id() const noexcept { return window_.head_id(); }
    id_t span() const noexcept { return window_.span(); }
    Message* find(id_t id) noexcept { return window_.find(id); }

private:
    id_t next_;
    MessageWindow<Message, id_t> window_;
};

}  // namespace corvane
