#include "platform/ne/tun_flow.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "platform/dispatch/delivery_gate.hpp"
#include "platform/dispatch/io_context.hpp"
#include "platform/dispatch/queue.hpp"
#include "platform/foundation/error.hpp"
#include "platform/log/logger.hpp"
#include "platform/ne/tun_offload.hpp"

namespace platform::ne {

namespace {

constexpr std::size_t kBatchLimit = 64;
// The largest IP packet.
constexpr std::size_t kPacketLimit = 65535;

// Writes all of `iov` as one packet; false when the device took less or failed.
bool writePacket(int fd, const iovec* iov, int count, std::size_t total)
{
    ssize_t n;
    do
        n = ::writev(fd, iov, count);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(total);
}

}  // namespace

struct TunFlow::State : std::enable_shared_from_this<State> {
    State(int fd_, bool offload_)
        : queue(dispatch::Queue::createSerial("ne.flow")),
          descriptor(dispatch::ioContext(), fd_),
          offload(offload_),
          fd(fd_)
    {
        // Small enough to live inside the std::function: queuing a delivery allocates nothing.
        deliverBlock = [this] { deliver(); };
        packets.reserve(kBatchLimit);
        protocols.reserve(kBatchLimit);
        buffer.resize(kPacketLimit + (offload ? offload::kVnetHeaderSize : 0));
    }

    // On the queue.
    void arm()
    {
        descriptor.async_wait(asio::posix::descriptor_base::wait_read, [self = shared_from_this()](std::error_code ec) {
            if (ec)
                return;
            State* state = self.get();
            // The queued block refers to the state by plain pointer; this hold keeps it alive until then.
            state->queuedSelf = std::move(self);
            state->queue->async(state->deliverBlock);
        });
    }

    // On the queue: hands batches to the waiting handlers, one batch each, until the device is empty
    // (then it waits again) or nobody waits.
    void deliver()
    {
        const auto keep = std::move(queuedSelf);
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (closed || handlers.empty()) {
                    waiting = false;
                    return;
                }
            }
            if (!readBatch())
                return;
            if (packets.empty()) {
                arm();
                return;
            }
            ReadHandler handler;
            {
                std::lock_guard lock(mutex);
                if (closed || handlers.empty()) {
                    waiting = false;
                    clearBatch();
                    return;
                }
                handler = std::move(handlers.front());
                handlers.pop_front();
            }
            gate.run([&] { handler(packets, protocols); });
            clearBatch();
        }
    }

    // Reads until the device is empty or the batch is full. False when the device failed: nothing
    // waits on it any more.
    bool readBatch()
    {
        while (packets.size() < kBatchLimit) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return true;
            if (n <= 0) {
                const auto error = foundation::Error::posix(n < 0 ? errno : EIO);
                log::Logger::get("corvane.platform", "ne.flow").error("reading the TUN device failed: %{public}@", error);
                std::function<void(const foundation::Error&)> failed;
                {
                    std::lock_guard lock(mutex);
                    waiting = false;
                    failed = std::move(failureHandler);
                    failureHandler = nullptr;
                }
                if (failed)
                    gate.run([&] { failed(error); });
                return false;
            }
            const auto size = static_cast<std::size_t>(n);
            if (!offload)
                take(buffer.data(), size);
            else if (!offload::splitRead(buffer.data(), size, [this](const std::uint8_t* p, std::size_t length) { take(p, length); }))
                refuse(size);
        }
        return true;
    }

    // A read that is no packet the device announced (splitRead left it as it was): counted, and the
    // first one logged with what it holds, so that a kind of segment the flow cannot take is seen.
    void refuse(std::size_t size)
    {
        if (refused.fetch_add(1, std::memory_order_relaxed) == 0)
            log::Logger::get("corvane.platform", "ne.flow")
                .error("a read from the TUN device was refused, no packet the device announced (%{public}s); later "
                       "ones are counted only",
                       offload::describeRead(buffer.data(), size));
    }

    void take(const std::uint8_t* packet, std::size_t size)
    {
        const std::int32_t protocol = protocolOfPacket(packet, size);
        if (protocol == 0)
            return;
        packets.emplace_back(packet, size);
        protocols.push_back(protocol);
    }

    // On the writer's thread, under fdLock shared: the writable packets in order, consecutive segments
    // of one TCP stream joined into one write.
    WriteCount writeWithHeaders(std::span<const foundation::Data> packets_, std::span<const std::int32_t> protocols_)
    {
        thread_local std::vector<std::span<const std::uint8_t>> spans;
        thread_local std::vector<std::uint8_t> frame;
        spans.clear();
        for (std::size_t i = 0; i < packets_.size(); ++i) {
            if (isWritable(packets_[i], protocols_[i]))
                spans.emplace_back(packets_[i].bytes(), packets_[i].size());
        }
        const offload::WriteCount written = offload::writeJoined(
            spans, frame, [this](const iovec* iov, std::size_t size) { return writePacket(fd, iov, 2, size); });
        return {written.packets, written.bytes};
    }

    // On the writer's thread, under fdLock shared: one write() per writable packet.
    WriteCount writePlain(std::span<const foundation::Data> packets_, std::span<const std::int32_t> protocols_)
    {
        WriteCount written;
        for (std::size_t i = 0; i < packets_.size(); ++i) {
            const auto& p = packets_[i];
            const iovec iov = {const_cast<std::uint8_t*>(p.bytes()), p.size()};
            if (isWritable(p, protocols_[i]) && writePacket(fd, &iov, 1, p.size())) {
                ++written.packets;
                written.bytes += p.size();
            }
        }
        return written;
    }

    void clearBatch()
    {
        packets.clear();
        protocols.clear();
    }

    const std::shared_ptr<dispatch::Queue> queue;
    // Used on the queue only.
    asio::posix::stream_descriptor descriptor;
    std::function<void()> deliverBlock;
    std::shared_ptr<State> queuedSelf;
    std::vector<foundation::Data> packets;
    std::vector<std::int32_t> protocols;
    std::vector<std::uint8_t> buffer;
    const bool offload;
    std::atomic<std::uint64_t> refused{0};

    // Writers share it; closing takes it alone, so no write reaches a descriptor number reused later.
    std::shared_mutex fdLock;
    int fd;

    std::mutex mutex;
    std::function<void(const foundation::Error&)> failureHandler;
    std::deque<ReadHandler> handlers;
    bool waiting = false;  // a wait is armed or a delivery queued or running
    bool closed = false;
    dispatch::DeliveryGate gate;
};

