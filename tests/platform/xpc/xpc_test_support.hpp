#pragma once
// What the XPC tests share: waiting with a deadline, a listener whose delegate is a function, and a
// record of events that handlers append to from the connections' queues.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/xpc/listener.hpp"
#include "test_protocol.hpp"

namespace platform::test {

// Real time, so that a hang fails the test instead of blocking it.
inline constexpr std::chrono::seconds kDeadline{20};

template <typename T>
T await(std::future<T>& future)
{
    if (future.wait_for(kDeadline) != std::future_status::ready)
        throw std::runtime_error("nothing came within the deadline");
    return future.get();
}

// What happened, in order; appended to from any thread.
class EventLog {
public:
    void add(std::string event)
    {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        changed_.notify_all();
    }
    std::vector<std::string> events() const
    {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Waits until `count` events have been logged.
    std::vector<std::string> waitFor(std::size_t count) const
    {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, kDeadline, [&] { return events_.size() >= count; }))
            throw std::runtime_error("expected " + std::to_string(count) + " events, saw " + std::to_string(events_.size()));
        return events_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> events_;
};

class FunctionDelegate : public xpc::ListenerDelegate {
public:
    using Decide = std::function<bool(std::shared_ptr<xpc::Connection>)>;
    explicit FunctionDelegate(Decide decide) : decide_(std::move(decide)) {}
    bool shouldAcceptNewConnection(xpc::Listener&, std::shared_ptr<xpc::Connection> connection) override
    {
        return decide_(std::move(connection));
    }

private:
    Decide decide_;
};

// A listener in this process exporting `server` on every connection it accepts, which it keeps. A
// verdict may still be under way as the service ends: what the delegate touches is shared with it, and
// a connection it admits after the end is refused.
class InProcessService {
public:
    explicit InProcessService(std::string name, std::shared_ptr<TestService> server = std::make_shared<TestServer>(),
                              xpc::Listener::Options options = {})
        : state_(std::make_shared<State>())
    {
        state_->server = std::move(server);
        delegate_ = std::make_shared<FunctionDelegate>([state = state_](std::shared_ptr<xpc::Connection> c) {
            std::lock_guard lock(state->mutex);
            if (state->ended)
                return false;
            if (state->configure)
                state->configure(*c);
            c->setExportedInterface(xpc::Interface::of<TestService>());
            c->setExportedObject<TestService>(state->server);
            c->resume();
            state->accepted.push_back(c);
            return true;
        });
        listener_ = xpc::Listener::create(std::move(name), options);
        listener_->setDelegate(delegate_);
        listener_->resume();
    }
    ~InProcessService()
    {
        listener_->invalidate();
        std::vector<std::shared_ptr<xpc::Connection>> accepted;
        {
            std::lock_guard lock(state_->mutex);
            state_->ended = true;
            accepted = std::move(state_->accepted);
        }
        for (auto& c : accepted)
            c->invalidate();
    }

    // Runs on every accepted connection before it is wired and resumed.
    void onAccept(std::function<void(xpc::Connection&)> configure)
    {
        std::lock_guard lock(state_->mutex);
        state_->configure = std::move(configure);
    }
    std::vector<std::shared_ptr<xpc::Connection>> accepted() const
    {
        std::lock_guard lock(state_->mutex);
        return state_->accepted;
    }
    xpc::Listener& listener() { return *listener_; }

private:
    struct State {
        std::mutex mutex;
        bool ended = false;
        std::shared_ptr<TestService> server;
        std::function<void(xpc::Connection&)> configure;
        std::vector<std::shared_ptr<xpc::Connection>> accepted;
    };
    std::shared_ptr<State> state_;
    std::shared_ptr<FunctionDelegate> delegate_;
    std::shared_ptr<xpc::Listener> listener_;
};

// A resumed client of `name` with TestService as its remote interface.
inline std::shared_ptr<xpc::Connection> dialTestService(const std::string& name, xpc::Connection::Options options = {})
{
    auto c = xpc::Connection::create(name, options);
    c->setRemoteObjectInterface(xpc::Interface::of<TestService>());
    c->resume();
    return c;
}

// A resumed client whose interruptions, invalidation and failed calls are logged to `events`
// ("interrupted", "invalidated", "error <code>"), with a proxy of TestService.
struct ObservedClient {
    std::shared_ptr<xpc::Connection> connection;
    std::shared_ptr<TestService> proxy;
};

inline ObservedClient observedClient(const std::string& name, const std::shared_ptr<EventLog>& events)
{
    auto c = xpc::Connection::create(name);
    c->setRemoteObjectInterface(xpc::Interface::of<TestService>());
    c->setInterruptionHandler([events] { events->add("interrupted"); });
    c->setInvalidationHandler([events] { events->add("invalidated"); });
    c->resume();
    auto proxy = c->remoteObjectProxyWithErrorHandler<TestService>(
        [events](const foundation::Error& e) { events->add("error " + std::to_string(e.code)); });
    return {c, proxy};
}

}  // namespace platform::test
