#include "core/corvane/protocol/compress.hpp"

namespace corvane {

void Compress::do_swap(BufferAllocated& buf, unsigned char op)
{
    if (buf.empty()) {
        buf.push_back(op);
        return;
    }
    if (buf.remaining() == 0) {
        // The frame leaves tailroom behind every packet, so this is the rare buffer made without one:
        // grow it rather than fail the packet, whatever its own growth flag says.
        const std::uint32_t flags = buf.flags();
        buf.or_flags(BufAllocFlags::MAY_GROW);
        buf.resize(buf.offset() + buf.size() + 1);
        buf.and_flags(flags | ~static_cast<std::uint32_t>(BufAllocFlags::MAY_GROW));
    }
    const unsigned char first = buf[0];
    buf.push_back(first);
    buf[0] = op;
}

void Compress::frame_uncompressed(BufferAllocated& buf, bool swap)
{
    if (buf.empty())
        return;
    if (swap)
        do_swap(buf, NO_COMPRESS_SWAP);
    else
        buf.push_front(NO_COMPRESS);
}

void Compress::do_unswap(Buffer& buf)
{
    if (buf.size() < 2)
        return;
    const unsigned char last = buf.back();
    buf.set_size(buf.size() - 1);
    buf.push_front(last);
}

void Compress::v2_push(Buffer& buf, unsigned char value)
{
    const unsigned char first = buf.front();  // buffer_const_index when empty
    if (value == V2_NO_COMPRESS && first != V2_MARKER)
        return;
    buf.realign(2);
    unsigned char* header = buf.prepend_alloc(2);
    header[0] = V2_MARKER;
    header[1] = value;
}

unsigned char Compress::v2_pull(Buffer& buf)
{
    if (buf.empty() || buf.front() != V2_MARKER)
        return V2_NO_COMPRESS;
    if (buf.size() < 2)
        throw BufferException(BufferException::buffer_const_index);
    const unsigned char value = buf[1];
    buf.advance(2);
    return value;
}

}  // namespace corvane
