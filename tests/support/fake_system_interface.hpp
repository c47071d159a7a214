#pragma once
// A system interface for tests of the extension's tunnel glue. It records every call as a line of text
// (with the arguments that matter) in call order, keeps the last pending configuration and copies of
// written packets, answers from scripted values, counts autorelease scopes, and delivers packet batches
// to the current handler from a thread of its own, as the system's packet flow does (stopping, with the
// rest waiting as in a device, when the handler answers false, until resumeReceivingPackets).
// Header-only; only for test programs that link tunnelext_lib. Callable from any thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/corvane/foundation/exception.hpp"
#include "extension/tun/system_interface.hpp"

namespace corvane::test {

// A system packet owning a copy of its bytes; counts the packets alive so that a test can see every one
// released.
class FakePacket : public ISystemInterface::IPacket {
public:
    // `claimed_size`: the size the packet reports instead of its bytes' (a broken system packet).
    explicit FakePacket(std::vector<std::uint8_t> bytes, std::optional<std::int32_t> claimed_size = std::nullopt)
        : bytes_(std::move(bytes)), size_(claimed_size.value_or(static_cast<std::int32_t>(bytes_.size())))
    {
        ++alive();
    }
    ~FakePacket() override { --alive(); }
    const std::uint8_t* data() const override { return bytes_.data(); }
    std::int32_t size() const override { return size_; }

    static std::atomic<int>& alive()
    {
        static std::atomic<int> n{0};
        return n;
    }

private:
    std::vector<std::uint8_t> bytes_;
    std::int32_t size_;
};

class FakeSystemInterface : public ISystemInterface {
public:
    struct Written {
        std::vector<std::uint8_t> bytes;
        std::int32_t version;
    };

    FakeSystemInterface() : flow_([this] { run_flow(); }) {}
    ~FakeSystemInterface() override
    {
        {
            std::lock_guard<std::mutex> g(lock_);
            quit_ = true;
        }
        wake_.notify_all();
        flow_.join();
    }
    FakeSystemInterface(const FakeSystemInterface&) = delete;
    FakeSystemInterface& operator=(const FakeSystemInterface&) = delete;

    // --- Scripted answers (set before the calls) ---
    std::atomic<bool> apply_result{true};
    // What lastApplyFailure answers (why the system refused an apply that answered false).
    std::string apply_failure;
    std::atomic<bool> send_result{true};
    // When set, applyNetworkConfig refuses the settings as the provider's adapter refuses invalid ones:
    // SettingsRefused with this reason.
    std::optional<std::string> apply_invalid;
    // When set, applyNetworkConfig fails as the adapter does where the system lost its settings: fatal
    // TUN_SETUP_FAILED with "network settings lost: " and this reason.
    std::optional<std::string> apply_lost;
    // What ipv6LeftOut answers.
    std::string ipv6_left_out;
    // With send_result, a batch's packet at this index is refused alone; the others go.
    std::atomic<std::size_t> refuse_index{static_cast<std::size_t>(-1)};
    // What refusedReads answers.
    std::atomic<std::uint64_t> refused_reads{0};

    // --- What happened ---
    std::vector<std::string> calls() const
    {
        std::lock_guard<std::mutex> g(lock_);
        return calls_;
    }
    // The calls whose line starts with `prefix`.
    std::vector<std::string> calls_of(const std::string& prefix) const
    {
        std::vector<std::string> out;
        for (const auto& c : calls())
            if (c.rfind(prefix, 0) == 0)
                out.push_back(c);
        return out;
    }
    void clear_calls()
    {
        std::lock_guard<std::mutex> g(lock_);
        calls_.clear();
    }
    TunConfigBuilder::PendingConfig last_config() const
    {
        std::lock_guard<std::mutex> g(lock_);
        return last_config_;
    }
    std::vector<Written> written() const
    {
        std::lock_guard<std::mutex> g(lock_);
        return written_;
    }
    int autorelease_scopes() const { return autorelease_scopes_.load(); }
    bool has_handler() const
    {
        std::lock_guard<std::mutex> g(lock_);
        return handler_ != nullptr;
    }

    // --- The packet flow ---
    // Queues a batch for the flow thread, which hands it to the handler current at that time (or drops
    // it without one).
    void deliver(PacketList batch)
    {
        {
            std::lock_guard<std::mutex> g(lock_);
            queue_.push_back(std::move(batch));
        }
        wake_.notify_all();
    }
    // Waits until the flow thread has handed over every queued batch, or stopped reading because the
    // handler said so (the rest waits "in the device").
    void drain()
    {
        std::unique_lock<std::mutex> g(lock_);
        idle_.wait(g, [this] { return (queue_.empty() || held_) && !delivering_; });
    }
    // Whether reading stopped at the handler's answer and waits for resumeReceivingPackets.
    bool reading_held() const
    {
        std::lock_guard<std::mutex> g(lock_);
        return held_;
    }
    // Batches still waiting "in the device".
    std::size_t waiting_batches() const
    {
        std::lock_guard<std::mutex> g(lock_);
        return queue_.size();
    }

