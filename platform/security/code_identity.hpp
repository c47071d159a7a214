#pragma once
// Which signed program a process runs. Programs carry no signatures here; instead root keeps a registry
// of the installed programs, one line per program: its absolute path, a TAB, the signing team, a TAB
// and the code identifier. A process is identified by the program /proc/<pid>/exe names, read while
// its start time still equals the audit token's pid version, so the answer belongs to the process the
// token was made for. Every doubt refuses: a registry that is unreadable, not root's, writable by
// others, in a folder others can write, or holding a malformed line fails closed.
//
// Interpreters must never be registered: their identity would be lent to every script they run. A line
// naming one this system ships (a shell, python, perl, ruby, node) identifies nothing.

#include <memory>
#include <string>

#include "platform/security/constants.hpp"
#include "platform/xpc/audit_token.hpp"

namespace platform::security {

struct CodeIdentity {
    std::string team;
    std::string identifier;
};

class CodeIdentitySource {
public:
    virtual ~CodeIdentitySource() = default;

    // 0 when the process the token names still runs; errSecCSNoSuchCode when it is gone or the token is
    // stale (its pid version is not the process's start time).
    virtual OSStatus locate(const xpc::AuditToken& token) = 0;
    // 0 and the identity of the process's program; errSecCSNoSuchCode as above, errSecCSUnsigned for a
    // program the registry does not list, errSecCSReqFailed when the registry cannot be trusted.
    virtual OSStatus identify(const xpc::AuditToken& token, CodeIdentity& identity) = 0;
};

// The registry of the runtime layout in force (runtime/layout.hpp), read at every call.
class RegistryCodeIdentitySource : public CodeIdentitySource {
public:
    OSStatus locate(const xpc::AuditToken& token) override;
    OSStatus identify(const xpc::AuditToken& token, CodeIdentity& identity) override;
};

// The source in force: the installed one, else a RegistryCodeIdentitySource. Callable on any thread.
std::shared_ptr<CodeIdentitySource> codeIdentitySource();
// Installs `source` (null: the registry) and returns the one in force before.
std::shared_ptr<CodeIdentitySource> installCodeIdentitySource(std::shared_ptr<CodeIdentitySource> source);

}  // namespace platform::security
