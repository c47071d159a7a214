/*
 * Copies log text to the unified log and hands the same text, as time-stamped records, to the
 * session owner's user agent in batches. A log call appends to a buffer under `mutex_` and either
 * arms a delayed flush or queues one at once. The flush moves a batch out, marks a send in flight
 * and calls the agent. The reply, the proxy's error handler or a local failure then settles the
 * batch, while a watchdog frees the slot if none comes. Agent calls, timers and cancels stay
 * outside the mutex, because a completion takes it again.
 */
#include "extension/ipc/core_log_tee.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <exception>
#include <utility>

#include "extension/ipc/xpc_service.hpp"
#include "extension/tun/tunnel_log.hpp"
#include "platform/dispatch/clock.hpp"
#include "platform/foundation/unicode.hpp"
#include "platform/foundation/value.hpp"
#include "platform/log/sink.hpp"

namespace {

const platform::log::Logger& coreLogger()
{
    static const auto& log = platform::log::Logger::get("corvane.connect", "ne.core");
    return log;
}

const platform::log::Logger& tunnelLogger()
{
    static const auto& log = platform::log::Logger::get("corvane.connect", "ne.tunnel");
    return log;
}

// The calendar time in whole milliseconds since 1970 (never negative), as records carry it.
struct Milliseconds {
    // Not null-terminated, so read it through `view()`; 24 characters hold any 64-bit count, which
    // needs at most 19 digits.
    char digits[24];
    std::size_t size;
    std::string_view view() const { return {digits, size}; }
};

Milliseconds nowMilliseconds()
{
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
        platform::dispatch::wallNow().time_since_epoch());
    Milliseconds ms{};
    const auto end = std::to_chars(ms.digits, ms.digits + sizeof ms.digits, std::max<std::int64_t>(since.count(), 0)).ptr;
    ms.size = static_cast<std::size_t>(end - ms.digits);
    return ms;
}

// Calls `line` with each line of `text`: split at line feeds (a final line feed adds no empty line),
// each without its trailing carriage returns.
template <typename F>
void forEachLine(std::string_view text, F&& line)
{
    // For example "a\r\n\nb\n" gives "a", "" and "b": the blank line in the middle counts, the end
    // after the last line feed does not.
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view one = text.substr(0, end);
        while (!one.empty() && one.back() == '\r')
            one.remove_suffix(1);
        line(one);
        // Needed for text without a final line feed: `npos + 1` wraps to 0, so nothing would be
        // removed and the loop would never end.
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
}

// Runs one block of the tee: nothing it throws leaves it (a queue or an XPC handler would end the
// process), it is logged instead.
template <typename F>
void guarded(F&& work) noexcept
{
    try {
        work();
    } catch (const std::exception& e) {
        tunnelLogger().error("[corelog] tee step failed: %{public}s", e.what());
    } catch (...) {
        tunnelLogger().error("[corelog] tee step failed");
    }
}

std::string countLine(const std::string& time, std::uint64_t count, const char* what)
{
    return time + "\t[" + std::to_string(count) + " core log line(s) " + what + "]";
}

}  // namespace

CoreLogTee::AgentSource CoreLogTee::agentOf(std::function<std::shared_ptr<XPCService>()> service)
{
    return [service = std::move(service)](std::uint32_t owner, std::function<void(const platform::foundation::Error&)> onError)
               -> std::shared_ptr<CRVNUserAgentXPC> {
        // The service and its connection are looked up for each send, so an agent that connects
        // later is found by the next flush. With a null result `onError` never runs; the caller
        // has to settle the batch itself.
        const auto xpcService = service();
        const auto connection = xpcService ? xpcService->ownerValidatedUserAgentConnection(owner) : nullptr;
        if (!connection)
            return nullptr;
        return connection->remoteObjectProxyWithErrorHandler<CRVNUserAgentXPC>(std::move(onError));
    };
}

CoreLogTee& CoreLogTee::shared()
{
    // Never destroyed: log calls may come from threads that outlive main.
    // The owning pointer itself stays reachable from a static, so the leak checker does not count it.
    static std::shared_ptr<CoreLogTee>* const holder =
        new std::shared_ptr<CoreLogTee>(create(agentOf(&XPCService::shared)));
    return **holder;
}

