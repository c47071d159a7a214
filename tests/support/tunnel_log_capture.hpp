#pragma once
// Collects what the extension's tunnel glue logs, for the lifetime of the object: the core-log text
// (logCore) and the "ne.tunnel" entries, debug entries included. Only for test programs that link
// tunnelext_lib. Entries may come from any thread.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "extension/tun/tunnel_log.hpp"

namespace corvane::test {

class TunnelLogCapture {
public:
    struct Entry {
        TunnelLogLevel level;
        std::string text;
        bool operator==(const Entry&) const = default;
    };

    TunnelLogCapture()
    {
        setCoreLogSink([this](std::string_view text) {
            std::lock_guard<std::mutex> g(lock_);
            core_.emplace_back(text);
        });
        setTunnelLogSink(
            [this](TunnelLogLevel level, std::string_view text) {
                std::lock_guard<std::mutex> g(lock_);
                tunnel_.push_back({level, std::string(text)});
            },
            true);
    }
    ~TunnelLogCapture()
    {
        setCoreLogSink(nullptr);
        setTunnelLogSink(nullptr, false);
    }
    TunnelLogCapture(const TunnelLogCapture&) = delete;
    TunnelLogCapture& operator=(const TunnelLogCapture&) = delete;

    // Each logCore call's text, in order.
    std::vector<std::string> core() const
    {
        std::lock_guard<std::mutex> g(lock_);
        return core_;
    }
    // All logCore text joined.
    std::string core_text() const
    {
        std::string all;
        for (const auto& t : core())
            all += t;
        return all;
    }
    std::vector<Entry> tunnel() const
    {
        std::lock_guard<std::mutex> g(lock_);
        return tunnel_;
    }
    // The texts of the debug entries, in order.
    std::vector<std::string> debug() const
    {
        std::vector<std::string> out;
        for (const auto& e : tunnel())
            if (e.level == TunnelLogLevel::Debug)
                out.push_back(e.text);
        return out;
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(lock_);
        core_.clear();
        tunnel_.clear();
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> core_;
    std::vector<Entry> tunnel_;
};

}  // namespace corvane::test
