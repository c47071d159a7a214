#pragma once
// A service: a listening socket under the service's name (service_socket.hpp) that hands each new
// connection to its delegate once the peer has introduced itself. The delegate runs on the listener's
// own serial queue; it configures and resumes the connections it wants and answers true, and a
// connection it refuses is invalidated. The peer's identity (the connection's audit token) is known
// when the delegate sees it.
//
// Until the delegate has seen it, a connection costs little, since any local user may dial a system
// service: its peer may send only a small hello (channel.hpp), must say it within kHelloDeadline (by
// the installed clock) or is closed, and leaves the waiting set the moment it ends. At most
// kMaxWaitingConnections wait, and kMaxWaitingConnectionsPerUser of one user; a connection beyond
// either is closed at once.
//
// A listener that cannot take its name (a folder that is not safe, a live listener of the same name)
// logs why and accepts nothing. `invalidate` (or dropping the listener) closes the socket, removes its
// name and refuses the connections still waiting for the delegate. Callable on any thread.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/queue.hpp"
#include "platform/dispatch/timer.hpp"
#include "platform/xpc/connection.hpp"

namespace platform::xpc {

class Listener;

class ListenerDelegate {
public:
    virtual ~ListenerDelegate() = default;
    virtual bool shouldAcceptNewConnection(Listener& listener, std::shared_ptr<Connection> newConnection) = 0;
};

class Listener : public std::enable_shared_from_this<Listener> {
public:
    struct Options {
        // Only the listener's own user may connect (host control): the socket is 0600.
        bool ownerOnly = false;
        // Tests: what connections in this process see as this listener's asid (Connection::Options).
        std::uint32_t testSessionLabel = 0;
    };

    static std::shared_ptr<Listener> create(std::string machServiceName);
    static std::shared_ptr<Listener> create(std::string machServiceName, Options options);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    const std::string& serviceName() const { return name_; }
    // Held weakly, as the platform holds a listener's delegate.
    void setDelegate(std::weak_ptr<ListenerDelegate> delegate);

    void resume();
    void invalidate();
    // Whether the listener took its name and accepts connections.
    bool isListening() const;

private:
    struct Private {};

public:
    Listener(Private, std::string name, Options options);

private:
    enum class State { Idle, Listening, Stopped };
    struct Acceptor;
    // An accepted connection the delegate has not judged yet.
    struct Waiting {
        std::shared_ptr<Connection> connection;
        uid_t uid;  // the peer's effective uid
        std::shared_ptr<dispatch::Cancelable> deadline;  // for its hello
    };

    void acceptMore(const std::shared_ptr<Acceptor>& acceptor);
    void adopt(int fd);
    void decide(const std::shared_ptr<Connection>& connection);
    // Closes a connection whose hello did not come in time.
    void expire(const std::shared_ptr<Connection>& connection);
    // Takes the connection out of the waiting set (its deadline cancelled); null when it was not there.
    std::shared_ptr<Connection> leave(const detail::ConnectionCore* core);

    const std::string name_;
    const Options options_;
    const std::shared_ptr<dispatch::Queue> queue_;

    mutable std::mutex mutex_;
    std::weak_ptr<ListenerDelegate> delegate_;
    State state_ = State::Idle;
    std::shared_ptr<Acceptor> acceptor_;
    // Accepted connections waiting for their peer's hello or the delegate's verdict.
    std::vector<Waiting> waiting_;
};

}  // namespace platform::xpc