std::shared_ptr<CoreLogTee> CoreLogTee::create(AgentSource source)
{
    // The blocks and callbacks use `weak_from_this()`, which yields a live pointer only when a
    // `shared_ptr` owns the object.
    return std::make_shared<CoreLogTee>(Private{}, std::move(source));
}

CoreLogTee::CoreLogTee(Private, AgentSource source)
    : source_(std::move(source)), queue_(platform::dispatch::Queue::createSerial("corvane.ne.corelog.tee")),
      owner_(kNoUser)
{
}

std::size_t CoreLogTee::bufferedRecords() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return buffer_.size();
}

std::uint64_t CoreLogTee::bufferedBytes() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return bufferedBytes_;
}

void CoreLogTee::trimLocked()
{
    // A record bigger than the byte limit removes everything older and then itself, each counted
    // as dropped. The loop ends at the latest with an empty buffer, where both sums are zero; that
    // holds only while every push and pop adjusts `bufferedBytes_` by the whole record, stamp
    // included.
    while (buffer_.size() > kMaxRecords || bufferedBytes_ > kMaxBytes) {
        bufferedBytes_ -= buffer_.front().size();
        buffer_.pop_front();
        ++dropped_;
    }
}

void CoreLogTee::logAndBufferLines(const platform::log::Logger& logger, std::string_view text)
{
    const Milliseconds time = nowMilliseconds();
    // The unified log first, outside the buffer's mutex.
    forEachLine(text, [&](std::string_view line) { logger.log("%{public}s", line); });

    // The record: the time, a TAB, the lines joined; empty lines before the first text vanish, those
    // after it stay.
    std::string record;
    record.reserve(time.size + 1 + text.size());
    record.append(time.view()).append(1, '\t');
    const std::size_t prefix = record.size();
    // The separator goes in only once the record has text. "\n\nfoo\r\n\nbar\n" therefore becomes
    // "foo\n\nbar": two leading blanks gone, the inner one kept.
    forEachLine(text, [&](std::string_view line) {
        if (record.size() > prefix)
            record += '\n';
        record += line;
    });
    // Text made only of blank lines leaves no record, though its lines did reach the unified log.
    if (record.size() == prefix)
        return;

    bool arm = false;
    bool now = false;
    {
        std::lock_guard<std::mutex> g(mutex_);
        bufferedBytes_ += record.size();
        buffer_.push_back(std::move(record));
        trimLocked();
        // The 199th waiting record still relies on the delayed flush; the 200th fills a batch and
        // asks for one at once. Each flag lets a single request of its kind stand, and the flush
        // clears both when it starts.
        if (buffer_.size() < kMaxRecordsPerSend) {
            arm = !flushArmed_;
            flushArmed_ = true;
        } else if (!sendInFlight_) {
            // While a send is in flight a flush would do nothing; its completion brings the next one.
            now = !flushQueued_;
            flushQueued_ = true;
        }
    }
    if (arm)
        armFlush();
    if (now)
        requestCoreLogFlush();
}

void CoreLogTee::armFlush()
{
    platform::dispatch::after(kFlushDelay, queue_, [weak = weak_from_this()] {
        if (const auto self = weak.lock())
            guarded([&] { self->flushCoreLogToAgent(); });
    });
}

void CoreLogTee::requestCoreLogFlush()
{
    queue_->async([weak = weak_from_this()] {
        if (const auto self = weak.lock())
            guarded([&] { self->flushCoreLogToAgent(); });
    });
}

void CoreLogTee::setCoreLogSessionOwner(std::uint32_t uid)
{
    const std::uint32_t old = owner_.exchange(uid);
    std::size_t removed = 0;
    {
        std::lock_guard<std::mutex> g(mutex_);
        // The first setting keeps what was logged before an owner was known, so those records go
        // to that owner. Later, 501 to 502 with 30 records waiting clears them and adds 30 to
        // `discarded_`; setting 501 again keeps them.
        if (ownerSet_ && uid != old) {
            removed = buffer_.size();
            buffer_.clear();
            bufferedBytes_ = 0;
            discarded_ += removed;
        }
        ownerSet_ = true;
    }
    if (removed > 0)
        tunnelLogger().log(
            "[corelog] owner %{public}u -> %{public}u \xe2\x80\x94 discarded %{public}zu buffered line(s) from the "
            "previous session",
            old, uid, removed);
    tunnelLogger().log("[corelog] session owner = %{public}u", uid);
    requestCoreLogFlush();
}

