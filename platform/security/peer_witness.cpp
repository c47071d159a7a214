#include "platform/security/peer_witness.hpp"

#include <algorithm>
#include <mutex>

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
    std::uint64_t start = 0;
    const auto program = imageOf(token.pid(), &start);
    // The start time is read after the program: the program is the token's process's only if that
    // process still runs then.
    if (!program || static_cast<std::uint32_t>(start) != token.pidversion())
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
        stampedAt_ = look->at;
    }
    std::lock_guard lock(registry().mutex);
    look_ = std::move(look);
}

PeerWitness::Check PeerWitness::check()
{
    std::shared_ptr<const ProcessLook> last;
    {
        std::lock_guard lock(registry().mutex);
        if (!ownWords_)
            return Check::AnotherProcessSpoke;
        last = look_;
    }
    std::uint64_t start = 0;
    const auto now = imageOf(token_.pid(), &start);
    // The start time last: the image is the token's process's only if that still runs after the look.
    if (!now || *now != program_ || static_cast<std::uint32_t>(start) != token_.pidversion())
        return Check::AnotherExec;
    // A process whose program this one may not read cannot have its mappings judged either: what its
    // admission knew of it is all there is.
    if (program_.hidden)
        return Check::Holds;
    std::lock_guard lock(checking_);
    const auto at = dispatch::now();
    if (last && at - stampedAt_ < kStampEvery)
        return Check::Holds;
    stampedAt_ = at;
    const auto stamp = mappingStampOf(token_.pid());
    if (last && last->outcome == ProcessLook::Outcome::Read && stamp && *stamp == last->stamp &&
        at - last->at < kLookEvery)
        return Check::Holds;
    auto look = lookAt(token_, true);
    {
        std::lock_guard registryLock(registry().mutex);
        look_ = look;
    }
    if (!look->answered())
        return Check::Unanswered;
    if (look->outcome == ProcessLook::Outcome::Unreadable)
        return Check::Unreadable;
    if (look->outcome != ProcessLook::Outcome::Read || look->image != program_ ||
        static_cast<std::uint32_t>(look->startTime) != token_.pidversion())
        return Check::AnotherExec;
    return look->altered ? Check::OtherCode : Check::Holds;
}

std::vector<PeerWitness::Seen> PeerWitness::of(const xpc::AuditToken& token)
{
    std::vector<Seen> seen;
    std::lock_guard lock(registry().mutex);
    for (const auto* w : registry().witnesses)
        if (w->token_.pid() == token.pid() && w->token_.pidversion() == token.pidversion())
            seen.push_back(Seen{w->program_, w->ownWords_, w->look_});
    return seen;
}

}  // namespace platform::security
