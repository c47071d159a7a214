#include "core/corvane/openssl/xkey/thread_log.hpp"

#include <utility>

namespace corvane::xkey_detail {

namespace {
thread_local ThreadLogSink thread_sink;
}

ThreadLogSink set_thread_log_sink(ThreadLogSink sink)
{
    return std::exchange(thread_sink, std::move(sink));
}

bool thread_log_enabled() noexcept
{
    return static_cast<bool>(thread_sink);
}

void thread_log(const std::string& line) noexcept
{
    try {
        if (thread_sink)
            thread_sink(line);
    } catch (...) {
        // A failing receiver must not take the signing path down with it; the line is lost.
    }
}

}  // namespace corvane::xkey_detail
