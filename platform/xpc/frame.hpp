#pragma once
// Messages on a connection's socket. Each is one frame:
//
//   u32 length of the rest (big-endian) | u8 kind | u64 call id | u16 selector length | selector | archive
//
// A frame is at most kMaxFrameBytes long, header included. Kinds: Hello (first frame each way: the
// protocol version and the sender's test session label), Call (a method call, the arguments as the
// archive), Reply (the reply values of the call with that id) and Failure (the call with that id failed:
// the archive holds the error code). A byte stream that breaks these rules is malformed and ends the
// connection.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/xpc/archive.hpp"

namespace platform::xpc {

enum class FrameKind : std::uint8_t { Hello = 1, Call = 2, Reply = 3, Failure = 4 };

inline constexpr std::uint32_t kProtocolVersion = 1;

struct Frame {
    FrameKind kind = FrameKind::Hello;
    std::uint64_t callId = 0;
    std::string selector;
    std::vector<std::uint8_t> bytes;  // the whole frame
    std::size_t archiveOffset = 0;

    std::string_view archive() const
    {
        return {reinterpret_cast<const char*>(bytes.data()) + archiveOffset, bytes.size() - archiveOffset};
    }
};

// Writes one frame: the header first, then the archive through `writer()`.
class FrameBuilder {
public:
    FrameBuilder(FrameKind kind, std::uint64_t callId, std::string_view selector);

    ArchiveWriter& writer() { return writer_; }
    // The finished frame; empty when it would exceed kMaxFrameBytes.
    std::vector<std::uint8_t> finish();

private:
    std::vector<std::uint8_t> bytes_;
    ArchiveWriter writer_;
};

// Cuts a byte stream into frames.
class FrameReader {
public:
    // Takes the next bytes of the stream and appends the frames they complete. False when the stream is
    // malformed; the reader must not be fed again then.
    bool feed(const std::uint8_t* bytes, std::size_t size, std::vector<Frame>& frames);
    // Whether a frame has begun and not ended.
    bool midFrame() const { return !current_.empty(); }

private:
    bool complete(std::vector<Frame>& frames);

    std::vector<std::uint8_t> current_;
    std::size_t expected_ = 0;  // the current frame's full size once its length is known
};

}  // namespace platform::xpc
