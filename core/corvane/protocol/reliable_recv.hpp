#pragma once
// The receive window of one key context: messages are stored under their message id as they arrive,
// in any order, and handed up strictly in order from the head. Eight ids fit; a message beyond them is
// dropped unacknowledged so that the peer resends it later, and one below the head was delivered
// already and is only acknowledged again.

#include <cstdint>
#include <utility>

#include "core/corvane/protocol/msg_window.hpp"

namespace corvane {

template <typename PACKET>
class ReliableRecvTemplate {
public:
    using id_t = std::uint32_t;
    static constexpr id_t SPAN = 8;

    // Bits of receive()'s answer.
    enum : unsigned int {
        ACK_TO_SENDER = 1,  // acknowledge the id
        IN_WINDOW = 2,      // the message was stored
    };

    using Message = ReliableMessage<PACKET>;

    explicit ReliableRecvTemplate(id_t start = 0) : window_(start, SPAN) {}

    // Stores `packet` under `id` when the id is inside the window (replacing an earlier copy):
    // ACK_TO_SENDER | IN_WINDOW. Below the window: ACK_TO_SENDER only. Beyond it: 0.
    unsigned int receive(PACKET packet, id_t id)
    {
        if (window_.in_window(id)) {
            Message& m = window_.ref_by_id(id);
            m.id = id;
            m.packet = std::move(packet);
            return ACK_TO_SENDER | IN_WINDOW;
        }
        return window_.pre_window(id) ? static_cast<unsigned int>(ACK_TO_SENDER) : 0u;
    }

    // The head message holds a packet: the next one in order has arrived.
    bool ready() const noexcept { return window_.head_defined(); }
    Message& next_sequenced() noexcept { return window_.ref_head(); }
    // The head message was handed up: the window moves on by one.
    void advance() { window_.rm_head(); }

    id_t head_id() const noexcept { return window_.head_id(); }

private:
    MessageWindow<Message, id_t> window_;
};

}  // namespace corvane
