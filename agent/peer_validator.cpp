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

constexpr std::string_view kNotTrusted = "Validating peer: not trusted";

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

crvn_utils::CFWrap<sec::SecRequirementRef> compileRequirement(std::string_view text)
{
    crvn_utils::CFWrap<cf::CFStringRef> string(cf::CFStringCreateWithBytes(
        cf::kCFAllocatorDefault, reinterpret_cast<const std::uint8_t*>(text.data()), static_cast<cf::CFIndex>(text.size()),
        cf::kCFStringEncodingUTF8, false));
    if (!string)
        throw std::runtime_error("Compiling peer requirement: CFStringCreateWithBytes returned null");
    crvn_utils::CFWrap<sec::SecRequirementRef> requirement;
    const sec::OSStatus status = sec::SecRequirementCreateWithString(string.get(), sec::kSecCSDefaultFlags, requirement.out());
    if (status != sec::errSecSuccess || !requirement)
        throw std::runtime_error(fmt::format(
            "Compiling peer requirement: SecRequirementCreateWithString failed for \"{}\", OSStatus {}", text, status));
    return requirement;
}

void validatePeerAuditToken(sec::SecRequirementRef requirement, const AuditTokenBytes& token)
{
    if (!requirement)
        throw std::runtime_error(fmt::format("{}: requirement is null", kNotTrusted));
    crvn_utils::CFWrap<cf::CFDataRef> data(cf::CFDataCreate(cf::kCFAllocatorDefault, token.data(), token.size()));
    if (!data)
        throw std::runtime_error(fmt::format("{}: CFDataCreate returned null", kNotTrusted));
    const crvn_utils::CFDict attributes{{sec::kSecGuestAttributeAudit, data.get()}};
    if (!attributes)
        throw std::runtime_error(fmt::format("{}: CFDictionaryCreate returned null", kNotTrusted));
    crvn_utils::CFWrap<sec::SecCodeRef> code;
    const sec::OSStatus located =
        sec::SecCodeCopyGuestWithAttributes(nullptr, attributes.get(), sec::kSecCSDefaultFlags, code.out());
    if (located != sec::errSecSuccess || !code)
        throw std::runtime_error(fmt::format(
            "{}: SecCodeCopyGuestWithAttributes failed, OSStatus {} (peer unsigned or not resolvable)", kNotTrusted, located));
    const sec::OSStatus valid = sec::SecCodeCheckValidity(code.get(), sec::kSecCSDefaultFlags, requirement);
    if (valid != sec::errSecSuccess)
        throw std::runtime_error(fmt::format(
            "{}: SecCodeCheckValidity failed, OSStatus {} (signature does not satisfy pinned requirement)", kNotTrusted,
            valid));
}

void validatePeerSocket(int fd, sec::SecRequirementRef requirement)
{
    errno = 0;
    const auto token = platform::xpc::peerAuditToken(fd);
    if (!token) {
        const int error = errno;
        throw std::runtime_error(fmt::format("{}: getsockopt(LOCAL_PEERTOKEN) failed: {} (errno={})", kNotTrusted,
                                             std::strerror(error), error));
    }
    validatePeerAuditToken(requirement, token->bytes());
}

bool PeerValidator::validateConnection(const std::shared_ptr<platform::xpc::Connection>& connection, long kind)
{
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
