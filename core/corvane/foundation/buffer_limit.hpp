#pragma once
// A running charge on the bytes and line feeds a reader has taken in from an untrusted peer, with a
// ceiling for each. The owner decides what happens at a ceiling (usually: throw) by implementing the
// two overflow operations; it sets the counts back to 0 itself when a new exchange starts.

#include <cstddef>

#include "core/corvane/foundation/buffer.hpp"

namespace corvane {

template <typename T>
class BufferLimit {
public:
    BufferLimit() = default;
    BufferLimit(T max_lines, T max_bytes) : max_lines(max_lines), max_bytes(max_bytes) {}
    virtual ~BufferLimit() = default;

    // Charges every byte of `buf`, then its line feeds one at a time; a ceiling of 0 is no ceiling. The
    // byte count already includes the whole buffer when bytes_exceeded is called; the line count stops at
    // the line feed that crossed the ceiling.
    void add(const ConstBuffer& buf)
    {
        bytes += static_cast<T>(buf.size());
        if (max_bytes && bytes > max_bytes)
            bytes_exceeded();
        if (max_lines && !buf.empty()) {
            const unsigned char* p = buf.c_data();
            for (std::size_t i = 0; i < buf.size(); ++i) {
                if (p[i] == '\n' && ++lines > max_lines)
                    lines_exceeded();
            }
        }
    }

    T max_lines = 0;
    T max_bytes = 0;
    T bytes = 0;
    T lines = 0;

protected:
    virtual void bytes_exceeded() = 0;
    virtual void lines_exceeded() = 0;
};

}  // namespace corvane
