#pragma once
// The extension's side of the agent's link, for tests: it accepts every agent that dials, answers its
// registration and keeps the connections, so that a test can call the agent back over them or cut them.
// Header-only: the in-process tests and the client program of the end-to-end tests both use it.

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/xpc/listener.hpp"
#include "shared/user_agent_xpc.hpp"

namespace companion::test {

class FakeExtension : public CRVNAgentLinkProtocol,
                      public platform::xpc::ListenerDelegate,
                      public std::enable_shared_from_this<FakeExtension> {
public:
    // `onRegister` (may be empty) runs at each registration, on the connection's queue.
    explicit FakeExtension(std::function<void()> onRegister = {}) : onRegister_(std::move(onRegister)) {}

    bool shouldAcceptNewConnection(platform::xpc::Listener&, std::shared_ptr<platform::xpc::Connection> connection) override
    {
        connection->setExportedInterface(platform::xpc::Interface::of<CRVNAgentLinkProtocol>());
        connection->setExportedObject<CRVNAgentLinkProtocol>(shared_from_this());
        connection->setRemoteObjectInterface(platform::xpc::Interface::of<CRVNUserAgentXPC>());
        connection->resume();
        std::lock_guard lock(mutex_);
        connections_.push_back(connection);
        return true;
    }
    void registerUserAgentWithReply(std::function<void()> reply) override
    {
        {
            std::lock_guard lock(mutex_);
            ++registrations_;
        }
        if (onRegister_)
            onRegister_();
        reply();
    }

    int registrations()
    {
        std::lock_guard lock(mutex_);
        return registrations_;
    }
    // The agent on the newest link, or null when no agent dialled yet.
    std::shared_ptr<CRVNUserAgentXPC> agent(std::function<void(const platform::foundation::Error&)> onError)
    {
        std::lock_guard lock(mutex_);
        if (connections_.empty())
            return nullptr;
        return connections_.back()->remoteObjectProxyWithErrorHandler<CRVNUserAgentXPC>(std::move(onError));
    }
    // Cuts every link.
    void closeAll()
    {
        std::vector<std::shared_ptr<platform::xpc::Connection>> connections;
        {
            std::lock_guard lock(mutex_);
            connections.swap(connections_);
        }
        for (auto& c : connections)
            c->invalidate();
    }

private:
    const std::function<void()> onRegister_;
    std::mutex mutex_;
    int registrations_ = 0;
    std::vector<std::shared_ptr<platform::xpc::Connection>> connections_;
};

}  // namespace companion::test
