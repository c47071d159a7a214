#pragma once
// What the extension IPC's in-process tests share: a delegate that records the commands it gets, an
// application that records the events it gets, and a wait for a reply under a deadline.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "extension/ipc/xpc_service.hpp"
#include "tests/support/eventually.hpp"

namespace ipc_test {

inline constexpr auto kDeadline = std::chrono::seconds(20);

// Calls `call` with a reply block and waits for the reply's values.
template <typename... R, typename Call>
std::tuple<R...> await(Call&& call)
{
    auto promise = std::make_shared<std::promise<std::tuple<R...>>>();
    auto future = promise->get_future();
    call(std::function<void(R...)>([promise](R... values) { promise->set_value(std::make_tuple(std::move(values)...)); }));
    if (future.wait_for(kDeadline) != std::future_status::ready)
        throw std::runtime_error("no reply within the deadline");
    return future.get();
}

// Waits until `done` holds; false after the deadline (kDeadline).
using corvane::test::eventually;

// Ends a test's service: the clients' connections, the listener and the two connections it adopted.
inline void invalidateAll(XPCService& service, const std::vector<std::shared_ptr<platform::xpc::Connection>>& clients)
{
    for (const auto& c : clients)
        c->invalidate();
    service.listener()->invalidate();
    for (const auto& c : {service.appConnection(), service.userAgentConnection()})
        if (c)
            c->invalidate();
}

// Answers each command with a failure whose message names the command and its fields, so a test sees
// both what arrived and that the delegate's own result came back.
class RecordingDelegate : public XPCServiceDelegate {
public:
    std::vector<std::string> calls() const
    {
        std::lock_guard<std::mutex> g(mutex_);
        return calls_;
    }
    int appConnections() const
    {
        std::lock_guard<std::mutex> g(mutex_);
        return appConnections_;
    }
    // Replaces the answer of every command (the default replies with the description).
    std::function<void(const std::string& description, Reply reply)> answer;

    void connectWithCommand(XPCService&, std::shared_ptr<CRVNConnectCommand> c, Reply r) override
    {
        handle("connect " + text(c ? c->profileId : std::nullopt), r);
    }
    void disconnectWithReply(XPCService&, Reply r) override { handle("disconnect", r); }
    void reconnectWithCommand(XPCService&, std::shared_ptr<CRVNReconnectCommand> c, Reply r) override
    {
        handle("reconnect " + std::to_string(c ? c->timeoutSeconds : -1), r);
    }
    void pauseWithReply(XPCService&, Reply r) override { handle("pause", r); }
    void resumeWithReply(XPCService&, Reply r) override { handle("resume", r); }
    void sendAppControl(XPCService&, std::shared_ptr<CRVNAppControlCommand> c, Reply r) override
    {
        handle("appcontrol " + text(c->protocol) + " " + text(c->message), r);
    }
    void sendChallengeResponse(XPCService&, std::shared_ptr<CRVNChallengeResponseCommand> c, Reply r) override
    {
        handle("challenge " + text(c->response), r);
    }
    void requestStateSnapshotWithReply(XPCService&, Reply r) override { handle("snapshot", r); }
    void provideCredentials(XPCService&, std::shared_ptr<CRVNProvideCredsCommand> c, Reply r) override
    {
        handle("creds " + text(c->username) + " " + text(c->password) + " " + text(c->privateKeyPassword) + " " +
                   text(c->proxyUsername) + " " + text(c->proxyPassword) + " " + text(c->response) + " " +
                   text(c->challengeCookie),
               r);
    }
    void dismissLastEventWithReply(XPCService&, Reply r) override { handle("dismiss", r); }
    void ackOptionsProcessedForProfile(XPCService&, std::string profileId, bool scripts, Reply r) override
    {
        handle("ack " + profileId + " " + (scripts ? "YES" : "NO"), r);
    }
    void xpcServiceDidConnectApp(XPCService&) override
    {
        std::lock_guard<std::mutex> g(mutex_);
        ++appConnections_;
    }

    static std::string text(const std::optional<std::string>& s) { return s ? *s : "(nil)"; }

private:
    void handle(const std::string& description, const Reply& reply)
    {
        {
            std::lock_guard<std::mutex> g(mutex_);
            calls_.push_back(description);
        }
        if (answer)
            answer(description, reply);
        else
            reply(CRVNCommandResult::failureWithMessage(description));
    }

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    int appConnections_ = 0;
};

// The application's side of events: records each event; acknowledges at once unless told to hold.
class RecordingApp : public CRVNEventProtocol {
public:
    explicit RecordingApp(bool hold = false) : hold_(hold) {}

    std::vector<std::shared_ptr<CRVNEvent>> events() const
    {
        std::lock_guard<std::mutex> g(mutex_);
        return events_;
    }
    bool waitForEvents(std::size_t count) const
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return arrived_.wait_for(lock, kDeadline, [&] { return events_.size() >= count; });
    }

    // Acknowledges the oldest held event; false when none is held.
    bool releaseOne()
    {
        std::function<void()> reply;
        {
            std::lock_guard<std::mutex> g(mutex_);
            if (held_.empty())
                return false;
            reply = std::move(held_.front());
            held_.erase(held_.begin());
        }
        reply();
        return true;
    }

    void extensionEvent(std::shared_ptr<CRVNEvent> event, std::function<void()> reply) override
    {
        {
            std::lock_guard<std::mutex> g(mutex_);
            events_.push_back(std::move(event));
            if (hold_)
                held_.push_back(std::move(reply));
            arrived_.notify_all();
        }
        if (!hold_)
            reply();
    }

private:
    const bool hold_;
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<std::shared_ptr<CRVNEvent>> events_;
    std::vector<std::function<void()>> held_;
};

}  // namespace ipc_test
