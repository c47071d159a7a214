/*
 * Answers code identity questions by telling peers apart by pid: a token of this process is looked
 * up by its asid in the map the test fills, and any other token goes to the registry. The mutex
 * guards only that map.
 */
#include "platform/testing/code_signing_fake.hpp"

#include <unistd.h>

namespace platform::testing {

void CodeSigningFake::setIdentity(std::uint32_t label, std::string team, std::string identifier)
{
    std::lock_guard lock(mutex_);
    identities_[label] = security::CodeIdentity{std::move(team), std::move(identifier)};
}

void CodeSigningFake::removeIdentity(std::uint32_t label)
{
    std::lock_guard lock(mutex_);
    identities_.erase(label);
}

security::OSStatus CodeSigningFake::locate(const xpc::AuditToken& token)
{
    return registry_.locate(token);
}

security::OSStatus CodeSigningFake::identify(const xpc::AuditToken& token, security::CodeIdentity& identity,
                                             std::string_view systemService)
{
    if (token.pid() != ::getpid())
        return registry_.identify(token, identity, systemService);
    // The registry must locate even our own token first. If it fails, its status is returned
    // whatever identity the label has, and `identity` is left as it was.
    if (const security::OSStatus status = registry_.locate(token); status != security::errSecSuccess)
        return status;
    std::lock_guard lock(mutex_);
    const auto it = identities_.find(token.asid());
    if (it == identities_.end())
        return security::errSecCSUnsigned;
    identity = it->second;
    return security::errSecSuccess;
}

}  // namespace platform::testing
