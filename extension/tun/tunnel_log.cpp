#include "extension/tun/tunnel_log.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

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
        (*sink)(text);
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
        (*sink)(level, text);
    } catch (...) {
    }
}

std::string logExcerpt(std::string_view text, std::size_t limit)
{
    if (text.size() <= limit)
        return std::string(text);
    // A cut inside a UTF-8 sequence drops the sequence's first bytes too (a sequence has at most four).
    std::size_t cut = limit;
    for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80; ++back)
        --cut;
    std::string out(text.substr(0, cut));
    out += "... [" + std::to_string(text.size()) + " bytes]";
    if (text.back() == '\n')
        out += '\n';
    return out;
}
