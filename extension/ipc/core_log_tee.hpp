#pragma once
// The core log: lines that go to the unified log and, as records, to the user agent, which spools them
// into the user's connection log files. `logCore` (the core's own lines, category "ne.core") and the
// default-level entries of `logTunnel` ("ne.tunnel") come here once the tee is installed as their sink
// (extension/tun/tunnel_log.hpp); the provider's other lines go to the unified log only.
//
// A record is "<milliseconds since 1970>\t<text>", the text's lines without trailing carriage returns
// joined by line feeds: one record per log call. Records wait in a bounded buffer (5000 records, 4 MiB;
// the oldest go first and are counted) until a background tee on the serial queue
// "corvane.ne.corelog.tee" sends them, at most 200 per call, to the agent connection of the session
// owner, the user the tunnel runs for. A send is started only while none is in flight; a burst of 200
// records is sent at once, fewer wait 250 ms; a send that never completes is released after 30 s. A
// failed send keeps its records for a later attempt; an owner change discards the previous owner's
// records, and the counts of dropped and discarded records are reported to the agent as lines of their
// own.
//
// Thread safety: the log entry points and the owner may be called from any thread; sends, watchdogs
// and owner-change flushes run on the tee queue; completions arrive on the XPC threads. No exception
// leaves a block of the tee.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/queue.hpp"
#include "platform/dispatch/timer.hpp"
#include "platform/foundation/error.hpp"
#include "platform/log/logger.hpp"
#include "shared/user_agent_xpc.hpp"

class XPCService;

class CoreLogTee : public std::enable_shared_from_this<CoreLogTee> {
public:
    static constexpr std::size_t kMaxRecords = 5000;
    static constexpr std::uint64_t kMaxBytes = 4194304;
    static constexpr std::size_t kMaxRecordsPerSend = 200;
    static constexpr auto kFlushDelay = std::chrono::milliseconds(250);
    static constexpr auto kWatchdog = std::chrono::seconds(30);

    // The agent of `owner` as a proxy whose failed calls run `onError`; null when the owner has no agent
    // connection.
    using AgentSource = std::function<std::shared_ptr<CRVNUserAgentXPC>(
        std::uint32_t owner, std::function<void(const platform::foundation::Error&)> onError)>;

    // One send: its records and what it reports.
    struct Batch {
        std::vector<std::string> records;
        std::uint64_t dropped = 0;    // the dropped count it reports
        std::uint64_t discarded = 0;  // the discarded count it reports
        std::uint32_t owner = 0;
        std::uint64_t generation = 0;
        std::atomic<bool> settled{false};
    };

    // The agent of a service: the owner's agent connection (XPCService::ownerValidatedUserAgentConnection)
    // of the service `service` returns (none: no agent).
    static AgentSource agentOf(std::function<std::shared_ptr<XPCService>()> service);
    // The process's tee: it reaches the agent through XPCService::shared().
    static CoreLogTee& shared();
    // A tee of its own, for tests.
    static std::shared_ptr<CoreLogTee> create(AgentSource source);

    // Writes each line of `text` to `logger` and buffers the text as one record.
    void logAndBufferLines(const platform::log::Logger& logger, std::string_view text);
    // Sets the session owner; a change (after the first setting) discards the buffered records.
    void setCoreLogSessionOwner(std::uint32_t uid);
    // Queues an immediate flush on the tee queue.
    void requestCoreLogFlush();
    // Sends one batch; on the tee queue only.
    void flushCoreLogToAgent();
    // Settles `batch` (once; later calls do nothing).
    void completeCoreLogSend(const std::shared_ptr<Batch>& batch, bool success);

    // Makes this tee the sink of logCore and of logTunnel's default entries (debug entries go to the
    // unified log only, when it wants them).
    void installAsLogSinks();

    // What the buffer holds now.
    std::size_t bufferedRecords() const;
    std::uint64_t bufferedBytes() const;

private:
    struct Private {};

public:
    CoreLogTee(Private, AgentSource source);

private:
    void armFlush();
    void watchdogFired(std::uint64_t generation);
    // Oldest records out until the limits hold; under the mutex.
    void trimLocked();

    const AgentSource source_;
    const std::shared_ptr<platform::dispatch::Queue> queue_;
    std::atomic<std::uint32_t> owner_;

    mutable std::mutex mutex_;
    std::deque<std::string> buffer_;
    std::uint64_t bufferedBytes_ = 0;
    std::uint64_t dropped_ = 0;
    std::uint64_t discarded_ = 0;
    bool ownerSet_ = false;
    bool flushArmed_ = false;
    // An immediate flush is queued and has not started: a burst of log lines queues one, not one each.
    bool flushQueued_ = false;
    bool sendInFlight_ = false;
    std::uint64_t sendGeneration_ = 0;
    std::shared_ptr<platform::dispatch::Cancelable> watchdog_;
};

// The process's tee (CoreLogTee::shared()).
void setCoreLogSessionOwner(std::uint32_t uid);
void requestCoreLogFlush();
// Installs the process's tee as the sink of logCore and logTunnel.
void installCoreLogTee();
