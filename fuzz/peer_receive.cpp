// Feeds random datagrams and random TCP byte streams into the loopback test server's receive path,
// without sockets: whatever arrives, it answers, drops, ends its session or closes its stream, and
// never crashes or leaks.
//
// Input: byte 0 picks the transport (bit 0) and the control-channel protection (bits 1-2); then, for
// datagrams, each one is a length byte, a sender byte (one of two addresses) and that many bytes; for a
// stream, each read is a length byte followed by that many stream bytes (a length byte of 0 opens a new
// connection instead).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/corvane/foundation/buffer.hpp"
#include "core/corvane/init_process.hpp"
#include "tests/peer/peer_server.hpp"

using namespace corvane;

namespace {

struct Peer {
    peer::PeerRecord record;
    std::mutex mutex;
    std::unique_ptr<peer::PeerServer> server;
};

// One server per transport and protection, made once: loading the TLS context per input would drown
// the receive path in start-up work. Each input ends by dropping the session it may have opened.
Peer& peer_for(unsigned int choice)
{
    static InitProcess::Init init;
    static Peer peers[8];
    Peer& p = peers[choice & 7];
    if (!p.server) {
        peer::PeerOptions o;
        o.transport = (choice & 1) ? peer::Transport::TCP : peer::Transport::UDP;
        o.protection = static_cast<peer::Protection>((choice >> 1) & 3);
        p.server = std::make_unique<peer::PeerServer>(
            o, peer::PeerHooks{}, [](const std::string&, std::string_view) {}, [](const std::string&) {}, p.record,
            p.mutex);
    }
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    Peer& p = peer_for(data[0]);
    peer::PeerServer& s = *p.server;
    const bool stream = data[0] & 1;
    std::size_t i = 1;
    if (stream)
        s.stream_open("stream");
    while (i < size) {
        const std::size_t n = data[i++];
        if (stream && n == 0) {
            s.stream_open("stream");
            continue;
        }
        const std::string from = (!stream && i < size && (data[i++] & 1)) ? "b" : "a";
        const std::size_t take = std::min(n, size - i);
        BufferAllocated buf;
        s.read_context().prepare_buffer(buf);
        if (take > buf.remaining())
            return 0;
        buf.write(data + i, take);
        i += take;
        if (stream) {
            if (!s.stream_bytes("stream", buf))
                s.stream_open("stream");
        } else {
            s.datagram(from, buf);
        }
        s.housekeeping();
    }
    s.drop();
    return 0;
}
