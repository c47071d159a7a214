// A connection's socket reader across partial reads: a byte stream the input spells out is written into
// one end of a socket pair a piece at a time, and the channel on the other end reads what has arrived
// after each piece, as its watcher does (into its buffer, or straight into a large frame's body). The
// frames it cuts, and where it finds the stream malformed, must be exactly those of one reader fed the
// whole stream at once: how the bytes happen to arrive never changes what is read.
//
// Input: byte 0 is the count n (0-15) of piece sizes that follow; each size byte s gives a piece of
// s + 1 bytes, or, when s is 0, the whole rest; the sizes are used in turn, for the first 4096 pieces
// (past them the rest goes whole: a short input can spell megabytes, and a syscall per byte or two of
// them would make a unit of seconds that tests nothing more). The rest spells the stream as
// segments: a tag t below 0x80 is followed by t + 1 literal bytes; a tag of 0x80 or more stands for
// ((t & 0x7f) + 1) KiB of the byte after it, so that frames beyond the reader's direct-read threshold
// (64 KiB) and its read chunk (256 KiB) fit in a short input. The stream ends at 1 MiB: a few such
// frames are every path a longer stream takes, and filling megabytes per input made the run crawl.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/require.hpp"
#include "platform/xpc/channel.hpp"
#include "platform/xpc/frame.hpp"

using fuzz::require;

using namespace platform::xpc;

namespace {

constexpr std::size_t kCutPieces = 4096;
constexpr std::size_t kMaxStream = 1u << 20;

std::vector<std::uint8_t> spell_stream(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::uint8_t> stream;
    std::size_t at = 0;
    while (at < size && stream.size() < kMaxStream) {
        const std::size_t room = kMaxStream - stream.size();
        const std::uint8_t tag = data[at++];
        if (tag < 0x80) {
            const std::size_t n = std::min<std::size_t>({tag + 1u, size - at, room});
            stream.insert(stream.end(), data + at, data + at + n);
            at += n;
        } else {
            const std::uint8_t fill = at < size ? data[at++] : 0;
            stream.insert(stream.end(), std::min<std::size_t>(((tag & 0x7fu) + 1u) * 1024u, room), fill);
        }
    }
    return stream;
}

bool same(const Frame& a, const Frame& b)
{
    return a.kind == b.kind && a.callId == b.callId && a.selector == b.selector && a.size == b.size &&
           a.archiveOffset == b.archiveOffset && std::memcmp(a.bytes.get(), b.bytes.get(), a.size) == 0;
}

// Writes all of `data` into the socket (the reader has room for every piece a short input makes; a
// longer piece is written in turns with the reads).
void write_all(int fd, const std::uint8_t* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        require(n > 0);
        // As a local sender does, so that the channel's own accounting of unread bytes balances.
        detail::countLocalBytes(n);
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t count = std::min<std::size_t>(data[0] & 15u, size - 1);
    const std::uint8_t* sizes = data + 1;
    const std::vector<std::uint8_t> stream = spell_stream(data + 1 + count, size - 1 - count);

    FrameReader whole;
    std::vector<Frame> expected;
    const bool wellFormed = whole.feed(stream.data(), stream.size(), expected);

    int fds[2];
    require(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
    const std::shared_ptr<detail::Channel> channel = detail::Channel::adopt(fds[0]);
    require(channel != nullptr);

    std::vector<Frame> frames;
    detail::Channel::Read result = detail::Channel::Read::More;
    const auto read = [&] {
        std::size_t n = 0;
        result = channel->readAvailable(frames, n);
        detail::countLocalBytes(-static_cast<long long>(n));
    };
    std::size_t at = 0;
    for (std::size_t piece = 0; at < stream.size() && result == detail::Channel::Read::More; ++piece) {
        const std::uint8_t s = count && piece < kCutPieces ? sizes[piece % count] : 0;
        // A piece larger than the socket's buffer would block; the socket takes 64 KiB at least.
        const std::size_t n = std::min<std::size_t>({s ? s + 1u : stream.size() - at, stream.size() - at, 64u << 10});
        write_all(fds[1], stream.data() + at, n);
        at += n;
        read();
    }
    if (result == detail::Channel::Read::More) {
        ::shutdown(fds[1], SHUT_WR);
        read();
    }
    require(result != detail::Channel::Read::More);
    require((result == detail::Channel::Read::Malformed) == !wellFormed);
    require(frames.size() == expected.size());
    for (std::size_t i = 0; i < frames.size(); ++i)
        require(same(frames[i], expected[i]));

    channel->finish();
    ::close(fds[1]);
    return 0;
}
