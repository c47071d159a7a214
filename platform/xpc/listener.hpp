#pragma once
// A service: a listening socket under the service's name (service_socket.hpp) that hands each new
// connection to its delegate once the peer has introduced itself. The delegate runs on the listener's
// own serial queue; it configures and resumes the connections it wants and answers true, and a
// connection it refuses is invalidated. The peer's identity (the connection's audit token) is known
// when the delegate sees it.
//
// Until the delegate has seen it, a connection costs little, since any local user may dial a system
// service. At accept, the delegate says whether the peer's user could ever be admitted (from what it
// knows already: the platform's I/O loop, which accepts, never waits for a file or a peer); a
// connection of any other user is closed there, before it takes a slot or anything is read from it.
// A peer holds a slot from its accept until its verdict: at most kMaxWaitingConnections wait, at most
// kMaxWaitingConnectionsPerUser of one user and kMaxWaitingConnectionsPerProcess of one process, and a
// connection beyond any of them is closed at once. The rest of a peer's set-up runs on the listener's
// screening queue: a witness of the peer (security/peer_witness.hpp), from what the kernel keeps about
// it without waiting for it, and a challenge, which its hello must answer. The hello (frame.hpp) is read
// on the I/O loop without a thread of its own; the peer must say it within kHelloDeadline of its accept
// (by the installed clock) or is closed, and may say nothing beyond it. Then its process is looked at
// (security/peer_looks.hpp) by a looker program that is killed at the look's deadline, so that no peer's
// look waits for another's: a peer whose look does not answer in time is refused, as is at once, for a
// while, every later connection of that process; one whose look meets a bound of its user's looks is
// refused, saying which. Whatever its look does, its verdict must begin within kVerdictDeadline of its
// hello, or it is refused. The delegate sees the peer once its look is in, and
// judges it by that look, without looking again. Until the delegate has seen it, a peer that hangs up or
// says more than its hello leaves its slot at once. A hello that another process wrote, or a peer that
// then runs another program (or its own again, where the kernel reports execs: peer_witness.hpp), is
// identified as nothing. The verdict (the delegate) comes on the
// listener's queue. A connection gets its own thread only once admitted; one that cannot get one is
// closed, and the listener goes on. Refusals are logged at most once per user and minute
// (log/per_user_summary.hpp), the delegate's through the same summary (`refusals()`). A failure to
// accept (no descriptor left, no memory) is logged as a count at most once a minute, and the listener
// tries again a little later: it never stops accepting while it is listening.
//
// A listener that cannot take its name (a folder that is not safe, a live listener of the same name)
// logs why and accepts nothing. `invalidate` (or dropping the listener) closes the socket, removes its
// name and refuses the connections still waiting for the delegate. Callable on any thread.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/queue.hpp"
#include "platform/dispatch/timer.hpp"
#include "platform/log/per_user_summary.hpp"
#include "platform/log/repeat_summary.hpp"
#include "platform/xpc/connection.hpp"
#include "platform/xpc/unique_fd.hpp"

namespace platform::security {
struct ProcessLook;
}

namespace platform::xpc {

class Listener;

class ListenerDelegate {
public:
    virtual ~ListenerDelegate() = default;
    virtual bool shouldAcceptNewConnection(Listener& listener, std::shared_ptr<Connection> newConnection) = 0;
    // Whether a connection of (effective) user `uid` could ever be accepted; false closes it at once. On
    // the platform's I/O loop, for every connection as it is accepted: it answers from what it holds
    // already (no file, no user database, no lock another thread holds for long). By default every
    // user may be.
    virtual bool mayAdmitUser(Listener& listener, uid_t uid);
};

class Listener : public std::enable_shared_from_this<Listener> {
public:
    struct Options {
        // Only the listener's own user may connect (host control): the socket is 0600.
        bool ownerOnly = false;
        // Tests: what connections in this process see as this listener's asid (Connection::Options).
        std::uint32_t testSessionLabel = 0;
    };

    // Where a live listener (of this process or another) serves `name` for this process's user, if one
    // does: for a program that may run only once.
    static std::optional<std::filesystem::path> servedAt(std::string_view name);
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
    // How many accepted peers wait for their verdict now, each holding a slot.
    std::size_t waitingForVerdict() const;
    // The count of refusals per user and minute that the listener's lines keep; a delegate that logs
    // refusals of its own tells them through it, so that a user gets one line a minute in all.
    log::PerUserSummary& refusals() { return refusals_; }
    // Why resume() could not take the name (empty while it could, or before it tried); `nameTaken`
    // when that is because a live listener, of this process or another, serves the name already.
    std::string failure() const;
    bool nameTaken() const;

private:
    struct Private {};

public:
    Listener(Private, std::string name, Options options);

private:
    enum class State { Idle, Listening, Stopped };
    struct Acceptor;
    // An accepted connection whose verdict has not come yet.
    struct Waiting;

