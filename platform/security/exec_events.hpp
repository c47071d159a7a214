#pragma once
// Where the witnesses of admitted peers (peer_witness.hpp) learn that a process exec'd, as it happens,
// without reading anything of the process: the kernel's process events (its connector, NETLINK_CONNECTOR,
// group CN_IDX_PROC). The kernel queues an exec's event into every listening socket inside execve
// itself, before the new program runs a single instruction: so once a message that a new exec sent has
// been read from a peer's socket, the event of that exec already waits in this socket's queue, and
// draining the queue before the message is judged tells every exec up to that message, with no race.
//
// Only exec events (and the kernel's answer to the subscription) reach the queue: a socket filter drops
// every other event in the kernel, so a storm of forks and exits costs nothing here. Only the kernel's
// own messages count: a datagram another process sent to this socket is passed over. An event the
// kernel could not queue (the queue full) is reported at the next drain as an overrun: any process may
// then have exec'd unseen. Listening needs CAP_NET_ADMIN, and the kernel tells only listeners in its
// first user and pid namespaces, through a socket of its first network namespace: a process that runs
// in another network namespace (tunnelext as the end-to-end tests start it) opens its socket in the
// first (the kernel's own threads'), where it may enter it. A program without all that (companiond, which runs as its user; a kernel
// without the connector; one in a container) has no such source, and its witnesses see an exec of a
// peer's own program by their looks alone (peer_witness.hpp says how).
//
// The source is read on the platform's I/O loop as events come, to keep its queue short, and drained by
// its owner before each judgement; neither ever waits. Its owner ends it by destroying it: the kernel
// is told it no longer listens, and the socket closes once the I/O loop let go of it.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform::security {

class ExecSource {
public:
    virtual ~ExecSource() = default;

    // Hands `exec` the process (its pid: the thread group's) of every exec reported since the last
    // drain, without waiting: every report queued, or the first `most` where given (the rest stay
    // queued for the next drain, and are no loss). False when reports were lost since the last drain:
    // the kernel could not queue them (an overrun), or a datagram was longer than the reader's buffer. One
    // caller at a time (its owner's lock), any thread.
    virtual bool drain(const std::function<void(pid_t)>& exec, std::size_t most = kEveryReport) = 0;
    // Calls `ready` on the platform's I/O loop whenever reports wait, while this source lives; `ready`
    // drains them (through the owner, under its lock), at most kReportsPerWake at a time: the I/O loop
    // calls it again at once while more wait. Called once, by the owner.
    virtual void watch(std::function<void()> ready) = 0;

    static constexpr std::size_t kEveryReport = static_cast<std::size_t>(-1);
    // The reports a drain on the I/O loop reads before it lets the loop go on to other work.
    static constexpr std::size_t kReportsPerWake = 4096;
};

// The kernel's process events, subscribed to and filtered; null (and `why` says why, for a log line)
// where they cannot be had: no CAP_NET_ADMIN, a pid or user namespace the kernel sends them to no
// listener of, a kernel that did not answer the subscription, no socket.
std::shared_ptr<ExecSource> openProcessEvents(std::string& why);

namespace detail {

// One process event of a datagram the connector delivered: `what` (PROC_EVENT_* of linux/cn_proc.h),
// the sequence and acknowledgement numbers of the connector message that carried it, and what its kind
// carries.
struct ProcessEvent {
    std::uint32_t what = 0;
    std::uint32_t seq = 0;
    std::uint32_t ack = 0;
    pid_t execTgid = 0;      // PROC_EVENT_EXEC: the process that exec'd
    std::uint32_t error = 0; // PROC_EVENT_NONE: the answer to a subscription (0, or an errno)
};

// Hands `visit` each process event in the datagram `bytes`, whatever else it holds being skipped; every
// length is checked, and a message that does not fit ends the walk.
void forEachProcessEvent(const std::uint8_t* bytes, std::size_t size, const std::function<void(const ProcessEvent&)>& visit);

}  // namespace detail

}  // namespace platform::security
