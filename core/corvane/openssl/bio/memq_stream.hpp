#pragma once
// A byte stream kept as a queue of buffers: the two ciphertext sides of a TLS session that runs over
// memory instead of a socket. The peer's records go in as the buffers they arrived in (no copy), and the
// records the TLS library writes are packed into buffers shaped by the frame's TLS-output context, which
// the owner then takes over whole. Used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <deque>

#include "core/corvane/foundation/buffer.hpp"
#include "core/corvane/foundation/exception.hpp"
#include "core/corvane/foundation/frame.hpp"

namespace corvane {

class MemQStream {
public:
    // Bytes were written before a frame was set.
    CRVN_SIMPLE_EXCEPTION(frame_uninitialized);

    MemQStream() = default;
    explicit MemQStream(const Frame::Ptr& frame) : frame_(frame) {}

    void set_frame(const Frame::Ptr& frame) { frame_ = frame; }
    const Frame::Ptr& frame() const noexcept { return frame_; }

    // Number of queued buffers.
    std::size_t size() const noexcept { return q_.size(); }
    bool empty() const noexcept { return q_.empty(); }
    // Number of queued bytes.
    std::uint64_t total_length() const noexcept { return length_; }

    // Drops every queued buffer.
    void clear() noexcept;
    // Releases the frame and every queued buffer.
    void release() noexcept;

    // Appends `buf` itself (shared, not copied).
    void write_buf(const BufferPtr& buf);
    // Removes and returns the first buffer. The queue must not be empty: popping an empty queue aborts
    // the process (CRVN_CHECK).
    BufferPtr pop_front();

    // Copies `size` bytes in: the last buffer is topped up to the frame's payload size first, the rest
    // goes into new buffers of at most the payload size each. Throws frame_uninitialized without a
    // frame and the buffer errors when a buffer cannot be prepared or grown.
    void write(const unsigned char* data, std::size_t size);
    // Copies up to `size` bytes out, removing what was read; returns the count (0 on an empty queue).
    std::size_t read(unsigned char* data, std::size_t size);

    // When set, an empty queue reads as the end of the data instead of "try again later".
    bool return_eof_on_empty() const noexcept { return return_eof_on_empty_; }
    void set_return_eof_on_empty(bool value) noexcept { return_eof_on_empty_ = value; }

private:
    std::uint64_t length_ = 0;
    std::deque<BufferPtr> q_;
    Frame::Ptr frame_;
    bool return_eof_on_empty_ = false;
};

}  // namespace corvane