    void acceptMore(const std::shared_ptr<Acceptor>& acceptor);
    // Logs a failure to accept as a count, at most once a minute.
    void logAcceptFailure(int error);
    // A peer at the door, on the I/O loop: its user, its process and the caps decide whether it waits;
    // a waiting peer's set-up goes to the screening queue. `fd` is closed unless the peer waits.
    void arrive(detail::UniqueFd fd);
    // The rest of a waiting peer's set-up, on the screening queue: its channel, its witness, the
    // challenge; then its hello is watched for on the I/O loop.
    void setUp(const std::shared_ptr<Waiting>& waiting);
    // A deadline of a waiting peer, `within` from now: unless its verdict began by then, it is refused
    // for `why`.
    std::shared_ptr<dispatch::Cancelable> armDeadline(const std::shared_ptr<Waiting>& waiting, dispatch::Duration within,
                                                   const char* why);
    // Runs `then` on the I/O loop once a waiting peer's socket has something (unless it left the set).
    void whenReadable(const std::shared_ptr<Waiting>& waiting, void (Listener::*then)(const std::shared_ptr<Waiting>&));
    // Watches a waiting peer's socket for (the rest of) its hello, on the I/O loop, and reads it.
    void awaitHello(const std::shared_ptr<Waiting>& waiting);
    void heard(const std::shared_ptr<Waiting>& waiting);
    // Past its hello: watches its socket for its end (or more words, which refuse it) until its verdict.
    void awaitEnd(const std::shared_ptr<Waiting>& waiting);
    void endedOrSaidMore(const std::shared_ptr<Waiting>& waiting);
    // Whether a peer past its hello hung up or said more (`why` then says which, null for a hang-up),
    // from a look at its socket that reads nothing and never waits.
    static bool leftOrSaidMore(const Waiting& waiting, const char*& why);
    // The peer's look came in, on the I/O loop: its verdict goes to the listener's queue; a look that
    // says nothing of the process refuses it (for `why`).
    void looked(const std::shared_ptr<Waiting>& waiting, const std::shared_ptr<const security::ProcessLook>& look,
                const char* why);
    // The delegate's verdict, on the listener's queue; the peer leaves its slot with it.
    void decide(const std::shared_ptr<Waiting>& waiting);
    // Takes the peer out of the waiting set; false when it was not there any more (whoever took it
    // out ends its wait).
    bool leave(const std::shared_ptr<Waiting>& waiting);
    // Ends the wait of a peer out of the set: its deadline and its watch, and with close, its socket.
    // On the I/O loop.
    static void stopWatching(const std::shared_ptr<Waiting>& waiting);
    static void close(const std::shared_ptr<Waiting>& waiting);
    // Takes a waiting peer out of the set and closes it, logging `why` (summarised) unless it is null.
    // On the I/O loop.
    void refuse(const std::shared_ptr<Waiting>& waiting, const char* why);
    // Logs the refusal of a connection of `uid` (pid `pid`, when known) at most once per user and
    // minute.
    void logRefusal(uid_t uid, pid_t pid, const char* why);

    const std::string name_;
    const Options options_;
    const std::shared_ptr<dispatch::Queue> queue_;  // the delegate's verdicts
    // Per-peer set-up and the hello deadlines: work that looks only at what the kernel keeps without
    // waiting for the peer.
    const std::shared_ptr<dispatch::Queue> screening_;
    log::PerUserSummary refusals_;
    log::RepeatSummary acceptFailures_{std::chrono::minutes(1)};

    mutable std::mutex mutex_;
    std::weak_ptr<ListenerDelegate> delegate_;
    State state_ = State::Idle;
    std::string failure_;
    bool nameTaken_ = false;
    std::shared_ptr<Acceptor> acceptor_;
    // Accepted connections waiting for their verdict.
    std::vector<std::shared_ptr<Waiting>> waiting_;
};

namespace detail {

// Tests: the next `count` accepts of any listener fail as when the process has no descriptor left.
void failAcceptsForTests(int count);

}  // namespace detail

}  // namespace platform::xpc
