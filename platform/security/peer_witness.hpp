#pragma once
// What a connection saw of its peer before it was judged, kept for the judging. A token names a process
// by its pid and start time, and neither changes when the process execs a program or lets another
// process speak on its socket; the platform's tokens change at exec, ours do not. So the XPC layer
// takes a witness of each peer it accepts, before it hears the peer's hello: what the peer's process
// runs then (its program file, and the exec it is in) and, as the hello comes in, whether each piece
// of it came from that process (the credentials the kernel passes with it).
//
// While a witness of a token lives, code identity (code_identity.hpp) identifies that token's process
// only if every such witness holds: its hello was its own, and it runs the same exec now as then. So a
// process that dials, then execs a registered program (or its own program again, in a cleaner
// environment), or hands its socket to another process that speaks for it, is identified as nothing.
// Callable on any thread.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/xpc/audit_token.hpp"

namespace platform::security {

// What a process runs, as far as this process may see it: the file its /proc/<pid>/exe link leads to,
// and the sixteen random bytes the kernel gave its current exec (its AT_RANDOM), which no other exec
// has, not even one of the same file. `hidden` when this process may not follow the link (another
// user's process that it may not trace); no exec bytes where it may not read the process's memory.
struct ProcessImage {
    dev_t device = 0;
    ino_t inode = 0;
    bool hidden = false;
    std::optional<std::array<std::uint8_t, 16>> exec;

    friend bool operator==(const ProcessImage&, const ProcessImage&) = default;
};

// What `pid` runs now; nullopt when there is no such process (or it is between two programs).
std::optional<ProcessImage> imageOf(pid_t pid);

class PeerWitness {
public:
    // A witness of the process `token` names, running what it runs now; null when that process is gone
    // or the token is stale.
    static std::shared_ptr<PeerWitness> take(const xpc::AuditToken& token);
    ~PeerWitness();
    PeerWitness(const PeerWitness&) = delete;
    PeerWitness& operator=(const PeerWitness&) = delete;

    // A piece of what the peer said came from another process.
    void heardAnotherProcess();

    // What the live witnesses of `token`'s process saw, one entry each.
    struct Seen {
        ProcessImage program;
        bool ownWords = true;
    };
    static std::vector<Seen> of(const xpc::AuditToken& token);

private:
    PeerWitness(const xpc::AuditToken& token, const ProcessImage& program);

    const pid_t pid_;
    const std::uint32_t pidversion_;
    const ProcessImage program_;
    bool ownWords_ = true;  // under the registry's lock
};

}  // namespace platform::security
