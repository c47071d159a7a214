#include "platform/security/peer_witness.hpp"

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

namespace platform::security {

namespace {

// The kernel's task flag for a randomised address space (PF_RANDOMIZE in its sched.h), set at exec.
constexpr std::uint64_t kRandomizedLayout = 0x00400000;
// The kernel keeps fewer than 64 auxiliary entries (two words each); a longer file is not one.
constexpr std::size_t kMaxAuxvWords = 128;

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

// Reads the kernel's saved auxiliary vector of the process at `proc` (its /proc folder) for the
// addresses of its exec's random bytes and its vDSO; both stay 0 when it cannot be read.
void readAuxv(const std::string& proc, ProcessImage& image)
{
    std::uint64_t words[kMaxAuxvWords];
    const int fd = ::open((proc + "/auxv").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    std::size_t have = 0;
    for (;;) {
        const ssize_t n = ::read(fd, reinterpret_cast<char*>(words) + have, sizeof words - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        have += static_cast<std::size_t>(n);
        if (have == sizeof words)
            break;
    }
    ::close(fd);
    for (std::size_t i = 0; (i + 1) * 2 * sizeof(std::uint64_t) <= have; ++i) {
        const std::uint64_t type = words[2 * i], value = words[2 * i + 1];
        if (type == AT_NULL)
            break;
        if (type == AT_RANDOM)
            image.randomAt = value;
        else if (type == AT_SYSINFO_EHDR)
            image.vdsoAt = value;
    }
}

}  // namespace

std::optional<ProcessImage> imageOf(pid_t pid)
{
    if (pid <= 0)
        return std::nullopt;
    const std::string proc = "/proc/" + std::to_string(pid);
    struct stat st {};
    if (::stat((proc + "/exe").c_str(), &st) != 0) {
        if (errno == EACCES || errno == EPERM) {
            ProcessImage hidden;
            hidden.hidden = true;
            return hidden;
        }
        return std::nullopt;
    }
    ProcessImage image;
    image.device = st.st_dev;
    image.inode = st.st_ino;
    readAuxv(proc, image);
    const auto flags = xpc::processFlags(pid);
    image.randomized = flags && (*flags & kRandomizedLayout) != 0;
    return image;
}

std::shared_ptr<PeerWitness> PeerWitness::take(const xpc::AuditToken& token)
{
    const auto program = imageOf(token.pid());
    // Looked at after the program: the program is the token's process's only if that still runs.
    if (!program || !xpc::isRunning(token))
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

bool PeerWitness::holds() const
{
    {
        std::lock_guard lock(registry().mutex);
        if (!ownWords_)
            return false;
    }
    const auto now = imageOf(token_.pid());
    // The start time last: the image is the token's process's only if that still runs after the look.
    return now && *now == program_ && xpc::isRunning(token_);
}

std::vector<PeerWitness::Seen> PeerWitness::of(const xpc::AuditToken& token)
{
    std::vector<Seen> seen;
    std::lock_guard lock(registry().mutex);
    for (const auto* w : registry().witnesses)
        if (w->token_.pid() == token.pid() && w->token_.pidversion() == token.pidversion())
            seen.push_back(Seen{w->program_, w->ownWords_});
    return seen;
}

}  // namespace platform::security
