#pragma once
// The connection driver under test: client options from a profile, the extension's tun client factory
// over a fake system interface, a manual clock, and the driver's event loop on a thread of its own, as
// the client facade runs it. The test thread moves the clock, runs small steps on the loop thread
// (on_loop) and waits, with a deadline, for what the loop records: events, log lines, transports made.
//
// By default every attempt's transport comes from a scripted factory (FakeTransport): the test fails it
// with any error type, or feeds it a packet. With real_transports the client options' own transports
// connect to real peers.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/corvane/client/client_connect.hpp"
#include "core/corvane/client/my_session_stats.hpp"
#include "core/corvane/init_process.hpp"
#include "tests/extension/client_options/client_options_fixture.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/transport_fakes.hpp"

namespace corvane::test
{

using namespace std::chrono_literals;

// What the loop thread records, waited for by the test thread.
class DriverRecord : public ClientEvent::Queue, public ClientAPI::LogReceiver
{
public:
    // Events as "NAME" or "NAME reason" (the rendered info when there is one).
    void add_event(ClientEvent::Base::Ptr event) override
    {
        std::string line = event->name();
        const std::string info = event->render();
        if (!info.empty())
            line += " " + info;
        push(events_, std::move(line));
    }
    void on_log(const ClientAPI::LogLine& line) override
    {
        std::string text = line.text;
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        push(log_, std::move(text));
    }

    std::vector<std::string> events() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<std::string> log() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return log_;
    }
    std::string log_text() const
    {
        std::string all;
        for (const auto& l : log()) all += l + "\n";
        return all;
    }
    bool logged(const std::string& line) const
    {
        const auto lines = log();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    std::size_t count_event(const std::string& line) const
    {
        const auto all = events();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
    }

    // Waits until `done` holds; false when `deadline` passes first.
    bool wait(const std::function<bool()>& done, std::chrono::milliseconds deadline = 20s) const
    {
        const auto end = std::chrono::steady_clock::now() + deadline;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            lock.unlock();
            const bool ok = done();
            lock.lock();
            if (ok)
                return true;
            if (std::chrono::steady_clock::now() >= end)
                return false;
            // Wakes on every record; the slice also catches state that is not recorded here.
            changed_.wait_for(lock, 5ms);
        }
    }
    bool wait_event(const std::string& line, std::size_t n = 1,
                    std::chrono::milliseconds deadline = 20s) const
    {
        return wait([&] { return count_event(line) >= n; }, deadline);
    }
    bool wait_log(const std::string& line, std::chrono::milliseconds deadline = 20s) const
    {
        return wait([&] { return logged(line); }, deadline);
    }
    void notify() const { changed_.notify_all(); }

private:
    void push(std::vector<std::string>& to, std::string line)
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            to.push_back(std::move(line));
        }
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> events_;
    std::vector<std::string> log_;
};

// Hands every attempt a new FakeTransport, or, once the test arms it, fails the transport at its start.
class ScriptedTransportFactory : public TransportClientFactory
{
public:
    using Ptr = RCPtr<ScriptedTransportFactory>;

    explicit ScriptedTransportFactory(DriverRecord& record) : record_(record) {}

    TransportClient::Ptr create_client(asio::io_context&, TransportClientParent* parent) override
    {
        FakeTransport::Ptr t(new FakeTransport());
        t->parent = parent;
        made.push_back(t);
        made_count.store(made.size());
        record_.notify();
        return t;
    }

    std::vector<FakeTransport::Ptr> made;  // loop thread
    std::atomic<std::size_t> made_count{0};

private:
    DriverRecord& record_;
};

class TestReconnectNotify : public ReconnectNotify
{
public:
    bool pause_on_connection_timeout() override
    {
        ++asked;
        return pause;
    }
    std::atomic<bool> pause{false};
    std::atomic<int> asked{0};
};

// How the harness builds its driver.
struct DriverSetup {
    std::function<void(ClientOptions::Config&)> config;  // adjusts the options' settings
    bool real_transports = false;
    std::function<void(ClientProto::SessionConfig&)> session;  // adjusts each attempt's configuration
};

// A setup that only adjusts the options' settings.
inline DriverSetup configured(std::function<void(ClientOptions::Config&)> config)
{
    DriverSetup setup;
    setup.config = std::move(config);
    return setup;
}

class DriverHarness
{
public:
    using Setup = DriverSetup;

    explicit DriverHarness(const std::string& profile_text) : DriverHarness(profile_text, Setup()) {}
    DriverHarness(const std::string& profile_text, Setup setup)
    {
        options_config.cli_stats = stats;
        options_config.cli_events = record_;
        options_config.extern_tun_factory = &tun;
        options_config.reconnect_notify = &reconnect_notify;
        if (setup.config)
            setup.config(options_config);
        profile = profile_of(profile_text);
        options.reset(new ClientOptions(profile, options_config));
        real_transports_ = setup.real_transports;
        session_hook_ = std::move(setup.session);
    }

    ~DriverHarness()
    {
        if (thread_.joinable()) {
            on_loop([this] {
                if (driver)
                    driver->stop();
            });
            // A halted driver leaves nothing outstanding: the loop returns by itself.
            loop_returned_normally_ = wait_loop_returned(10s);
            if (!loop_returned_normally_)
                io.stop();
            thread_.join();
        }
        EXPECT_TRUE(loop_returned_normally_) << "the event loop kept running after stop";
        driver.reset();
        transports_->made.clear();
    }

