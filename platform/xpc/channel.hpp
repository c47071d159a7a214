#pragma once
// One connection's socket: frames out and in. Internal to platform/xpc.
//
// Reads run on the platform's I/O loop, which cuts the stream into frames and hands them to the
// channel's events; the connection hands them on to its queue. Sends come from any thread: a frame is
// written at once when the socket takes it, else queued and finished by the I/O loop, so no caller
// blocks on a slow peer. A peer that stops reading while more than kMaxQueuedBytes wait fails the
// channel.
//
// When both ends are in this process (tests), the bytes on their way between them count as work under
// way for the manual clock's `settle()`: a send counts its bytes before they enter the socket, and the
// reader stops counting them once the frames they complete are with the connection's queue (or the
// reader closes with them unread).

#include <sys/types.h>

#include <asio/local/stream_protocol.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/xpc/audit_token.hpp"
#include "platform/xpc/frame.hpp"

namespace platform::xpc::detail {

class Channel;

class ChannelEvents {
public:
    virtual ~ChannelEvents() = default;
    // Frames in stream order, on the I/O loop.
    virtual void channelFrames(const Channel* channel, std::vector<Frame> frames) = 0;
    // Once, after the last frames: the peer closed, the socket failed, or the stream was malformed.
    virtual void channelClosed(const Channel* channel, bool malformed) = 0;
};

class Channel : public std::enable_shared_from_this<Channel> {
public:
    // Takes the connected stream socket `fd`; nullptr (and `fd` closed) when the kernel has no
    // credentials for its peer.
    static std::shared_ptr<Channel> adopt(int fd);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // The peer, from SO_PEERCRED when the channel was adopted (asid 0).
    const AuditToken& peerToken() const { return peerToken_; }
    // Whether the peer is this process.
    bool isLocal() const { return local_; }

    // Starts reading; events go to `events` while it lives.
    void start(std::weak_ptr<ChannelEvents> events);
    // Sends a finished frame; false when the channel is closed or failed (the close event follows).
    bool send(std::vector<std::uint8_t> frame);
    // Stops both ways; no event starts afterwards. Idempotent.
    void close();

private:
    Channel(int fd, const AuditToken& peer);

    void readMore();
    void onRead(std::error_code ec, std::size_t n);
    void finish(bool malformed);
    // Writes as much as the socket takes without blocking; the count written, or nullopt on failure.
    std::optional<std::size_t> writeNow(const std::uint8_t* bytes, std::size_t size);
    void armWrite();
    void flush();
    void failLocked();
    // Stops counting this end's bytes in flight (write mutex held, or the channel's last moments).
    void stopCounting();

    asio::local::stream_protocol::socket socket_;
    const int fd_;
    const AuditToken peerToken_;
    const bool local_;
    std::weak_ptr<ChannelEvents> events_;
    std::atomic<bool> closed_{false};
    bool finished_ = false;  // I/O loop only
    FrameReader reader_;     // I/O loop only
    std::vector<std::uint8_t> buffer_;

    std::mutex writeMutex_;
    std::deque<std::vector<std::uint8_t>> outbox_;
    std::size_t outboxOffset_ = 0;  // of the first frame
    std::size_t queuedBytes_ = 0;
    bool failed_ = false;
};

// The bytes in flight between two ends in this process; see the header comment.
void countLocalBytes(long long delta);

}  // namespace platform::xpc::detail
