#pragma once
// Which signed program a process runs. Programs carry no signatures here; instead root keeps a registry
// of the installed programs, one line per program: its absolute path, a TAB, the signing team, a TAB
// and the code identifier. A process is identified by the program /proc/<pid>/exe names, read while
// its version still equals the audit token's pid version, so the answer belongs to the process the
// token was made for. Every doubt refuses: a registry that is unreadable, not root's, writable by
// others, in a folder others can write, or holding a malformed line fails closed.
//
// What a signed program's runtime guarantees on the platform is checked here instead:
// - A program line counts only where the file is the one the process runs and it and every folder
//   above it are root's and writable by nobody else; whoever may write there could put anything in
//   its place.
// - A process is not identified when any file it maps executable could be changed by someone other
//   than root (a library of its user's, however it came to be loaded: a preload whose variable was
//   wiped, a loader configuration), when it runs executable memory that no file backs, when another
//   process traces it, when it runs in a user or pid namespace other than this process's (where its
//   user is root, and may point its exe link at any program or name any of its processes in the
//   credentials it sends), or when its address space is not randomised (every exec of a file then
//   looks alike, so no witness could tell them apart).
// - Nothing is read from the process's own memory (its environment, its command line): the process
//   may back that memory with a file that never answers, and its reader would wait with it. What can
//   still wait (its mappings' links, the files they lead to) is looked at in a child process killed at
//   its deadline (peer_looks.hpp); a process that keeps that look waiting is not identified, nor is one
//   whose program link cannot be read as a path (one longer than the kernel names).
// - A connection's listener took such a look of its peer for the admission: a peer at one of this
//   process's doors is judged by that look alone, while its process runs the exec that look saw, and
//   never looked at again for its verdict (a look that found it gone, could not read its program or did
//   not answer refuses it); the checks of one admission identify it once. Only a process this one
//   dialled is looked at when it is checked.
// - A process whose connection saw it run another program (or its own again, where the kernel reports
//   execs), or heard its hello from another process (peer_witness.hpp), is no running code at all, as a
//   stale token names none.
//
// An ordinary user may not read the exe link of a root process, so a root service is known instead by
// the name it listens on: a registry line may hold a service name in place of the path. Only root can
// listen in the root-owned system socket folder, which a dial checks before it connects; so such a line
// names a peer only when that peer runs as root, the exe link cannot be read, and the caller reached it
// by dialling that service there. Any peer whose exe link can be read is judged by its program alone.
//
// Interpreters must never be registered: their identity would be lent to every script they run. A line
// naming one this system ships (a shell, python, perl, ruby, node) identifies nothing.

#include <memory>
#include <string>
#include <string_view>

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

    // 0 when the process the token names still runs; errSecCSNoSuchCode when it is gone, the token is
    // stale (its pid version is not the process's version), or a witness of the token does not hold.
    virtual OSStatus locate(const xpc::AuditToken& token) = 0;
    // 0 and the identity of the process's program; errSecCSNoSuchCode as above, errSecCSUnsigned for a
    // program the registry does not list (or lists where others may write, or a process that runs other
    // code, is traced or runs in namespaces of its own, or keeps its look waiting past its deadline, or
    // one whose program link cannot be read as a path, or one hidden and not known by its service, or
    // a peer at one of this process's doors with no admission look yet),
    // errSecCSReqFailed when the registry cannot be trusted. `systemService` is
    // the service this process dialled in the root-owned system socket folder to reach the token's
    // process, empty when the token came some other way.
    virtual OSStatus identify(const xpc::AuditToken& token, CodeIdentity& identity, std::string_view systemService) = 0;
};

// The registry of the runtime layout in force (runtime/layout.hpp), read at every call.
class RegistryCodeIdentitySource : public CodeIdentitySource {
public:
    OSStatus locate(const xpc::AuditToken& token) override;
    OSStatus identify(const xpc::AuditToken& token, CodeIdentity& identity, std::string_view systemService) override;
};

// The source in force: the installed one, else a RegistryCodeIdentitySource. Callable on any thread.
std::shared_ptr<CodeIdentitySource> codeIdentitySource();
// Installs `source` (null: the registry) and returns the one in force before.
std::shared_ptr<CodeIdentitySource> installCodeIdentitySource(std::shared_ptr<CodeIdentitySource> source);

}  // namespace platform::security
