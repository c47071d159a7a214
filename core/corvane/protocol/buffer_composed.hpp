#pragma once
// Received TLS cleartext arrives in pieces of whatever size the TLS records had. A key context keeps
// the pieces as a list (BufferComposed) and only joins them into one buffer once a whole message is
// there; until then BufferComplete walks the list, without consuming it, to see whether the message
// is complete. A single piece that already holds a whole message is passed on without copying.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "core/corvane/foundation/buffer.hpp"

namespace corvane {

// A forward reader over bytes that come in pieces. Each read answers false when the data ends first;
// what it had passed stays passed.
class BufferComplete {
public:
    virtual ~BufferComplete() = default;

    bool advance(std::size_t n)
    {
        while (n > 0) {
            if (!piece_ready())
                return false;
            const std::size_t take = n < size_ ? n : size_;
            data_ += take;
            size_ -= take;
            n -= take;
        }
        return true;
    }
    bool fetch_u8(std::uint8_t& out)
    {
        if (!piece_ready())
            return false;
        out = *data_++;
        --size_;
        return true;
    }
    bool fetch_u16(std::uint16_t& out)
    {
        std::uint8_t hi = 0;
        std::uint8_t lo = 0;
        if (!fetch_u8(hi) || !fetch_u8(lo))
            return false;
        out = static_cast<std::uint16_t>((hi << 8) | lo);
        return true;
    }
    // Passes a big-endian 16-bit length and that many bytes.
    bool advance_string()
    {
        std::uint16_t len = 0;
        return fetch_u16(len) && advance(len);
    }

protected:
    void set_piece(const ConstBuffer& b) noexcept
    {
        data_ = b.c_data();
        size_ = b.size();
    }
    // Loads the next piece with set_piece; false when there is none.
    virtual bool next_buffer() = 0;

private:
    bool piece_ready()
    {
        while (size_ == 0)
            if (!next_buffer())
                return false;
        return true;
    }

    const unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
};

class BufferComposed {
public:
    // Walks the list from its start; the list must not change while the reader is in use.
    class Complete : public BufferComplete {
    public:
        explicit Complete(const BufferComposed& bc) noexcept : bv_(bc.bv_) {}

    protected:
        bool next_buffer() override
        {
            if (index_ >= bv_.size())
                return false;
            set_piece(*bv_[index_++]);
            return true;
        }

    private:
        const std::vector<BufferPtr>& bv_;
        std::size_t index_ = 0;
    };

    void put(BufferPtr bp)
    {
        size_ += bp->size();
        bv_.push_back(std::move(bp));
    }
    void clear() noexcept
    {
        bv_.clear();
        size_ = 0;
    }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    bool contains_nul() const noexcept
    {
        for (const BufferPtr& b : bv_)
            if (b->size() && std::memchr(b->c_data(), 0, b->size()))
                return true;
        return false;
    }

    Complete complete() const noexcept { return Complete(*this); }

    // All listed bytes as one buffer with `headroom` and `tailroom` around them. With `reuse_single`,
    // a list of exactly one buffer that already has that much room is returned itself. The new buffer
    // keeps ZERO_ON_FREE when any piece had it, since the pieces may hold secrets.
    BufferPtr join(std::size_t headroom, std::size_t tailroom, bool reuse_single) const
    {
        if (reuse_single && bv_.size() == 1) {
            const BufferPtr& b = bv_.front();
            if (b->headroom() >= headroom && b->tailroom() >= tailroom)
                return b;
        }
        std::uint32_t flags = 0;
        for (const BufferPtr& b : bv_)
            flags |= b->flags() & BufAllocFlags::ZERO_ON_FREE;
        BufferPtr out(new BufferAllocatedRc(headroom + size_ + tailroom, flags));
        out->init_headroom(headroom);
        for (const BufferPtr& b : bv_)
            out->append(*b);
        return out;
    }

private:
    std::vector<BufferPtr> bv_;
    std::size_t size_ = 0;
};

}  // namespace corvane