void CoreLogTee::flushCoreLogToAgent()
{
    auto batch = std::make_shared<Batch>();
    std::shared_ptr<platform::dispatch::Cancelable> previousWatchdog;
    {
        std::lock_guard<std::mutex> g(mutex_);
        // Cleared before the early return too; a flag left set would stop later log lines from
        // asking for a flush.
        flushArmed_ = false;
        flushQueued_ = false;
        // With an empty buffer the dropped and discarded counts wait as well; they travel with the
        // next batch that has a record.
        if (sendInFlight_ || buffer_.empty())
            return;
        // The counts are copied, not reset, and come off only when the agent accepts. If 7 are
        // reported and 3 more drop during the send, success leaves 3 for the next batch.
        batch->dropped = dropped_;
        batch->discarded = discarded_;
        batch->owner = owner_.load();
        const std::size_t n = std::min(buffer_.size(), kMaxRecordsPerSend);
        batch->records.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            bufferedBytes_ -= buffer_.front().size();
            batch->records.push_back(std::move(buffer_.front()));
            buffer_.pop_front();
        }
        // Flag, generation and watchdog change together under the mutex, so a completion or
        // watchdog sees either the whole send or none of it.
        sendInFlight_ = true;
        batch->generation = sendGeneration_;
        previousWatchdog = std::move(watchdog_);
        watchdog_ = platform::dispatch::after(
            kWatchdog, queue_, [weak = weak_from_this(), generation = batch->generation] {
                if (const auto self = weak.lock())
                    guarded([&] { self->watchdogFired(generation); });
            });
    }
    // Cancelled outside the mutex: a cancel never waits on the buffer.
    if (previousWatchdog)
        previousWatchdog->cancel();

    const std::weak_ptr<CoreLogTee> weak = weak_from_this();
    try {
        // The handler and the reply hold the batch, so its records survive until the outcome is
        // known, but hold the tee only weakly. Whichever of them comes first settles the batch.
        const auto agent = source_(batch->owner, [weak, batch](const platform::foundation::Error& error) {
            tunnelLogger().error("[corelog] tee send failed: %{public}@", error);
            if (const auto self = weak.lock())
                guarded([&] { self->completeCoreLogSend(batch, false); });
        });
        if (!agent) {
            completeCoreLogSend(batch, false);
            return;
        }
        platform::foundation::Array lines;
        // Room for the two count lines that may come ahead of the records.
        lines.reserve(batch->records.size() + 2);
        const std::string time(nowMilliseconds().view());
        if (batch->discarded > 0)
            lines.emplace_back(countLine(time, batch->discarded, "discarded \xe2\x80\x94 session owner changed"));
        if (batch->dropped > 0)
            lines.emplace_back(countLine(time, batch->dropped, "dropped \xe2\x80\x94 buffer full"));
        for (const auto& record : batch->records) {
            // Records are copied into the message, never moved, because a failed send puts the
            // originals back. Only the message gets the marker in place of a record that is not
            // valid UTF-8.
            if (platform::foundation::isValidUTF8(record)) {
                lines.emplace_back(record);
                continue;
            }
            // The marker keeps the record's own time stamp (the text before its first TAB).
            const auto tab = record.find('\t');
            const std::string stamp = tab == std::string::npos ? time : record.substr(0, tab);
            lines.emplace_back(stamp + "\t[1 core log line dropped \xe2\x80\x94 not valid UTF-8]");
        }
        agent->appendCoreLogLines(platform::foundation::Value(std::move(lines)),
                                  [weak, batch](bool accepted, CRVNUserAgentXPC::Error) {
                                      if (const auto self = weak.lock())
                                          guarded([&] { self->completeCoreLogSend(batch, accepted); });
                                  });
    } catch (const std::exception& e) {
        tunnelLogger().error("[corelog] tee send failed: %{public}s", e.what());
        completeCoreLogSend(batch, false);
    }
}

