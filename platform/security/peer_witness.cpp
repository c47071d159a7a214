#include "platform/security/peer_witness.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/security/peer_looks.hpp"

namespace platform::security {

namespace {

// The live witnesses. A few per connection being set up or alive; never destroyed, since connections
// may still end while the process exits.
struct Registry {
    std::mutex mutex;
    std::vector<PeerWitness*> witnesses;
};

Registry& registry()
{
    static auto* const r = new Registry;
    return *r;
}

}  // namespace

std::shared_ptr<PeerWitness> PeerWitness::take(const xpc::AuditToken& token)
{
    std::uint32_t version = 0;
    const auto program = programOf(token.pid(), &version);
    // The version is read after the program: the program is the token's process's only if that process
    // still holds the pid then.
    if (!program || version != token.pidversion())
        return nullptr;
    auto witness = std::shared_ptr<PeerWitness>(new PeerWitness(token, *program));
    std::lock_guard lock(registry().mutex);
    registry().witnesses.push_back(witness.get());
    return witness;
}

PeerWitness::PeerWitness(const xpc::AuditToken& token, const ProcessImage& program) : token_(token), program_(program) {}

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
    {
        std::lock_guard lock(registry().mutex);
        if (!ownWords_)
            return Check::AnotherProcessSpoke;
    }
    std::uint32_t version = 0;
    const auto now = programOf(token_.pid(), &version);
    const int error = errno;
    std::lock_guard lock(checking_);
    const auto at = dispatch::now();
    if (!now && error != ESRCH && error != ENOENT) {
        // This process's own read failed (no descriptor left for the process's): that says nothing of
        // the process, as a look that could not run.
        if (at - judgedAt_ < kKeepJudgement)
            return Check::Holds;
        const char* const name = ::strerrorname_np(error);
        if (why)
            *why = std::string("its process could not be read (") + (name ? name : "?") + ")";
        return Check::NotLooked;
    }
    // The version last: the program is the token's process's only if that still holds the pid after it.
    if (!now || version != token_.pidversion())
        return Check::Gone;
    if (!now->sameProgram(program_))
        return Check::AnotherExec;
    // A process whose program this one may not read cannot have its mappings judged either: what its
    // admission knew of it is all there is.
    if (program_.hidden)
        return Check::Holds;
    if (!admitted_ || at - lookedAt_ < kLookAgainEvery)
        return Check::Holds;
    lookedAt_ = at;
    std::string whyNot;
    auto look = lookAt(token_, true, &whyNot);
    using Outcome = ProcessLook::Outcome;
    if (look->outcome == Outcome::NotLooked) {
        // Nothing was seen of the process: what was last seen of it stands, for a while.
        if (at - judgedAt_ < kKeepJudgement)
            return Check::Holds;
        if (why)
            *why = whyNot;
        return Check::NotLooked;
    }
    {
        std::lock_guard registryLock(registry().mutex);
        look_ = look;
    }
    if (look->outcome == Outcome::Unanswered)
        return Check::Unanswered;
    if (look->outcome == Outcome::Gone || look->processVersion != token_.pidversion())
        return Check::Gone;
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
    for (const auto* w : registry().witnesses)
        if (w->token_.pid() == token.pid() && w->token_.pidversion() == token.pidversion())
            seen.push_back(Seen{w->program_, w->ownWords_, w->sameExec_, w->look_});
    return seen;
}

}  // namespace platform::security
