/*
 * Turns a team and identifier into a code-signing requirement, compiles it with the Security
 * framework, and tests a running peer, located by its audit token, against the compiled form. The
 * text from requirementText goes into compileRequirement, and the holder that returns must outlive
 * each validatePeerAuditToken call that borrows its reference. Failures leave as
 * std::runtime_error.
 */
#include "shared/code_requirement.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace crvn_shared {

namespace cf = platform::foundation;
namespace sec = platform::security;

std::string requirementText(std::string_view identifier)
{
    std::string text = "anchor apple generic and certificate leaf[subject.OU] = \"";
    text += kTeamId;
    text += "\" and identifier \"";
    text += identifier;
    text += '"';
    return text;
}

crvn_utils::CFWrap<sec::SecRequirementRef> compileRequirement(std::string_view text)
{
    // The length is passed because a string_view need not end in a null byte.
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

// Returning normally is the only sign of success, so a caller must let the exception stop the
// peer's admission.
void validatePeerAuditToken(sec::SecRequirementRef requirement, const AuditTokenBytes& token)
{
    // SecCodeCheckValidity treats a null requirement as none at all and would accept other validly
    // signed code, so null is refused first.
    if (!requirement)
        throw std::runtime_error(fmt::format("{}: requirement is null", kPeerNotTrusted));
    crvn_utils::CFWrap<cf::CFDataRef> data(cf::CFDataCreate(cf::kCFAllocatorDefault, token.data(), token.size()));
    if (!data)
        throw std::runtime_error(fmt::format("{}: CFDataCreate returned null", kPeerNotTrusted));
    const crvn_utils::CFDict attributes{{sec::kSecGuestAttributeAudit, data.get()}};
    if (!attributes)
        throw std::runtime_error(fmt::format("{}: CFDictionaryCreate returned null", kPeerNotTrusted));
    crvn_utils::CFWrap<sec::SecCodeRef> code;
    // A null host asks the system itself for the running code that matches the attributes.
    const sec::OSStatus located =
        sec::SecCodeCopyGuestWithAttributes(nullptr, attributes.get(), sec::kSecCSDefaultFlags, code.out());
    if (located != sec::errSecSuccess || !code)
        throw std::runtime_error(fmt::format(
            "{}: SecCodeCopyGuestWithAttributes failed, OSStatus {} (peer unsigned or not resolvable)", kPeerNotTrusted,
            located));
    // Locating the code proves nothing about its signer; this call checks both the signature and
    // the pinned requirement.
    const sec::OSStatus valid = sec::SecCodeCheckValidity(code.get(), sec::kSecCSDefaultFlags, requirement);
    if (valid != sec::errSecSuccess)
        throw std::runtime_error(fmt::format(
            "{}: SecCodeCheckValidity failed, OSStatus {} (signature does not satisfy pinned requirement)",
            kPeerNotTrusted, valid));
}

}  // namespace crvn_shared
