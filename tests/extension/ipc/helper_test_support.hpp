#pragma once
// A scripted privileged helper for the in-process tests: it listens on the helper's service in the
// sandbox under a session label that the sandbox's code-signing fake names "rootaide" (or whatever the
// test says), records every request and answers what the test set, at once or when released. And the
// provider's side of the posture router, which records what the router asks of it.

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "extension/ipc/dpc_router.hpp"
#include "extension/ipc/helper_client.hpp"
#include "platform/testing/sandbox.hpp"
#include "platform/xpc/listener.hpp"
#include "shared/code_requirement.hpp"

namespace ipc_test {

class ScriptedHelper : public CRVNHelperXPCProtocol,
                       public platform::xpc::ListenerDelegate,
                       public std::enable_shared_from_this<ScriptedHelper> {
public:
    static constexpr std::uint32_t kLabel = 21;

    // Listens as `identifier` (empty: unsigned).
    static std::shared_ptr<ScriptedHelper> start(platform::testing::Sandbox& sandbox,
                                                 const std::string& identifier = kHelperIdentifier)
    {
        if (!identifier.empty())
            sandbox.codeSigning().setIdentity(kLabel, std::string(crvn_shared::kTeamId), identifier);
        auto helper = std::make_shared<ScriptedHelper>();
        platform::xpc::Listener::Options options;
        options.testSessionLabel = kLabel;
        helper->listener_ = platform::xpc::Listener::create(kHelperServiceName, options);
        helper->listener_->setDelegate(std::weak_ptr<platform::xpc::ListenerDelegate>(helper));
        helper->listener_->resume();
        return helper;
    }
    ~ScriptedHelper() override { stop(); }
    void stop()
    {
        if (listener_)
            listener_->invalidate();
        std::vector<std::weak_ptr<platform::xpc::Connection>> all;
        {
            std::lock_guard<std::mutex> g(mutex_);
            all.swap(connections_);
        }
        for (const auto& weak : all)
            if (const auto c = weak.lock())
                c->invalidate();
    }

    // What each call answers next (the same until changed): a text, an error, or nothing at all while
    // `hold` is set (the reply waits for release()).
    void answer(std::optional<std::string> text, std::optional<platform::foundation::Error> error = {})
    {
        std::lock_guard<std::mutex> g(mutex_);
        text_ = std::move(text);
        error_ = std::move(error);
    }
    void setHold(bool hold)
    {
        std::lock_guard<std::mutex> g(mutex_);
        hold_ = hold;
    }
    void release()
    {
        std::function<void()> reply;
        {
            std::lock_guard<std::mutex> g(mutex_);
            if (held_.empty())
                return;
            reply = std::move(held_.front());
            held_.pop_front();
        }
        reply();
    }
    // The requests so far: the JSON of each posture or external-key request, "list" for each listing.
    std::vector<std::string> requests() const
    {
        std::lock_guard<std::mutex> g(mutex_);
        return requests_;
    }
    // Drops the requests recorded so far (a long run keeps the helper but not what it was asked).
    void forgetRequests()
    {
        std::lock_guard<std::mutex> g(mutex_);
        requests_.clear();
        requests_.shrink_to_fit();
    }
    int connectionsAccepted() const
    {
        std::lock_guard<std::mutex> g(mutex_);
        return accepted_;
    }

    void processDpcRequestJSON(std::string json, Reply reply) override { handle(std::move(json), std::move(reply)); }
    void listInstalledAppsWithReply(Reply reply) override { handle("list", std::move(reply)); }

    bool shouldAcceptNewConnection(platform::xpc::Listener&, std::shared_ptr<platform::xpc::Connection> c) override
    {
        c->setExportedInterface(platform::xpc::Interface::of<CRVNHelperXPCProtocol>());
        c->setExportedObject<CRVNHelperXPCProtocol>(shared_from_this());
        c->resume();
        std::lock_guard<std::mutex> g(mutex_);
        // A resumed connection keeps itself alive until it is invalidated; the helper only needs to
        // reach the live ones when it stops (every request dials anew, so the ended ones pile up).
        std::erase_if(connections_, [](const auto& weak) { return weak.expired(); });
        connections_.push_back(c);
        ++accepted_;
        return true;
    }

private:
    void handle(std::string request, Reply reply)
    {
        std::function<void()> answer;
        {
            std::lock_guard<std::mutex> g(mutex_);
            requests_.push_back(std::move(request));
            answer = [reply = std::move(reply), text = text_, error = error_] { reply(text, error); };
            if (hold_) {
                held_.push_back(std::move(answer));
                return;
            }
        }
        answer();
    }

    std::shared_ptr<platform::xpc::Listener> listener_;
    mutable std::mutex mutex_;
    std::optional<std::string> text_;
    std::optional<platform::foundation::Error> error_;
    bool hold_ = false;
    std::deque<std::function<void()>> held_;
    std::vector<std::string> requests_;
    std::vector<std::weak_ptr<platform::xpc::Connection>> connections_;
    int accepted_ = 0;
};

// Records what the router asks of the provider, as "send <protocol> <message>" and "certcheck".
class RecordingRouterDelegate : public DpcRouterDelegate {
public:
    std::vector<std::string> calls() const
    {
        std::lock_guard<std::mutex> g(mutex_);
        return calls_;
    }
    void sendAppControlProtocol(DpcRouter&, const std::string& protocol, const std::string& message) override
    {
        record("send " + protocol + " " + message);
    }
    void dpcRouterStartEpkiCertCheck(DpcRouter&) override { record("certcheck"); }

private:
    void record(std::string call)
    {
        std::lock_guard<std::mutex> g(mutex_);
        calls_.push_back(std::move(call));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

}  // namespace ipc_test
