#pragma once
// What a connection saw of its peer before it was judged, kept for as long as the connection lives. A
// token names a process by its pid and start time, and neither changes when the process execs a
// program or lets another process speak on its socket; the platform's tokens change at exec, ours do
// not. So the XPC layer takes a witness of each peer it accepts, before it hears the peer's hello: what
// the peer's process runs then (its program file, and the exec it is in) and, as the hello and every
// later message come in, whether each piece came from that process (the credentials the kernel passes
// with it).
//
// While a witness of a token lives, code identity (code_identity.hpp) identifies that token's process
// only if every such witness holds: what it heard was the process's own, and it runs the same exec now
// as then. So a process that dials, then execs a registered program (or its own program again, in a
// cleaner environment), or hands its socket to another process that speaks for it, is identified as
// nothing, and a connection whose witness stops holding is ended at its next message.
//
// Everything here comes from what the kernel keeps about a process (its exe link, its saved auxiliary
// vector, its stat flags), never from the process's own memory: a process may back its memory with a
// file that never answers, and a reader of that memory would wait with it. Callable on any thread.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/xpc/audit_token.hpp"

namespace platform::security {

// What a process runs, as far as this process may see it: the file its /proc/<pid>/exe link leads to,
// and where the kernel put its current exec's random bytes (AT_RANDOM) and its vDSO (AT_SYSINFO_EHDR),
// as the kernel's own copy of the auxiliary vector (/proc/<pid>/auxv) keeps them. With the address
// space randomised both are drawn anew at every exec, so two execs differ even of the same file.
// `hidden` when this process may not follow the link (another user's process that it may not trace).
struct ProcessImage {
    dev_t device = 0;
    ino_t inode = 0;
    bool hidden = false;
    std::uint64_t randomAt = 0;  // 0: unknown
    std::uint64_t vdsoAt = 0;    // 0: unknown
    // The kernel randomised this exec's layout (PF_RANDOMIZE). A process started with ADDR_NO_RANDOMIZE,
    // or on a machine without randomisation, gets the same addresses at every exec of the same file.
    bool randomized = false;

    // Whether this tells the process's exec from every other: both addresses known, and drawn at random.
    bool namesOneExec() const { return !hidden && randomized && randomAt != 0 && vdsoAt != 0; }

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
    // Whether the witness still holds: all it heard was the process's own, and the process still runs
    // the exec it ran when the witness was taken.
    bool holds() const;

    // What the live witnesses of `token`'s process saw, one entry each.
    struct Seen {
        ProcessImage program;
        bool ownWords = true;
    };
    static std::vector<Seen> of(const xpc::AuditToken& token);

private:
    PeerWitness(const xpc::AuditToken& token, const ProcessImage& program);

    const xpc::AuditToken token_;
    const ProcessImage program_;
    bool ownWords_ = true;  // under the registry's lock
};

}  // namespace platform::security
