/*
 * Moves bytes through a deque of buffers: they enter as whole buffers or as copied bytes and leave
 * in the same two ways. The methods keep length_ equal to the sum of the queued buffer sizes and
 * queue no empty buffer, so an empty queue means that no bytes are left.
 */
#include "core/corvane/openssl/bio/memq_stream.hpp"

#include <algorithm>

#include "core/corvane/foundation/assert.hpp"

namespace corvane {

void MemQStream::clear() noexcept
{
    q_.clear();
    length_ = 0;
}

void MemQStream::release() noexcept
{
    clear();
    frame_.reset();
}

void MemQStream::write_buf(const BufferPtr& buf)
{
    // An empty buffer carries nothing; queued, it would make a reader see "no bytes" as the end of data.
    if (buf->empty())
        return;
    q_.push_back(buf);
    length_ += buf->size();
}

BufferPtr MemQStream::pop_front()
{
    CRVN_CHECK(!q_.empty());
    BufferPtr buf = std::move(q_.front());
    q_.pop_front();
    length_ -= buf->size();
    return buf;
}

void MemQStream::write(const unsigned char* data, std::size_t size)
{
    if (!frame_)
        throw frame_uninitialized();
    if (size == 0)
        return;
    const FrameContext& fc = frame_->context(Frame::WRITE_SSL_CIPHERTEXT);
    // A context without payload room would never make progress; it then takes each write whole.
    const std::size_t payload = fc.payload() ? fc.payload() : size;

    if (!q_.empty()) {
        BufferAllocatedRc& last = *q_.back();
        // A buffer queued by write_buf can be larger than the payload size; the plain subtraction
        // would then wrap around.
        const std::size_t room = payload > last.size() ? payload - last.size() : 0;
        const std::size_t n = std::min(size, room);
        if (n) {
            last.write(data, n);
            length_ += n;
            data += n;
            size -= n;
        }
    }
    // With a payload of 1000 and 900 bytes in the last buffer, writing 2500 adds 100 there and
    // then queues 1000, 1000 and 400.
    while (size) {
        BufferPtr buf(new BufferAllocatedRc());
        fc.prepare_buffer(*buf);
        const std::size_t n = std::min(size, payload);
        buf->write(data, n);
        q_.push_back(std::move(buf));
        length_ += n;
        data += n;
        size -= n;
    }
}

std::size_t MemQStream::read(unsigned char* data, std::size_t size)
{
    std::size_t count = 0;
    while (count < size && !q_.empty()) {
        BufferAllocatedRc& first = *q_.front();
        const std::size_t n = std::min(size - count, first.size());
        first.read(data + count, n);
        length_ -= n;
        count += n;
        // Reading 10 bytes from buffers of 5 and 8 removes the first and leaves 3 bytes in the
        // second.
        if (first.empty())
            q_.pop_front();
    }
    return count;
}

}  // namespace corvane