    // Makes the driver and starts it on the loop thread.
    void start()
    {
        asio::post(io, [this] {
            driver.reset(new ClientConnect(io, options));
            driver->set_session_config_hook([this](ClientProto::SessionConfig& c) {
                if (!real_transports_)
                    c.transport_factory = transports_;
                if (session_hook_)
                    session_hook_(c);
            });
            driver->start();
        });
        thread_ = std::thread([this] {
            Log::global_log = &record();
            io.run();
            Log::global_log = nullptr;
            loop_returned_.store(true);
            record().notify();
        });
    }

    // Runs `f` on the loop thread and returns its result (on this thread once the loop has returned).
    template <typename F>
    auto on_loop(F f) -> decltype(f())
    {
        using R = decltype(f());
        if (loop_returned_.load() || !thread_.joinable())
            return f();
        // The loop may run out of work (the driver stopped) just after the check above and never run the
        // posted step: whichever of the loop and this thread claims the step first runs it.
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
        auto claimed = std::make_shared<std::atomic<bool>>(false);
        std::future<R> result = task->get_future();
        asio::post(io, [task, claimed] {
            if (!claimed->exchange(true))
                (*task)();
        });
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (result.wait_for(10ms) != std::future_status::ready) {
            if (loop_returned_.load() && !claimed->exchange(true)) {
                (*task)();
                break;
            }
            if (std::chrono::steady_clock::now() > end) {
                ADD_FAILURE() << "the loop did not run a step within 20 s";
                io.stop();
                result.wait();
                break;
            }
        }
        return result.get();
    }

    // Moves the manual clock once the loop has finished the step in progress (which may be arming the
    // timer that the test has seen logged).
    void advance(std::chrono::milliseconds by)
    {
        sync();
        clock.advance(by);
    }

    // Returns once the loop has finished the step in progress (an event is recorded before the step that
    // raised it has counted its errors).
    void sync()
    {
        on_loop([] {});
    }

    // Returns once the loop has run every timer due at the current (manual) time and what they posted:
    // a probe timer due now fires in the same pass as the earlier ones, or after them.
    void settle()
    {
        if (loop_returned_.load())
            return;
        std::optional<AsioTimer> probe;
        std::promise<void> fired;
        on_loop([&] {
            probe.emplace(io);
            probe->expires_at(Time::now());
            probe->async_wait([&](const std::error_code&) { fired.set_value(); });
        });
        if (fired.get_future().wait_for(20s) != std::future_status::ready)
            ADD_FAILURE() << "the loop did not run its due timers within 20 s";
        on_loop([&] { probe.reset(); });
    }

    // A reference to the driver for other threads.
    ClientConnect::Ptr driver_ref()
    {
        return on_loop([&] { return driver; });
    }

    bool wait_transports(std::size_t n, std::chrono::milliseconds deadline = 20s) const
    {
        return record().wait([&] { return transports_->made_count.load() >= n; }, deadline);
    }
    std::size_t transports_made() const { return transports_->made_count.load(); }
    // Fails the newest scripted transport as a real one does.
    void fail_transport(Error::Type type, const std::string& text)
    {
        on_loop([&] { transports_->made.back()->fail(type, text); });
    }
    bool wait_loop_returned(std::chrono::milliseconds deadline = 20s) const
    {
        return record().wait([&] { return loop_returned_.load(); }, deadline);
    }
    bool loop_returned() const { return loop_returned_.load(); }
    std::size_t current_entry()
    {
        return on_loop([&] { return options->remote_list()->item_index(); });
    }

    DriverRecord& record() const { return *record_; }
    std::uint64_t errors(Error::Type type) const { return stats->get_error_count(type); }

    // Declaration order matters: the clock first (installed before anything reads the time) and last to go.
    ManualClock clock{std::chrono::seconds(1'800'000'000)};

private:
    RCPtr<DriverRecord> record_{new DriverRecord()};

public:
    InitProcess::Init init;
    asio::io_context io;
    ClientAPI::MySessionStats::Ptr stats{new ClientAPI::MySessionStats};
    RecordingTunFactory tun;
    TestReconnectNotify reconnect_notify;
    ClientOptions::Config options_config;
    OptionList profile;
    ClientOptions::Ptr options;
    ClientConnect::Ptr driver;

private:
    ScriptedTransportFactory::Ptr transports_{new ScriptedTransportFactory(*record_)};
    bool real_transports_ = false;
    std::function<void(ClientProto::SessionConfig&)> session_hook_;
    std::atomic<bool> loop_returned_{false};
    bool loop_returned_normally_ = true;
    std::thread thread_;
};

// A profile for the loopback test server: the given "remote" lines, `extra` lines, the test PKI and
// the tls-crypt key the server loads (Protection::TLS_CRYPT).
inline std::string loopback_profile(const std::vector<std::string>& remotes, const std::string& extra = "")
{
    std::string p = "client\ndev tun\n";
    for (const std::string& r : remotes) p += "remote " + r + "\n";
    return p + "remote-cert-tls server\n" + extra + "<ca>\n" + read_data("pki/ca.crt") + "</ca>\n<cert>\n" +
           read_data("pki/client.crt") + "</cert>\n<key>\n" + read_data("pki/client.key") +
           "</key>\n<tls-crypt>\n" + read_data("keys/static.key") + "</tls-crypt>\n";
}

// Two servers, on 127.0.0.1 and 127.0.0.2 (for scripted transports).
inline std::string two_server_profile(const std::string& extra = "")
{
    return loopback_profile({"127.0.0.1 1194 udp", "127.0.0.2 1195 udp"}, extra);
}

}  // namespace corvane::test
