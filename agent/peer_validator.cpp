/*
 * Decides whether the process at the other end of an XPC connection or a local socket may be
 * talked to, by its code signature. Both checks identify the peer by its audit token and pass that
 * to validatePeerAuditToken, which refuses by throwing. The socket check lets the exception reach
 * its caller; the connection check turns it into a log line and false.
 */
#include "agent/peer_validator.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/log/logger.hpp"
#include "platform/xpc/audit_token.hpp"
#include "shared/code_requirement.hpp"

namespace companion {

namespace cf = platform::foundation;
namespace sec = platform::security;

namespace {

const platform::log::Logger& logger()
{
    static const auto& log = platform::log::Logger::get("corvane.connect", "agent.peer");
    return log;
}

std::string requirementFor(long kind)
{
    return crvn_shared::requirementText(kind == PeerKindSysext ? crvn_shared::kExtensionIdentifier
                                                               : crvn_shared::kAppIdentifier);
}

}  // namespace

void validatePeerSocket(int fd, sec::SecRequirementRef requirement)
{
    // Cleared first so that a failure which sets no errno is not reported with a stale one from an
    // earlier call.
    errno = 0;
    const auto token = platform::xpc::peerAuditToken(fd);
    if (!token) {
        const int error = errno;
        throw std::runtime_error(fmt::format("{}: getsockopt(LOCAL_PEERTOKEN) failed: {} (errno={})", crvn_shared::kPeerNotTrusted,
                                             std::strerror(error), error));
    }
    validatePeerAuditToken(requirement, token->bytes());
}

bool PeerValidator::validateConnection(const std::shared_ptr<platform::xpc::Connection>& connection, long kind)
{
    // Read before the try because the reject line needs the pid too.
    const platform::xpc::AuditToken token = connection ? connection->auditToken() : platform::xpc::AuditToken{};
    try {
        const auto requirement = compileRequirement(requirementFor(kind));
        validatePeerAuditToken(requirement.get(), token.bytes());
    } catch (const std::exception& e) {
        logger().error("[peer] reject pid=%d kind=%ld — %{public}s", token.pid(), kind, e.what());
        return false;
    }
    logger().log("[peer] accept pid=%d uid=%u kind=%ld", token.pid(), token.euid(), kind);
    return true;
}

}  // namespace companion
