#pragma once
// In-process XPC for the benchmarks of the agent and the extension: a listener delegate that accepts
// every connection and exports one object on it. Header-only; needs only the platform.

#include <memory>

#include "platform/xpc/listener.hpp"

namespace corvane::bench {

// Accepts every connection and exports `object` as `P` on it.
template <typename P>
class ExportingDelegate final : public platform::xpc::ListenerDelegate {
public:
    explicit ExportingDelegate(std::shared_ptr<P> object) : object_(std::move(object)) {}
    bool shouldAcceptNewConnection(platform::xpc::Listener&, std::shared_ptr<platform::xpc::Connection> c) override
    {
        c->setExportedInterface(platform::xpc::Interface::of<P>());
        c->setExportedObject<P>(object_);
        c->resume();
        return true;
    }

private:
    std::shared_ptr<P> object_;
};

}  // namespace corvane::bench
