#pragma once
// What a connection saw of its peer before it was judged, kept for as long as the connection lives. A
// token names a process by its pid and version, and neither changes when the process execs a
// program or lets another process speak on its socket; the platform's tokens change at exec, ours do
// not. So the XPC layer takes a witness of each peer it accepts, before it hears the peer's hello: what
// the peer's process runs then (its program file: process_image.hpp; the exec it is in, below) and, as the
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
// An exec of the process since the witness was taken (of the same program too) is told by the kernel's
// process events (exec_events.hpp), drained before every judgement: the kernel reports an exec before
// the new program runs, so a process that has exec'd no longer holds at its very next message, and its
// hello counts only where it was said in the exec the witness was taken in. A report lost (the events'
// queue overran) may have been anyone's: every live witness then has its process looked at by the
// looker before its next delivery, and that fresh look decides (its exec against the admission's); a
// look that cannot run then does not hold. An exec reported, or reports lost, decide before anything
// that keeps a judgement below. Where the kernel's events cannot be had (no CAP_NET_ADMIN, as
// for companiond; an older kernel; a namespace they are not told in), the program says so once in its
// log, and another exec of the process's own program is seen by the looks below alone: up to
// kLookAgainEvery late while the process speaks, and between the witness's taking and the admission's
// look not at all.
//
// What the admission judged of the process's exec, mappings and tracer (process_look.hpp) is judged
// again while it speaks: before a delivery, once kLookAgainEvery has passed since the last look, the
// process is looked at again, by the looker as at admission. A process that now runs another exec
// than the one admitted (even of the same program), runs code root alone could not have changed, is
// traced, or has a program link that cannot be read no longer holds; nor does one whose look the
// looker did not answer by its deadline. Such a look again meets none of its user's bounds (each
// admitted peer has one at a time, peer_looks.hpp), so the user's own programs cannot keep it from
// running. A look that did not run at all for the host's own reasons (no looker to be had, a spawn
// that failed, this process's own read of the process) says nothing of the process: the process keeps
// its last good judgement for up to kKeepJudgement after that judgement, and is looked at again at the
// next delivery; only past that does it no longer hold. Between two looks, what a process changed in
// its mappings (a library loaded) is not seen.
//
// A process that ended (or whose pid another now holds) execs no more: where the kernel's reports told
// every exec of it since the witness was taken, reported none, and lost none, it ended in the exec
// admitted (Ended), and what it said whole before it ended is still its own to deliver, even when it
// is read only later. Otherwise (an exec reported, reports lost, none had) whether its words came from
// another exec cannot be told (Gone).
//
// The witness itself reads only what the kernel keeps without waiting for the process and without its
// memory map (its program link, its version: process_image.hpp): so before every delivery it sees a
// process that ended or runs another program, and never pays for the memory of a process that ends
// while it reads. Callable on any thread; `check` on one at a time.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/clock.hpp"
#include "platform/security/process_image.hpp"
#include "platform/security/process_look.hpp"
#include "platform/xpc/audit_token.hpp"

namespace platform::security {

// How long at most a witness goes on without a look at its process while deliveries come.
inline constexpr std::chrono::milliseconds kLookAgainEvery{500};
// How long a process whose looks cannot run keeps the last judgement a look made of it.
inline constexpr std::chrono::seconds kKeepJudgement{30};

class ExecSource;

class PeerWitness {
public:
    // A witness of the process `token` names, running what it runs now; null when that process is gone
    // or the token is stale.
    static std::shared_ptr<PeerWitness> take(const xpc::AuditToken& token);
    ~PeerWitness();
    PeerWitness(const PeerWitness&) = delete;
    PeerWitness& operator=(const PeerWitness&) = delete;

    const xpc::AuditToken& token() const { return token_; }
    // The program the peer's process ran when the witness was taken (programOf: no exec's addresses).
    const ProcessImage& program() const { return program_; }

    // A piece of what the peer said came from another process.
    void heardAnotherProcess();
    // The look its listener took of the peer's process for the admission.
    void judged(std::shared_ptr<const ProcessLook> look);

    // Whether the witness still holds, before a delivery (see the header comment): Holds, or why not.
    // Ended: the process ended (or its pid names another) in the exec admitted, as the kernel's reports
    // tell: what it said whole before is its own, for its connection to deliver where each piece came
    // from that process itself (not merely from its pid). Gone: it ended, and whether it exec'd first
    // cannot be told (an exec was reported, reports were lost, or none are had; `why`, when given,
    // says which, for the log line of words not delivered). NotLooked: no look
    // could run for kKeepJudgement, or none could after reports of execs were lost; `why` (when given)
    // then says so, and why the last could not.
    enum class Check {
        Holds, AnotherProcessSpoke, Ended, Gone, AnotherExec, OtherCode, Unanswered, Unreadable, NotLooked
    };
    Check check(std::string* why = nullptr);

    // What the live witnesses of `token`'s process saw, one entry each, with the latest look each holds
    // (null before the first).
    struct Seen {
        ProcessImage program;
        bool ownWords = true;    // what it heard was the process's own
        bool sameExec = true;    // no exec seen since it was taken, and no look found another exec
        std::shared_ptr<const ProcessLook> look;
    };
    static std::vector<Seen> of(const xpc::AuditToken& token);

private:
    friend void useExecSource(std::shared_ptr<ExecSource> source);
    struct Registry;
    static Registry& registry();
    // Opens the kernel's process events for the witnesses at the first witness, unless a source was put
    // in force, and logs which way execs are learnt.
    static void chooseExecSource();

    explicit PeerWitness(const xpc::AuditToken& token);

    const xpc::AuditToken token_;
    ProcessImage program_;                      // set before take returns, under the registry's lock
    bool taken_ = false;                        // under the registry's lock: program_ is set
    bool ownWords_ = true;                      // under the registry's lock
    bool sameExec_ = true;                      // under the registry's lock: no exec seen since taken
    bool mustLook_ = false;                     // under the registry's lock: reports of execs were lost
    bool execsTold_ = false;                    // under the registry's lock: one source told every exec since
    std::shared_ptr<const ProcessLook> look_;   // under the registry's lock

    std::mutex checking_;  // one check at a time; under it:
    dispatch::Time lookedAt_{};   // the last look asked for
    std::shared_ptr<const ProcessLook> admitted_;  // the admission's look: the exec admitted
    dispatch::Time judgedAt_{};   // the last look that ran and found the process as admitted
};

// Puts `source` in force for every witness in place of the kernel's process events (null: none, so that
// looks alone tell execs), ending the one in force before. For tests, which choose each way in turn.
void useExecSource(std::shared_ptr<ExecSource> source);

}  // namespace platform::security
