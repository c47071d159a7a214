#pragma once
// Driving a transport client on a real event loop in the tests: the loop run until a condition holds
// (or a deadline passes, so that a hang fails fast), the loop emptied of what is ready, packets in their
// stream framing, and a packet sent the way the protocol engine lays it out.

#include <asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <string>

#include "core/corvane/foundation/buffer.hpp"
#include "core/corvane/transport/transport_client.hpp"

namespace corvane::test {

// A packet behind its 2-byte big-endian length.
inline std::string framed(const std::string& packet)
{
    std::string out;
    out.push_back(static_cast<char>(packet.size() >> 8));
    out.push_back(static_cast<char>(packet.size() & 0xff));
    return out + packet;
}

// Runs handlers one at a time until `done` answers true; false after the deadline.
inline bool run_until(asio::io_context& io, const std::function<bool()>& done,
                      std::chrono::milliseconds deadline = std::chrono::seconds(20))
{
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        if (io.stopped())
            io.restart();
        io.run_one_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Runs whatever is ready, without waiting.
inline void drain(asio::io_context& io)
{
    io.restart();
    io.poll();
}

// Sends `bytes` with send_copy from a buffer with headroom, as the protocol engine lays its packets out.
inline bool send_packet(TransportClient& client, const std::string& bytes)
{
    BufferAllocated b(bytes.size() + 32);
    b.init_headroom(16);
    b.write(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return client.send_copy(b);
}

}  // namespace corvane::test
