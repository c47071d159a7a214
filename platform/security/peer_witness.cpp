#include "platform/security/peer_witness.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "platform/log/logger.hpp"
#include "platform/security/exec_events.hpp"
#include "platform/security/peer_looks.hpp"

namespace platform::security {

namespace {

const log::Logger& logger()
{
    return log::Logger::get("corvane.platform", "security");
}

}  // namespace

// The live witnesses, and where they learn of execs. A few per connection being set up or alive; never
// destroyed, since connections may still end while the process exits.
struct PeerWitness::Registry {
    std::mutex mutex;
    std::vector<PeerWitness*> witnesses;
    bool chosen = false;                  // whether the source below was chosen yet
    std::shared_ptr<ExecSource> execs;    // null: none to be had (the witnesses' looks alone)

    // Hands every exec and overrun reported since the last drain (the first `most` reports where
    // given) to the witnesses they concern.
    void drainLocked(std::size_t most = ExecSource::kEveryReport)
    {
        if (!execs)
            return;
        const bool whole = execs->drain(
            [this](pid_t pid) {
                for (auto* w : witnesses)
                    if (w->token_.pid() == pid)
                        w->sameExec_ = false;
            },
            most);
        // Any of them may have exec'd unseen: each is looked at before its next delivery.
        if (!whole)
            for (auto* w : witnesses)
                w->mustLook_ = true;
    }

