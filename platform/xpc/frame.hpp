#pragma once
// Messages on a connection's socket. Each is one frame:
//
//   u32 length of the rest (big-endian) | u8 kind | u64 call id | u16 selector length | selector | archive
//
// A frame is at most kMaxFrameBytes long, header included. Kinds: Challenge (the accepting end's first
// frame: a number in its call id, which the peer's hello must carry back), Hello (first frame from the
// dialling end, answering the challenge; the accepting end's once it admits the peer: the protocol
// version and the sender's test session label), Call (a method call, the arguments as the archive),
// Reply (the reply values of the call with that id) and Failure (the call with that id failed: the
// archive holds the error code). A byte stream that breaks these rules is malformed and ends the
// connection.
//
// The challenge and the hello have fixed shapes and sizes, so that the accepting end reads exactly so
// many bytes of a peer it has not admitted, and parses them without the archive parser. The challenge
// makes the hello a thing said after the connection was accepted: the listener judges the program of
// the process that said it (listener.hpp), and a hello written before the accept could have been
// written by another program than the one the listener sees.
//
// Large data values are not copied on either side: a frame to send leaves them where they are and the
// socket takes them from there; a received frame is read into one buffer that the decoded values share.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/foundation/data.hpp"
#include "platform/xpc/archive.hpp"
#include "platform/xpc/constants.hpp"

namespace platform::xpc {

enum class FrameKind : std::uint8_t { Hello = 1, Call = 2, Reply = 3, Failure = 4, Challenge = 5 };

inline constexpr std::uint32_t kProtocolVersion = 2;

// The challenge: the header alone (length, kind, the challenge in the call id, no selector, no archive).
inline constexpr std::size_t kChallengeFrameBytes = 4 + 1 + 8 + 2;
// The hello: the header without a selector, then two integers (tag and eight bytes each).
inline constexpr std::size_t kHelloFrameBytes = kChallengeFrameBytes + 2 * 9;

// A frame to send: its bytes, with the large data values that go between them.
struct OutgoingFrame {
    std::vector<std::uint8_t> bytes;
    std::vector<ArchivePiece> pieces;  // in the order of `at`

    bool empty() const { return bytes.empty(); }
    std::size_t size() const;
    // The frame as one run of bytes.
    std::vector<std::uint8_t> flatten() const;
};

struct Frame {
    FrameKind kind = FrameKind::Hello;
    std::uint64_t callId = 0;
    std::string selector;
    // The whole frame, shared: data values decoded from it refer to it instead of copying.
    std::shared_ptr<const std::uint8_t[]> bytes;
    std::size_t size = 0;
    std::size_t archiveOffset = 0;

    std::string_view archive() const
    {
        return {reinterpret_cast<const char*>(bytes.get()) + archiveOffset, size - archiveOffset};
    }
};

// A hello: the call id (a dialling end's carries the challenge it answers, an accepting end's is 0) and
// the sender's test session label.
struct Hello {
    std::uint64_t callId = 0;
    std::uint32_t label = 0;
};

OutgoingFrame challengeFrame(std::uint64_t challenge);
OutgoingFrame helloFrame(const Hello& hello);
// The hello that the whole frame `bytes` (length prefix included) is; nullopt for anything that is not
// exactly a hello of this protocol version.
std::optional<Hello> parseHello(const std::uint8_t* bytes, std::size_t size);
// Whether the first `size` bytes of a stream (at most a hello's) may still be the start of a hello of
// this version: a peer that sends anything else is known at its first wrong byte.
bool beginsHello(const std::uint8_t* bytes, std::size_t size);

// Writes one frame: the header first, then the archive through `writer()`.
class FrameBuilder {
public:
    FrameBuilder(FrameKind kind, std::uint64_t callId, std::string_view selector);

    ArchiveWriter& writer() { return writer_; }
    // The finished frame; empty when it would exceed kMaxFrameBytes.
    OutgoingFrame finish();

private:
    OutgoingFrame frame_;
    ArchiveWriter writer_;
};

// Cuts a byte stream into frames.
class FrameReader {
public:
    // From the next frame on, a frame announced longer than `bytes` (header included) is malformed, and
    // refused before anything is allocated for it. kMaxFrameBytes until set.
    void setMaxFrame(std::size_t bytes) { maxFrame_ = bytes; }
    // Takes the next bytes of the stream and appends the frames they complete. False when the stream is
    // malformed; the reader must not be fed again then.
    bool feed(const std::uint8_t* bytes, std::size_t size, std::vector<Frame>& frames);
    // While a frame's body is still missing at least `atLeast` bytes: where the next of them go, so
    // that they can be read straight into the frame (then `commit` them). Empty otherwise.
    std::pair<std::uint8_t*, std::size_t> directRoom(std::size_t atLeast);
    // Takes `count` bytes read into the direct room; false when they complete a malformed frame.
    bool commit(std::size_t count, std::vector<Frame>& frames);
    // Whether a frame has begun and not ended.
    bool midFrame() const { return headerSize_ > 0 || current_ != nullptr; }

private:
    bool complete(std::vector<Frame>& frames);

    std::size_t maxFrame_ = kMaxFrameBytes;
    std::uint8_t header_[4] = {};
    std::size_t headerSize_ = 0;
    // The frame being read: allocated at its announced size (pages are only used once written).
    std::shared_ptr<std::uint8_t[]> current_;
    std::size_t expected_ = 0;
    std::size_t filled_ = 0;
};

}  // namespace platform::xpc