void CoreLogTee::completeCoreLogSend(const std::shared_ptr<Batch>& batch, bool success)
{
    // The exchange lets one caller through, so a reply and an error for the same send cannot put
    // the records back twice.
    if (!batch || batch->settled.exchange(true))
        return;
    bool arm = false;
    std::shared_ptr<platform::dispatch::Cancelable> watchdog;
    {
        std::lock_guard<std::mutex> g(mutex_);
        // A completion that comes after the watchdog released its send settles only its own batch: the
        // newer send keeps its in-flight flag, its generation and its watchdog, so sends never overlap.
        const bool current = sendInFlight_ && batch->generation == sendGeneration_;
        if (current) {
            // The new number makes a watchdog that is already on its way find a mismatch and do
            // nothing.
            ++sendGeneration_;
            sendInFlight_ = false;
            watchdog = std::move(watchdog_);
        }
        if (success) {
            // The minimum prevents wrapping below zero. A send released by the watchdog and its
            // successor can both report the same 5 drops; if both succeed, the first takes 5 and
            // the second takes 0.
            dropped_ -= std::min(dropped_, batch->dropped);
            discarded_ -= std::min(discarded_, batch->discarded);
            // Only success arms the next flush for what is still waiting. A failure does not, so
            // an absent agent is not called over and over.
            if (current && !buffer_.empty() && !flushArmed_) {
                flushArmed_ = true;
                arm = true;
            }
        } else if (owner_.load() == batch->owner) {
            // Back to the front in their order; the next log line or agent connection brings a flush.
            for (auto it = batch->records.rbegin(); it != batch->records.rend(); ++it) {
                bufferedBytes_ += it->size();
                buffer_.push_front(std::move(*it));
            }
            // New records may have filled the buffer during the send. The returned ones are now
            // the oldest, so they are the first to go.
            trimLocked();
        } else {
            // The owner changed during the send, and these records must not reach the new one.
            // They were no longer in the buffer when it was cleared, so they are counted here.
            discarded_ += batch->records.size();
        }
        batch->records.clear();
    }
    if (watchdog)
        watchdog->cancel();
    if (arm)
        armFlush();
}

void CoreLogTee::watchdogFired(std::uint64_t generation)
{
    {
        std::lock_guard<std::mutex> g(mutex_);
        // The generation tells this send from a newer one: the watchdog of send 4 does nothing
        // once send 5 is under way.
        if (!sendInFlight_ || sendGeneration_ != generation)
            return;
        ++sendGeneration_;
        sendInFlight_ = false;
        watchdog_.reset();
    }
    tunnelLogger().error("[corelog] tee send never completed \xe2\x80\x94 unblocking");
    // The stuck batch keeps its records; a late failure can still return them. This flush sends
    // what the buffer holds now, and may run directly because the watchdog is already on the tee
    // queue.
    flushCoreLogToAgent();
}

void CoreLogTee::installAsLogSinks()
{
    const std::weak_ptr<CoreLogTee> weak = weak_from_this();
    // The sinks hold the tee weakly, so installing them does not keep it alive; once it is gone,
    // these lines are skipped.
    setCoreLogSink([weak](std::string_view text) {
        if (const auto self = weak.lock())
            self->logAndBufferLines(coreLogger(), text);
    });
    const auto sink = platform::log::sink();
    setTunnelLogSink(
        [weak](TunnelLogLevel level, std::string_view text) {
            if (level == TunnelLogLevel::Debug) {
                tunnelLogger().debug("%{public}s", text);
                return;
            }
            if (const auto self = weak.lock())
                self->logAndBufferLines(tunnelLogger(), text);
        },
        sink && sink->accepts(platform::log::Level::Debug));
}

void setCoreLogSessionOwner(std::uint32_t uid)
{
    CoreLogTee::shared().setCoreLogSessionOwner(uid);
}

void requestCoreLogFlush()
{
    CoreLogTee::shared().requestCoreLogFlush();
}

void installCoreLogTee()
{
    CoreLogTee::shared().installAsLogSinks();
}
