#pragma once
// Code identity for tests that play several signed programs in one process. A connection of this
// process made with a test session label n shows n as its asid (xpc/connection.hpp); the fake gives
// each label the identity a test assigns it, and label 0 (no label) the identity assigned to it too.
// A label without an identity is unsigned code (errSecCSUnsigned). Peers in other processes are judged
// by the real registry of the runtime layout in force.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/security/code_identity.hpp"

namespace platform::testing {

class CodeSigningFake : public security::CodeIdentitySource {
public:
    void setIdentity(std::uint32_t label, std::string team, std::string identifier);
    void removeIdentity(std::uint32_t label);

    security::OSStatus locate(const xpc::AuditToken& token) override;
    security::OSStatus identify(const xpc::AuditToken& token, security::CodeIdentity& identity,
                                std::string_view systemService) override;

private:
    std::mutex mutex_;
    std::map<std::uint32_t, security::CodeIdentity> identities_;
    security::RegistryCodeIdentitySource registry_;
};

}  // namespace platform::testing
