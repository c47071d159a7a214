#pragma once
// One connection's socket: frames out and in. Internal to platform/xpc.
//
// The connection's queue (connection_queue.hpp) watches the socket and reads it on its own thread, so
// that a frame is delivered where it is read, without a hop through another thread. Sends come from
// any thread: a frame is written at once when the socket takes it, else queued and finished by the
// watching queue when the socket takes more, so no caller blocks on a slow peer. A peer that stops
// reading while more than kMaxQueuedBytes wait fails the channel.
//
// Until its peer is admitted, the accepted end of a connection is read by its listener's watcher
// instead (listener.hpp), through `readHello`: a hello of fixed size and nothing beyond, each piece with
// the credentials of the process that wrote it. From admission on the connection's queue reads frames
// up to kMaxFrameBytes. A read that runs out of memory ends the channel as malformed.
//
// When both ends are in this process (tests), the bytes on their way between them count as work under
// way for the manual clock's `settle()`: a send counts its bytes before they enter the socket, and the
// reader stops counting them once it is busy with the frames they complete (or closes with them
// unread).

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/xpc/audit_token.hpp"
#include "platform/xpc/frame.hpp"

namespace platform::xpc::detail {

class Channel {
public:
    // Takes the connected stream socket `fd`; null (and `fd` closed) when the kernel has no credentials
    // for its peer.
    static std::shared_ptr<Channel> adopt(int fd);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // The peer, from SO_PEERCRED when the channel was adopted (asid 0).
    const AuditToken& peerToken() const { return peerToken_; }
    // Whether the peer is this process.
    bool isLocal() const { return local_; }

    // The accepted end, before admission, on the listener's watcher: reads without blocking what the
    // peer sent toward its hello into `hello`, which holds `have` bytes already. The credentials the
    // kernel passed with each piece must name the peer's process; `foreign` is set when a piece came
    // from another (or without credentials). `read` is the count of bytes read (see the header
    // comment on counting). More: the hello is not complete yet; Complete: kHelloFrameBytes are in;
    // TooLong: the peer sent more than a hello; Ended: it left.
    enum class HelloRead { More, Complete, TooLong, Ended };
    using HelloBytes = std::array<std::uint8_t, kHelloFrameBytes + 1>;
    HelloRead readHello(HelloBytes& hello, std::size_t& have, bool& foreign, std::size_t& read);
    // The peer is admitted: from now on every piece it sends must come from its own process, as the
    // credentials the kernel keeps passing with each say (a read of another writer's piece ends the
    // channel as Foreign), and as the writer's process descriptor says where the kernel passes one.
    // Before the watcher reads.
    void admit();
    // Whether every piece read since the admission came with a process descriptor naming the peer's own
    // process: not merely a process of its pid, so that its words are its own even when it has ended
    // before they were read (and another process may hold its pid by then). False for a peer in this
    // process, whose pid alone names it, and where the kernel passes no such descriptor (before Linux
    // 6.5, and for a writer that had ended before Linux 6.16) or none could be made (no descriptor
    // left). The watcher's thread.
    bool everyPieceNamed() const;

    // Sends a finished frame; false when the channel is closed or failed (the reader then sees the end).
    bool send(OutgoingFrame frame);
    // Whether every frame given to `send` went whole into the socket: none waits for the socket to take
    // it, none was dropped unsent (a failed write, a send to a closed channel, a channel that ended
    // with frames queued). Final once closed: a frame that went whole is the peer's to read, even once
    // this end is gone.
    bool sentWhole();
    // Stops both ways; the watching queue lets go of the socket (at once when nobody watches it).
    // Idempotent, callable on any thread.
    void close();

    // The watcher's side, on its thread only.
    // Foreign: a piece came from a process other than the admitted peer (or without credentials).
    enum class Read { More, Ended, Malformed, Foreign };
    // From now on `wake` (called on any thread) tells the watcher to look at the channel again.
    void watch(std::function<void()> wake);
    int fd() const { return fd_; }
    bool isClosed() const { return closed_; }
    // Whether queued frames wait for the socket to take more. A flag of its own, so that the watcher's
    // look before each wait never contends with a sender for the lock.
    bool wantsWrite() const { return wantsWrite_; }
    // Reads what the socket holds without blocking and appends the frames it completes; the count of
    // bytes read goes to `read` (the caller stops counting them once it is busy with the frames).
    Read readAvailable(std::vector<Frame>& frames, std::size_t& read);
    // Writes queued frames while the socket takes them.
    void flush();
    // Lets go of the socket: stops counting its bytes, closes it. Once.
    void finish();

private:
    Channel(int fd, const AuditToken& peer);

    // Writes as much of `frame` from `offset` on as the socket takes without blocking; the count
    // written, or nullopt on failure.
    std::optional<std::size_t> writeNow(const OutgoingFrame& frame, std::size_t offset);
    // One read without blocking into `target`, with the writer's credentials; `own` tells whether they
    // name the peer's process.
    ssize_t receiveOwn(std::uint8_t* target, std::size_t capacity, bool& own);
    void failLocked();

    const int fd_;
    const AuditToken peerToken_;
    const bool local_;
    std::atomic<bool> closed_{false};
    std::atomic<bool> wantsWrite_{false};  // the outbox holds frames; changed under the lock
    std::atomic<bool> checkWriters_{false};  // an admitted peer's pieces must be its own
    std::atomic<bool> namesWriters_{false};  // the kernel passes each piece's writer's process descriptor
    std::atomic<bool> unnamedPiece_{false};  // since admission, a piece came without one that could be read
    FrameReader reader_;  // the watcher's
    std::unique_ptr<std::uint8_t[]> buffer_;  // the watcher's, kReadChunk bytes once read

    std::mutex mutex_;
    std::function<void()> wake_;
    bool finished_ = false;
    std::deque<OutgoingFrame> outbox_;
    std::size_t outboxOffset_ = 0;  // of the first frame
    std::size_t queuedBytes_ = 0;
    bool failed_ = false;
    bool dropped_ = false;  // a frame given to send() will never go whole
};

// The bytes in flight between two ends in this process; see the header comment.
void countLocalBytes(long long delta);

}  // namespace platform::xpc::detail