    // Puts `source` in force (null: none), ending the one in force before.
    void installLocked(std::shared_ptr<ExecSource> source, std::shared_ptr<ExecSource>& ended)
    {
        chosen = true;
        ended = std::exchange(execs, std::move(source));
        // What the source ended had not told yet is told to nobody: no live witness was told every exec.
        for (auto* w : witnesses)
            w->execsTold_ = false;
        if (execs)
            execs->watch([this, watched = std::weak_ptr(execs)] {
                std::lock_guard lock(mutex);
                // A source no longer in force (a test's, put back later) is read all the same, its
                // reports dropped: left unread, it would wake the I/O loop without end.
                if (const auto source = watched.lock(); source && source != execs)
                    (void)source->drain([](pid_t) {}, ExecSource::kReportsPerWake);
                else
                    drainLocked(ExecSource::kReportsPerWake);
            });
    }
};

PeerWitness::Registry& PeerWitness::registry()
{
    static auto* const r = new Registry;
    return *r;
}

void PeerWitness::chooseExecSource()
{
    auto& r = registry();
    {
        std::lock_guard lock(r.mutex);
        if (r.chosen)
            return;
    }
    std::string why;
    auto source = openProcessEvents(why);
    const bool had = source != nullptr;
    std::shared_ptr<ExecSource> ended;
    {
        std::lock_guard lock(r.mutex);
        if (r.chosen)
            return;  // another thread chose first: this one's source ends unused
        r.installLocked(std::move(source), ended);
    }
    if (had)
        logger().info("admitted peers: an exec is told by the kernel's process events, at the peer's next message");
    else
        logger().log("admitted peers: the kernel's process events cannot be had (%{public}s); another exec of a "
                     "peer's own program is seen by a look, at most every %d ms while the peer speaks",
                     why, static_cast<int>(kLookAgainEvery.count()));
}

void useExecSource(std::shared_ptr<ExecSource> source)
{
    auto& r = PeerWitness::registry();
    std::shared_ptr<ExecSource> ended;  // ended outside the lock
    std::lock_guard lock(r.mutex);
    r.installLocked(std::move(source), ended);
}

std::shared_ptr<PeerWitness> PeerWitness::take(const xpc::AuditToken& token)
{
    chooseExecSource();
    auto witness = std::shared_ptr<PeerWitness>(new PeerWitness(token));
    {
        // The execs reported so far came before this witness; every one after this drain is its to see,
        // the next drain (whoever makes it) finding it among the witnesses.
        std::lock_guard lock(registry().mutex);
        registry().drainLocked();
        registry().witnesses.push_back(witness.get());
        witness->execsTold_ = registry().execs != nullptr;
    }
    std::uint32_t version = 0;
    const auto program = programOf(token.pid(), &version);
    // The version is read after the program: the program is the token's process's only if that process
    // still holds the pid then.
    if (!program || version != token.pidversion())
        return nullptr;
    std::lock_guard lock(registry().mutex);
    witness->program_ = *program;
    witness->taken_ = true;
    return witness;
}

PeerWitness::PeerWitness(const xpc::AuditToken& token) : token_(token) {}

PeerWitness::~PeerWitness()
{
    std::lock_guard lock(registry().mutex);
    std::erase(registry().witnesses, this);
}

void PeerWitness::heardAnotherProcess()
{
    std::lock_guard lock(registry().mutex);
    ownWords_ = false;
}

void PeerWitness::judged(std::shared_ptr<const ProcessLook> look)
{
    {
        std::lock_guard lock(checking_);
        lookedAt_ = judgedAt_ = look->at;
        admitted_ = look;
    }
    std::lock_guard lock(registry().mutex);
    look_ = std::move(look);
}

PeerWitness::Check PeerWitness::check(std::string* why)
{
    bool execed = false;
    bool lost = false;
    bool told = false;
    {
        // Every exec reported up to the message being judged: the kernel queued its report before the
        // new exec could send a byte.
        std::lock_guard lock(registry().mutex);
        registry().drainLocked();
        if (!ownWords_)
            return Check::AnotherProcessSpoke;
        execed = !sameExec_;
        lost = mustLook_;
        told = execsTold_;
    }
    std::uint32_t version = 0;
    const auto now = programOf(token_.pid(), &version);
    const int error = errno;
    std::lock_guard lock(checking_);
    const auto at = dispatch::now();
    // A process that ended execs no more: it ended in the exec admitted where every exec of its since
    // this witness was taken would have been reported up to the message, none was, and no report was
    // lost. What it said before is that exec's; otherwise `why` says what keeps it from being so.
    const auto ended = [&] {
        if (told && !execed && !lost)
            return Check::Ended;
        if (why)
            *why = execed ? "the kernel reported an exec of it since it was admitted, so what it said may be another exec's"
                   : lost ? "reports of execs were lost meanwhile, so what it said cannot be tied to the exec admitted"
                          : "no reports of execs are had here, so what it said cannot be tied to the exec admitted";
        return Check::Gone;
    };
    // The version last: the program is the token's process's only if that still holds the pid after it.
    if ((!now && (error == ESRCH || error == ENOENT)) || (now && version != token_.pidversion()))
        return ended();
    // An exec reported, or reports lost, decide before anything that keeps a judgement: what this
    // process could not read of the process says nothing of them.
    if (execed)
        return Check::AnotherExec;
    if (!now) {
        // This process's own read failed (no descriptor left for the process's): that says nothing of
        // the process, as a look that could not run.
        const char* const name = ::strerrorname_np(error);
        const std::string failed = std::string("its process could not be read (") + (name ? name : "?") + ")";
        if (lost) {
            if (why)
                *why = "reports of execs were lost, and " + failed;
            return Check::NotLooked;
        }
        if (at - judgedAt_ < kKeepJudgement)
            return Check::Holds;
        if (why)
            *why = failed + " for " + std::to_string(kKeepJudgement.count()) + " s";
        return Check::NotLooked;
    }
    if (!now->sameProgram(program_))
        return Check::AnotherExec;
    // A process whose program this one may not read cannot have its mappings judged either: what its
    // admission knew of it (and the kernel's exec reports, where they come) is all there is.
    if (program_.hidden)
        return Check::Holds;
    if (!admitted_ || (!lost && at - lookedAt_ < kLookAgainEvery))
        return Check::Holds;
    lookedAt_ = at;
    if (lost) {
        // This look decides for the reports lost so far; one lost while it runs asks for another.
        std::lock_guard registryLock(registry().mutex);
        mustLook_ = false;
    }
    std::string whyNot;
    auto look = lookAt(token_, true, &whyNot);
    using Outcome = ProcessLook::Outcome;
    if (look->outcome == Outcome::NotLooked) {
        if (lost) {
            // Reports of execs were lost, and nothing could tell whether one was this process's: it is
            // not assumed unchanged.
            if (why)
                *why = "reports of execs were lost, and no look could tell whether it exec'd (" + whyNot + ")";
            return Check::NotLooked;
        }
        // Nothing was seen of the process: what was last seen of it stands, for a while.
        if (at - judgedAt_ < kKeepJudgement)
            return Check::Holds;
        if (why)
            *why = "no look could run for " + std::to_string(kKeepJudgement.count()) + " s (" + whyNot + ")";
        return Check::NotLooked;
    }
    {
        std::lock_guard registryLock(registry().mutex);
        look_ = look;
    }
    if (look->outcome == Outcome::Unanswered)
        return Check::Unanswered;
    if (look->outcome == Outcome::Gone || look->processVersion != token_.pidversion())
        return ended();
    if (look->outcome == Outcome::Unreadable)
        return Check::Unreadable;
    // Another exec, even of the same program: its code and stack lie elsewhere. It is no longer the
    // process admitted, for code identity either.
    if (look->outcome != Outcome::Read || look->image != admitted_->image) {
        std::lock_guard registryLock(registry().mutex);
        sameExec_ = false;
        return Check::AnotherExec;
    }
    if (look->altered)
        return Check::OtherCode;
    judgedAt_ = look->at;
    return Check::Holds;
}

std::vector<PeerWitness::Seen> PeerWitness::of(const xpc::AuditToken& token)
{
    std::vector<Seen> seen;
    std::lock_guard lock(registry().mutex);
    registry().drainLocked();
    for (const auto* w : registry().witnesses)
        if (w->taken_ && w->token_.pid() == token.pid() && w->token_.pidversion() == token.pidversion())
            seen.push_back(Seen{w->program_, w->ownWords_, w->sameExec_, w->look_});
    return seen;
}

}  // namespace platform::security
