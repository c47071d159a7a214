#pragma once
// The bare platform call the agent's benchmarks compare against: one value there and back over an
// in-process XPC connection, answered at once on the connection's queue. Header-only (the benchmarks
// that use it link the platform; the packet harness does not).

#include <cstdint>
#include <functional>
#include <memory>

#include "bench/support/packet_bench.hpp"
#include "platform/foundation/value.hpp"
#include "platform/xpc/connection.hpp"
#include "platform/xpc/listener.hpp"

namespace corvane::bench {

class BenchEcho {
public:
    virtual ~BenchEcho() = default;
    virtual void echo(platform::foundation::Value value, std::function<void(platform::foundation::Value)> reply) = 0;
};

class BenchEchoProxy final : public platform::xpc::Proxy<BenchEcho> {
public:
    using Proxy::Proxy;
    void echo(platform::foundation::Value value, std::function<void(platform::foundation::Value)> reply) override
    {
        call<&BenchEcho::echo>(std::move(value), std::move(reply));
    }
};

inline const platform::xpc::Protocol& xpcProtocol(BenchEcho*)
{
    static const auto protocol = platform::xpc::Protocol::make<BenchEcho, BenchEchoProxy>({
        platform::xpc::method<&BenchEcho::echo>("echo:reply:"),
    });
    return protocol;
}

class EchoServer final : public BenchEcho {
public:
    void echo(platform::foundation::Value value, std::function<void(platform::foundation::Value)> reply) override
    {
        reply(std::move(value));
    }
};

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

// A proxy of `P` on a new connection to `service`, made by a process labelled `label`; a failed call
// ends the program.
template <typename P>
std::shared_ptr<P> dial(const char* program, const char* service, std::uint32_t label)
{
    platform::xpc::Connection::Options options;
    options.testSessionLabel = label;
    auto connection = platform::xpc::Connection::create(service, options);
    connection->setRemoteObjectInterface(platform::xpc::Interface::of<P>());
    connection->resume();
    return connection->remoteObjectProxyWithErrorHandler<P>(
        [program](const platform::foundation::Error& e) { die(program, e.description.c_str()); });
}

// An echo service listening on `service`, kept while the result lives.
struct EchoService {
    explicit EchoService(const char* service)
        : delegate(std::make_shared<ExportingDelegate<BenchEcho>>(std::make_shared<EchoServer>())),
          listener(platform::xpc::Listener::create(service))
    {
        listener->setDelegate(delegate);
        listener->resume();
    }
    std::shared_ptr<ExportingDelegate<BenchEcho>> delegate;
    std::shared_ptr<platform::xpc::Listener> listener;
};

}  // namespace corvane::bench
