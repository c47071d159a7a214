#pragma once
// Where the external-key code writes its log lines: the receiver installed for the calling thread, if
// any. Each line is handed over whole, ending in a newline.

#include <functional>
#include <string>

namespace corvane::xkey_detail {

using ThreadLogSink = std::function<void(const std::string& line)>;

// Installs `sink` for the calling thread (empty: lines are dropped); returns the previous one.
ThreadLogSink set_thread_log_sink(ThreadLogSink sink);
// True when the calling thread has a receiver; lets callers skip formatting otherwise.
bool thread_log_enabled() noexcept;
// Hands `line` to the calling thread's receiver. Never throws.
void thread_log(const std::string& line) noexcept;

}  // namespace corvane::xkey_detail