TunFlow::TunFlow(std::unique_ptr<TunDevice> device)
    : state_(std::make_shared<State>(device->release(), device->offload()))
{
}

TunFlow::~TunFlow()
{
    close();
}

void TunFlow::readPacketsWithCompletionHandler(ReadHandler completionHandler)
{
    if (!completionHandler)
        return;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closed)
            return;
        state_->handlers.push_back(std::move(completionHandler));
        if (state_->waiting)
            return;
        state_->waiting = true;
    }
    state_->queue->async([state = state_] { state->deliver(); });
}

TunFlow::WriteCount TunFlow::writePacketsCounting(std::span<const foundation::Data> packets,
                                                  std::span<const std::int32_t> protocols)
{
    if (packets.size() != protocols.size())
        return {};
    std::shared_lock lock(state_->fdLock);
    if (state_->fd < 0)
        return {};
    return state_->offload ? state_->writeWithHeaders(packets, protocols) : state_->writePlain(packets, protocols);
}

void TunFlow::setFailureHandler(std::function<void(const foundation::Error&)> handler)
{
    std::lock_guard lock(state_->mutex);
    state_->failureHandler = std::move(handler);
}

std::uint64_t TunFlow::refusedReads() const
{
    return state_->refused.load(std::memory_order_relaxed);
}

void TunFlow::close()
{
    std::deque<ReadHandler> dropped;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closed)
            return;
        state_->closed = true;
        dropped.swap(state_->handlers);
    }
    state_->gate.close();
    state_->queue->sync([state = state_.get()] {
        std::error_code ignored;
        state->descriptor.cancel(ignored);
        std::unique_lock lock(state->fdLock);
        state->descriptor.close(ignored);
        state->fd = -1;
    });
}

}  // namespace platform::ne
