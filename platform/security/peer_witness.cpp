#include "platform/security/peer_witness.hpp"

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>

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

// The random bytes of `pid`'s current exec: the kernel puts them in the process's memory at exec, and
// its auxiliary vector says where (AT_RANDOM). Nullopt when this process may not read them.
std::optional<std::array<std::uint8_t, 16>> execBytesOf(const std::string& proc)
{
    std::uint64_t auxv[128];
    const int fd = ::open((proc + "/auxv").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    const ssize_t n = ::read(fd, auxv, sizeof auxv);
    ::close(fd);
    std::uint64_t at = 0;
    for (ssize_t i = 0; n > 0 && (i + 1) * 16 <= n && at == 0; ++i)
        if (auxv[2 * i] == AT_RANDOM)
            at = auxv[2 * i + 1];
    const int mem = at ? ::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (mem < 0)
        return std::nullopt;
    std::array<std::uint8_t, 16> bytes{};
    const ssize_t got = ::pread(mem, bytes.data(), bytes.size(), static_cast<off_t>(at));
    ::close(mem);
    if (got != static_cast<ssize_t>(bytes.size()))
        return std::nullopt;
    return bytes;
}

}  // namespace

std::optional<ProcessImage> imageOf(pid_t pid)
{
    if (pid <= 0)
        return std::nullopt;
    const std::string proc = "/proc/" + std::to_string(pid);
    struct stat st {};
    if (::stat((proc + "/exe").c_str(), &st) != 0)
        return errno == EACCES || errno == EPERM ? std::optional(ProcessImage{0, 0, true, std::nullopt}) : std::nullopt;
    return ProcessImage{st.st_dev, st.st_ino, false, execBytesOf(proc)};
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

PeerWitness::PeerWitness(const xpc::AuditToken& token, const ProcessImage& program)
    : pid_(token.pid()), pidversion_(token.pidversion()), program_(program)
{
}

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

std::vector<PeerWitness::Seen> PeerWitness::of(const xpc::AuditToken& token)
{
    std::vector<Seen> seen;
    std::lock_guard lock(registry().mutex);
    for (const auto* w : registry().witnesses)
        if (w->pid_ == token.pid() && w->pidversion_ == token.pidversion())
            seen.push_back(Seen{w->program_, w->ownWords_});
    return seen;
}

}  // namespace platform::security
