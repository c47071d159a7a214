#pragma once
// The sliding window of the reliable control channel: messages under consecutive ids, starting at the
// head id and covering `span` ids. The send window holds messages until they are acknowledged, the
// receive window holds messages until they can be handed up in order; both move their head forward as
// the first message is done. The window never holds more than its span, so its slots are allocated
// once, when it is set up, and reused in a ring.
//
// The message type provides defined() (it holds a packet), erase() (releases the packet and marks the
// message erased) and erased(); a default-made message is empty and not erased.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <utility>
#include <vector>

#include "core/corvane/foundation/exception.hpp"

namespace corvane {

// A message of the reliable windows: its packet (defined while it holds one), its message id, and
// whether it was erased (acknowledged or handed up).
template <typename PACKET>
class ReliableMessage {
public:
    PACKET packet;
    std::uint32_t id = 0;

    bool defined() const noexcept { return packet.defined(); }
    bool erased() const noexcept { return erased_; }
    void erase() noexcept
    {
        id = 0;
        packet.reset();
        erased_ = true;
    }

private:
    bool erased_ = false;
};

template <typename M, typename id_t>
class MessageWindow {
public:
    // An id outside the window was asked for; callers check in_window first, so only misuse raises it.
    CRVN_SIMPLE_EXCEPTION(message_window_ref_by_id);

    MessageWindow() = default;
    MessageWindow(id_t start, id_t span) { init(start, span); }

    // Empties the window and places it at `start` with `span` ids.
    void init(id_t start, id_t span)
    {
        head_id_ = start;
        slots_.assign(span, M());
        first_ = 0;
        count_ = 0;
    }

    // head <= id < head + span (computed without wrapping past the id type's range).
    bool in_window(id_t id) const noexcept
    {
        return id >= head_id_ && static_cast<std::uint64_t>(id) < static_cast<std::uint64_t>(head_id_) + span();
    }
    bool pre_window(id_t id) const noexcept { return id < head_id_; }

    // The message under `id`, adding empty messages up to it. Outside the window throws
    // message_window_ref_by_id.
    M& ref_by_id(id_t id)
    {
        if (!in_window(id))
            throw message_window_ref_by_id();
        const std::size_t i = static_cast<std::size_t>(id - head_id_);
        while (count_ <= i)
            slot(count_++) = M();
        return slot(i);
    }
    // The message under `id` when the window already reaches it, else null; adds nothing.
    M* find(id_t id) noexcept { return const_cast<M*>(std::as_const(*this).find(id)); }
    const M* find(id_t id) const noexcept
    {
        if (!in_window(id))
            return nullptr;
        const std::size_t i = static_cast<std::size_t>(id - head_id_);
        return i < count_ ? &slot(i) : nullptr;
    }

    bool head_defined() const noexcept { return count_ > 0 && slot(0).defined(); }
    // The first message; the window must hold one (head_defined).
    M& ref_head() noexcept { return slot(0); }

    // Erases the first message, takes it out of the window and moves the head to the next id.
    void rm_head()
    {
        if (count_ == 0)
            return;
        slot(0).erase();
        first_ = (first_ + 1) % slots_.size();
        --count_;
        ++head_id_;
    }
    // Removes erased messages from the front.
    void purge()
    {
        while (count_ > 0 && slot(0).erased())
            rm_head();
    }

    id_t head_id() const noexcept { return head_id_; }
    id_t span() const noexcept { return static_cast<id_t>(slots_.size()); }

private:
    M& slot(std::size_t i) noexcept { return slots_[(first_ + i) % slots_.size()]; }
    const M& slot(std::size_t i) const noexcept { return slots_[(first_ + i) % slots_.size()]; }

    id_t head_id_ = 0;
    std::vector<M> slots_;    // span slots; the window's messages start at first_
    std::size_t first_ = 0;
    std::size_t count_ = 0;   // messages in the window (up to the highest id referenced)
};

}  // namespace corvane
