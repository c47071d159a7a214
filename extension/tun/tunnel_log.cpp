#include "extension/tun/tunnel_log.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "extension/tun/display_text.hpp"

namespace {

// Each sink is replaced whole; a caller copies the pointer under the lock and calls it outside, so a
// sink may log again or be swapped while it runs.
struct Sinks {
    std::mutex lock;
    std::shared_ptr<const CoreLogSink> core;
    std::shared_ptr<const TunnelLogSink> tunnel;
};

Sinks& sinks()
{
    static Sinks s;
    return s;
}

std::atomic<bool> debug_enabled{false};

// The innermost budget of this thread, or null.
thread_local LogBudget* current_budget = nullptr;

// Whether an entry of `size` bytes may be written under this thread's budget.
bool withinBudget(std::size_t size) noexcept
{
    return current_budget == nullptr || current_budget->take(size);
}

template <typename Sink>
std::shared_ptr<const Sink> snapshot(const std::shared_ptr<const Sink>& slot)
{
    std::lock_guard<std::mutex> g(sinks().lock);
    return slot;
}

template <typename Sink>
std::shared_ptr<const Sink> wrap(Sink sink)
{
    return sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
}

}  // namespace

void setCoreLogSink(CoreLogSink sink)
{
    auto next = wrap(std::move(sink));
    std::lock_guard<std::mutex> g(sinks().lock);
    sinks().core.swap(next);
}

void setTunnelLogSink(TunnelLogSink sink, bool debugEnabled)
{
    auto next = wrap(std::move(sink));
    const bool wanted = debugEnabled && next != nullptr;
    {
        std::lock_guard<std::mutex> g(sinks().lock);
        sinks().tunnel.swap(next);
    }
    debug_enabled.store(wanted, std::memory_order_relaxed);
}

bool tunnelDebugEnabled() noexcept
{
    return debug_enabled.load(std::memory_order_relaxed);
}

void logCore(std::string_view text)
{
    const auto sink = snapshot(sinks().core);
    if (!sink)
        return;
    try {
        // The budget counts what the log gets: escapes make a text longer.
        const std::string shown = displayText(text, kLogRecordLimit, LineFeeds::Keep);
        if (withinBudget(shown.size()))
            (*sink)(shown);
    } catch (...) {
        // A log line is never worth a failure of the code that wrote it.
    }
}

void logTunnel(TunnelLogLevel level, std::string_view text)
{
    if (level == TunnelLogLevel::Debug && !tunnelDebugEnabled())
        return;
    const auto sink = snapshot(sinks().tunnel);
    if (!sink)
        return;
    try {
        const std::string shown = displayText(text, kLogRecordLimit, LineFeeds::Keep);
        if (level == TunnelLogLevel::Debug || withinBudget(shown.size()))
            (*sink)(level, shown);
    } catch (...) {
    }
}

LogBudget::LogBudget(std::string what, std::size_t bytes)
    : what_(std::move(what)), bytes_(bytes), outer_(std::exchange(current_budget, this))
{
}

LogBudget::~LogBudget()
{
    current_budget = outer_;
    if (droppedEntries_ == 0 || what_.empty())
        return;
    try {
        logCore(what_ + ": " + std::to_string(droppedEntries_) + " more log lines (" + std::to_string(droppedBytes_) +
                " bytes) not logged\n");
    } catch (...) {
    }
}

bool LogBudget::take(std::size_t size) noexcept
{
    if (droppedEntries_ == 0 && size <= bytes_ - used_ && (outer_ == nullptr || outer_->take(size))) {
        used_ += size;
        return true;
    }
    ++droppedEntries_;
    droppedBytes_ += size;
    return false;
}
