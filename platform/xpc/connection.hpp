#pragma once
// A two-way connection to a service: calls go out through proxies of the remote interface, calls come
// in to the exported object, each reply travels back to its caller.
//
// Life cycle. A client connection (`create`) dials its service when resumed and again at the first
// call after its peer went away; the listener makes the other kind (listener.hpp). Nothing is
// delivered before `resume()`, and all deliveries (incoming calls, replies, error handlers, the
// interruption and invalidation handlers) run in order on the connection's own serial queue. A
// connection pinned with `setCodeSigningRequirement` checks its peer before anything is sent or
// delivered; a peer that fails is never talked to and the connection is invalidated (4102).
//
// Failures. A dial that fails, or a peer that refuses the connection, invalidates it. A client whose
// peer goes away is interrupted: each pending call gets its error handler with 4097, then the
// interruption handler runs, and the next call dials again. An accepted connection whose peer goes away
// is invalidated: pending calls get 4099, then the invalidation handler runs, once; afterwards the
// exported object and the handlers are dropped. A malformed frame invalidates the connection.
//
// Calls. Per call exactly one of the reply block and the proxy's error handler runs. A call that
// cannot be decoded is never invoked and its caller gets 4101; so does a call whose receiver drops
// its reply block uncalled. A receiver that calls its reply block twice is a programming error and
// ends the process. Late replies are dropped.
//
// A resumed connection keeps itself alive until it is invalidated. Handlers set to null no longer run.
// Callable on any thread.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>

#include "platform/foundation/error.hpp"
#include "platform/xpc/audit_token.hpp"
#include "platform/xpc/interface.hpp"

namespace platform::xpc {

namespace detail {
class ConnectionCore;
class Channel;
}  // namespace detail

class Listener;

class Connection {
public:
    struct Options {
        // kConnectionPrivileged: the service is a system service; only the system folder is searched.
        std::uint32_t flags = 0;
        // Tests: a listener in this process sees this number as the connection's asid, so that one
        // test process can play several signed programs (testing/code_signing_fake.hpp).
        std::uint32_t testSessionLabel = 0;
    };

    // A client connection to the service `machServiceName`; it dials when resumed.
    static std::shared_ptr<Connection> create(std::string machServiceName);
    static std::shared_ptr<Connection> create(std::string machServiceName, Options options);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const std::string& serviceName() const;

    void setExportedInterface(Interface interface);
    // The object that answers the exported interface's calls; `P` must be the interface's protocol.
    template <typename P>
    void setExportedObject(std::shared_ptr<P> object)
    {
        setExportedObject(typeid(P), std::static_pointer_cast<void>(std::move(object)));
    }
    void setRemoteObjectInterface(Interface interface);
    void setInterruptionHandler(std::function<void()> handler);
    void setInvalidationHandler(std::function<void()> handler);
    // Pins the peer: before the first delivery (and again after each redial) the peer must satisfy the
    // requirement (security/code_signing.hpp). Set before `resume()`.
    void setCodeSigningRequirement(const std::string& requirement);

    // A proxy of the remote interface (`P` must be its protocol; without one set, `P`'s interface is
    // used). A failed call runs `handler` once with the error, on the connection's queue.
    template <typename P>
    std::shared_ptr<P> remoteObjectProxyWithErrorHandler(std::function<void(const foundation::Error&)> handler)
    {
        return std::static_pointer_cast<P>(makeProxy(Interface::of<P>().protocol(), std::move(handler)));
    }

    void resume();
    void invalidate();
    // Whether every call made on this connection went whole into its peer's socket: none was held
    // for the peer's admission (a service that has not taken the connection never sees a call), none
    // was cut short or dropped unsent. Final once the connection is invalidated: a call that went whole
    // is the peer's to read and carry out, whether or not its answer comes.
    bool everyCallSent() const;

    // What last ended or broke a client's link to its service, in words for a log: its dial's failure
    // ("no socket at ..."), a service that closed the connection before it admitted this end or after,
    // one that failed the pinned requirement, a malformed frame. Empty while none did, and for an end
    // that only invalidate() ended.
    std::string failure() const;

    // The peer, as the kernel reports it (zero before a client has connected).
    AuditToken auditToken() const;
    pid_t processIdentifier() const { return auditToken().pid(); }
    uid_t effectiveUserIdentifier() const { return auditToken().euid(); }
    gid_t effectiveGroupIdentifier() const { return auditToken().egid(); }

    // The connection whose incoming call the calling thread is running; empty elsewhere.
    static std::shared_ptr<Connection> currentConnection();

private:
    friend class Listener;
    friend class detail::ConnectionCore;
    struct Private {};

public:
    Connection(Private, std::shared_ptr<detail::ConnectionCore> core);

private:
    void setExportedObject(const std::type_info& protocol, std::shared_ptr<void> object);
    std::shared_ptr<void> makeProxy(const Protocol& protocol, std::function<void(const foundation::Error&)> handler);

    const std::shared_ptr<detail::ConnectionCore> core_;
};

}  // namespace platform::xpc
