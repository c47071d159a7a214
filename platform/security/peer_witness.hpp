#pragma once
// What a connection saw of its peer before it was judged, kept for as long as the connection lives. A
// token names a process by its pid and start time, and neither changes when the process execs a
// program or lets another process speak on its socket; the platform's tokens change at exec, ours do
// not. So the XPC layer takes a witness of each peer it accepts, before it hears the peer's hello: what
// the peer's process runs then (its program file, and the exec it is in: process_image.hpp) and, as the
// hello and every later message come in, whether each piece came from that process (the credentials
// the kernel passes with it). Its listener then hands it the look it took of the peer's process for the
// admission (peer_looks.hpp), which code identity judges the peer by, once.
//
// While a witness of a token lives, code identity (code_identity.hpp) identifies that token's process
// only if every such witness holds: what it heard was the process's own, and it runs the same exec now
// as then. So a process that dials, then execs a registered program (or its own program again, in a
// cleaner environment), or hands its socket to another process that speaks for it, is identified as
// nothing, and a connection whose witness stops holding is ended at its next message.
//
// What the admission judged of the process's mappings and tracer (process_look.hpp) is judged again
// before a delivery when it may have changed: at most every kStampEvery the kernel's counts of the
// process's mappings and its tracer are read (a cheap stamp of them), and where they moved, or at
// least every kLookEvery, the process is looked at again, by the looker as at admission. A process that
// now runs code root alone could not have changed, is traced, has a program link that cannot be read,
// keeps that look waiting past its deadline, or has it refused by a bound of its user's looks
// (peer_looks.hpp) no longer holds. Until the next look, what a process changed without moving the
// stamp (memory it could write made executable as well, a mapping replaced by one of the same size) is
// not seen.
//
// The witness itself reads only what the kernel keeps without waiting for the process (its program
// link and its task's stat line); never its memory. Callable on any thread; `check` on one at a time.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/dispatch/clock.hpp"
#include "platform/security/process_image.hpp"
#include "platform/security/process_look.hpp"
#include "platform/xpc/audit_token.hpp"

namespace platform::security {

// How often at most a witness reads its process's stamp before a delivery.
inline constexpr std::chrono::milliseconds kStampEvery{500};
// How long at most a witness goes on without a look at its process while deliveries come.
inline constexpr std::chrono::seconds kLookEvery{5};

class PeerWitness {
public:
    // A witness of the process `token` names, running what it runs now; null when that process is gone
    // or the token is stale.
    static std::shared_ptr<PeerWitness> take(const xpc::AuditToken& token);
    ~PeerWitness();
    PeerWitness(const PeerWitness&) = delete;
    PeerWitness& operator=(const PeerWitness&) = delete;

    const xpc::AuditToken& token() const { return token_; }
    // The exec the peer's process ran when the witness was taken.
    const ProcessImage& program() const { return program_; }

    // A piece of what the peer said came from another process.
    void heardAnotherProcess();
    // The look its listener took of the peer's process for the admission.
    void judged(std::shared_ptr<const ProcessLook> look);

    // Whether the witness still holds, before a delivery (see the header comment): Holds, or why not.
    enum class Check { Holds, AnotherProcessSpoke, AnotherExec, OtherCode, Unanswered, Unreadable };
    Check check();

    // What the live witnesses of `token`'s process saw, one entry each, with the latest look each holds
    // (null before the first).
    struct Seen {
        ProcessImage program;
        bool ownWords = true;
        std::shared_ptr<const ProcessLook> look;
    };
    static std::vector<Seen> of(const xpc::AuditToken& token);

private:
    PeerWitness(const xpc::AuditToken& token, const ProcessImage& program);

    const xpc::AuditToken token_;
    const ProcessImage program_;
    bool ownWords_ = true;                      // under the registry's lock
    std::shared_ptr<const ProcessLook> look_;   // under the registry's lock

    std::mutex checking_;  // one check at a time
    dispatch::Time stampedAt_{};  // the last stamp read, or look taken
};

}  // namespace platform::security