    // --- ISystemInterface ---
    bool sendPacket(const std::uint8_t* data, std::int32_t length, std::int32_t ipVersion) override
    {
        std::lock_guard<std::mutex> g(lock_);
        calls_.push_back("sendPacket " + std::to_string(length) + " " + std::to_string(ipVersion));
        written_.push_back({std::vector<std::uint8_t>(data, data + length), ipVersion});
        return send_result.load();
    }
    // A batch is one call line, "sendPackets <count>"; its packets are written as sendPacket's are,
    // but for the one at refuse_index.
    Sent sendPackets(std::span<const OutgoingPacket> packets) override
    {
        std::lock_guard<std::mutex> g(lock_);
        calls_.push_back("sendPackets " + std::to_string(packets.size()));
        Sent sent;
        for (std::size_t i = 0; i < packets.size(); ++i) {
            const OutgoingPacket& p = packets[i];
            if (!send_result.load() || i == refuse_index.load())
                continue;
            written_.push_back({std::vector<std::uint8_t>(p.data, p.data + p.length), p.ipVersion});
            ++sent.packets;
            sent.bytes += static_cast<std::uint64_t>(p.length);
        }
        return sent;
    }
    std::uint64_t refusedReads() override { return refused_reads.load(); }
    void resumeReceivingPackets() override
    {
        {
            std::lock_guard<std::mutex> g(lock_);
            calls_.push_back("resumeReceivingPackets");
            if (held_)
                held_ = false;
            else
                ++early_resumes_;  // before the handler's answer came back
        }
        wake_.notify_all();
    }
    void startReceivingPackets(PacketHandler handler) override
    {
        std::lock_guard<std::mutex> g(lock_);
        calls_.push_back("startReceivingPackets");
        handler_ = std::make_shared<PacketHandler>(std::move(handler));
    }
    void stopReceivingPackets() override
    {
        std::lock_guard<std::mutex> g(lock_);
        calls_.push_back("stopReceivingPackets");
        handler_.reset();
    }
    bool applyNetworkConfig(const TunConfigBuilder::PendingConfig& config, const std::string& remoteAddress) override
    {
        std::lock_guard<std::mutex> g(lock_);
        calls_.push_back("applyNetworkConfig " + remoteAddress);
        last_config_ = config;
        if (apply_invalid)
            throw SettingsRefused(*apply_invalid);
        if (apply_lost)
            throw ErrorCode(Error::TUN_SETUP_FAILED, true, "network settings lost: " + *apply_lost);
        return apply_result.load();
    }
    std::string lastApplyFailure() override { return apply_failure; }
    std::string ipv6LeftOut() override
    {
        std::lock_guard<std::mutex> g(lock_);
        return ipv6_left_out;
    }
    void clearNetworkConfig(bool transient) override { record(std::string("clearNetworkConfig ") + (transient ? "1" : "0")); }
    void onTunnelStarted() override { record("onTunnelStarted"); }
    void onTunnelStopped() override { record("onTunnelStopped"); }
    void beginReasserting() override { record("beginReasserting"); }
    void onEvent(const VpnEvent& e) override
    {
        record("onEvent " + e.name + " " + e.info + " " + (e.error ? "1" : "0") + (e.fatal ? "1" : "0"));
    }
    void onAppControlMessage(const std::string& protocol, const std::string& message) override
    {
        record("onAppControlMessage " + protocol + " " + message);
    }
    std::string keychainSign(const std::string& alias, const std::string&, const std::string&, const std::string&,
                             std::string& error) override
    {
        record("keychainSign " + alias);
        error = "not scripted";
        return {};
    }
    bool dpcEpkiCert(std::string&, std::string&, std::string& error) override
    {
        record("dpcEpkiCert");
        error = "not scripted";
        return false;
    }
    std::string dpcEpkiSign(const std::string&, const std::string&, const std::string&, const std::string&,
                            std::string& error) override
    {
        record("dpcEpkiSign");
        error = "not scripted";
        return {};
    }
    std::string tokenCert(const std::string& keyid, std::string& error) override
    {
        record("tokenCert " + keyid);
        error = "not scripted";
        return {};
    }
    std::string tokenSign(const std::string& keyid, const std::string&, const std::string&, const std::string&,
                          std::string& error) override
    {
        record("tokenSign " + keyid);
        error = "not scripted";
        return {};
    }
    std::string keychainCert(const std::string& alias, std::string& error) override
    {
        record("keychainCert " + alias);
        error = "not scripted";
        return {};
    }
    void runInAutoreleasePool(const std::function<void()>& work) override
    {
        ++autorelease_scopes_;
        work();
    }

private:
    void record(std::string line)
    {
        std::lock_guard<std::mutex> g(lock_);
        calls_.push_back(std::move(line));
    }

    void run_flow()
    {
        std::unique_lock<std::mutex> g(lock_);
        for (;;) {
            wake_.wait(g, [this] { return quit_ || (!queue_.empty() && !held_); });
            if (quit_)
                return;
            PacketList batch = std::move(queue_.front());
            queue_.pop_front();
            // The handler in use stays alive until its call ends, even if it is swapped meanwhile.
            std::shared_ptr<PacketHandler> handler = handler_;
            delivering_ = true;
            g.unlock();
            const bool read_on = !handler || (*handler)(std::move(batch));
            batch.clear();
            handler.reset();
            g.lock();
            if (!read_on) {
                if (early_resumes_ > 0)
                    --early_resumes_;
                else
                    held_ = true;
            }
            delivering_ = false;
            idle_.notify_all();
        }
    }

    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::vector<std::string> calls_;
    TunConfigBuilder::PendingConfig last_config_;
    std::vector<Written> written_;
    std::atomic<int> autorelease_scopes_{0};
    std::shared_ptr<PacketHandler> handler_;
    std::deque<PacketList> queue_;
    bool delivering_ = false;
    bool held_ = false;
    int early_resumes_ = 0;
    bool quit_ = false;
    std::thread flow_;  // last: starts once everything above exists
};

}  // namespace corvane::test
