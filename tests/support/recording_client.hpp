#pragma once
// A client facade for tests: records every event, application-control message and log line under a
// lock (the connect thread writes, the test thread reads and waits with a deadline), answers the
// external-key requests from scripted records, and builds its tun side with a factory function the test
// gives (none: connect fails while building the client options).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/corvane/client/corvane_client.hpp"

namespace corvane::test {

class RecordingClient : public ClientAPI::CorvaneClient {
public:
    using TunFactoryFn = std::function<TunClientFactory::Ptr(const ExternalTunSettings&)>;

    ~RecordingClient() override = default;

    // The private state, for tests that look behind the facade.
    using CorvaneClient::state;

    bool pause_instead_of_timeout() override { return pause_on_timeout; }
    void on_event(const ClientAPI::Event& event) override
    {
        record([&] { events.push_back(event); });
    }
    void on_app_control_message(const ClientAPI::AppControlMessage& msg) override
    {
        record([&] { app_messages.push_back(msg); });
    }
    void on_log(const ClientAPI::LogLine& line) override
    {
        record([&] { log_lines.push_back(line.text); });
    }
    void external_pki_cert_request(ClientAPI::CertificateRequest& request) override
    {
        const std::string alias = request.alias;
        request = cert_answer;
        request.alias = alias;
        record([&] { ++cert_requests; });
    }
    void external_pki_sign_request(ClientAPI::SignatureRequest& request) override
    {
        if (sign_fn)
            sign_fn(request);
        else
            request.error = true;
        record([&] { ++sign_requests; });
    }
    void on_clock_tick() override
    {
        record([&] { ++clock_ticks; });
        if (throw_on_tick)
            throw std::runtime_error("tick failed");
    }
    bool remote_override_wanted() override { return static_cast<bool>(override_fn); }
    void override_remote(ClientAPI::RemoteOverrideInfo& info) override { override_fn(info); }
    TunClientFactory::Ptr new_tun_factory(const ExternalTunSettings& settings, const OptionList&) override
    {
        return tun_factory ? tun_factory(settings) : TunClientFactory::Ptr();
    }
    Stop* external_stop() override { return outer_stop; }

    // Names of the events so far.
    std::vector<std::string> event_names() const
    {
        const std::lock_guard lock(mutex_);
        std::vector<std::string> names;
        for (const auto& e : events)
            names.push_back(e.name);
        return names;
    }
    // Waits until `done` holds (checked under the lock); false when `timeout` passes first.
    bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, done);
    }
    // Waits for an event of that name; false on time-out.
    bool wait_event(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        return wait_until(
            [&] {
                for (const auto& e : events)
                    if (e.name == name)
                        return true;
                return false;
            },
            timeout);
    }
    // All log lines joined.
    std::string log_text() const
    {
        const std::lock_guard lock(mutex_);
        std::string all;
        for (const auto& l : log_lines)
            all += l;
        return all;
    }

    // Scripted answers (set before connect).
    ClientAPI::CertificateRequest cert_answer;
    std::function<void(ClientAPI::SignatureRequest&)> sign_fn;
    std::function<void(ClientAPI::RemoteOverrideInfo&)> override_fn;
    TunFactoryFn tun_factory;
    Stop* outer_stop = nullptr;
    bool pause_on_timeout = false;
    bool throw_on_tick = false;

    // Recorded (read under the lock, or after connect returned).
    std::vector<ClientAPI::Event> events;
    std::vector<ClientAPI::AppControlMessage> app_messages;
    std::vector<std::string> log_lines;
    int cert_requests = 0;
    int sign_requests = 0;
    int clock_ticks = 0;

private:
    template <typename F>
    void record(F&& f)
    {
        {
            const std::lock_guard lock(mutex_);
            f();
        }
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
};

}  // namespace corvane::test
