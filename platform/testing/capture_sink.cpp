/*
 * Collects log records under a mutex and lets a test wait for one by its text. write() appends and
 * wakes the waiters, which search the records again.
 */
#include "platform/testing/capture_sink.hpp"

#include <algorithm>

namespace platform::testing {

void CaptureSink::write(const log::Record& record)
{
    {
        std::lock_guard lock(mutex_);
        records_.push_back(record);
    }
    // Notified after the lock is released, so a woken waiter need not block on it.
    written_.notify_all();
}

std::vector<log::Record> CaptureSink::records() const
{
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<std::string> CaptureSink::messages() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.reserve(records_.size());
    for (const auto& r : records_)
        out.push_back(r.message);
    return out;
}

bool CaptureSink::contains(std::string_view text) const
{
    std::lock_guard lock(mutex_);
    return containsLocked(text);
}

bool CaptureSink::waitFor(std::string_view text, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    // The search also runs before the first wait, so a record written earlier counts at once.
    return written_.wait_for(lock, timeout, [&] { return containsLocked(text); });
}

// The caller holds mutex_. An empty `text` matches any record.
bool CaptureSink::containsLocked(std::string_view text) const
{
    return std::any_of(records_.begin(), records_.end(),
                       [&](const log::Record& r) { return r.message.find(text) != std::string::npos; });
}

void CaptureSink::clear()
{
    std::lock_guard lock(mutex_);
    records_.clear();
}

}  // namespace platform::testing
