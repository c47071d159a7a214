#pragma once
// A look at a process for code identity (code_identity.hpp): what it runs (its program link, read, and
// the exec it is in) and whether only root's code may run in it: every file it maps executable root's
// alone, no executable memory that no file backs, no tracer, and this process's own user and pid
// namespaces.
//
// Parts of such a look wait for as long as the looked-at process likes. Following a mapping's link
// (/proc/<pid>/map_files), and before Linux 6.17 reading its list of mappings, takes the process's
// memory-map lock for reading, which the process can keep from every reader (a thread of its reads its
// own memory backed by a file that never answers, which the kernel does holding that lock; another asks
// for the lock for writing, and readers queue behind it); and a file it maps may sit on a file system
// of its own that never answers. Those waits end only for a fatal signal, and a thread cannot be sent
// one alone: so a look at any process but this one runs in a child process of its own (peer_looks.hpp),
// which is killed at its deadline. The look here is the child's work: it allocates nothing and takes no
// lock, since the child of a threaded program may not, and it writes its findings into memory the
// parent reads once the child has ended.
//
// The look's own parts that cannot wait (the program link, the task's stat line, its status file) are
// read before and after the parts that can; the look holds only where the process ran the same exec
// throughout.

#include <limits.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/clock.hpp"
#include "platform/security/constants.hpp"
#include "platform/security/process_image.hpp"

namespace platform::security {

// What the kernel counts of a process's mappings and its tracer (/proc/<pid>/status, which it writes
// without waiting for the process): a cheap stamp of them. Loading a library, mapping or unmapping
// anything, and making memory executable but not writable move it; a tracer shows itself. Making
// memory that was writable executable as well, or replacing a mapping by another of the same size,
// leaves it as it was.
struct MappingStamp {
    std::uint64_t sizeKiB = 0;      // VmSize: every mapping
    std::uint64_t programKiB = 0;   // VmExe: the program's code
    std::uint64_t librariesKiB = 0; // VmLib: the rest of its executable, unwritable mappings
    std::uint64_t tracer = 0;       // TracerPid

    friend bool operator==(const MappingStamp&, const MappingStamp&) = default;
};

// The stamp of `pid` now; nullopt when its status cannot be read. Its read takes the process's memory
// map (the kernel counts its mappings there): a process that ends meanwhile leaves its reader to tear
// that memory down. The looker reads it; a program that admits peers takes it from its answer.
std::optional<MappingStamp> mappingStampOf(pid_t pid);

struct ProcessLook {
    // Read: the program link and every judgement could be read. Hidden: the process still runs, but
    // this one may not read its program link (another user's process it may not trace). Unreadable: the
    // process still runs the same exec, but its program link could not be read as a path (one longer
    // than the kernel names, which any user can build; `error` says why); nothing else of it is judged.
    // Gone: it is gone, not the same process, or it exec'd while looked at. Unanswered: the look ran,
    // and its looker did not answer by its deadline. NotLooked: no look ran (a bound of its user's
    // looks, no looker to run, a spawn that failed, a looker that answered in another version): it
    // says nothing of the process, good or bad.
    enum class Outcome { Read, Hidden, Unreadable, Gone, Unanswered, NotLooked };

    Outcome outcome = Outcome::NotLooked;
    ProcessImage image;             // Read, Hidden, Unreadable: the exec looked at
    std::uint32_t processVersion = 0;  // Read, Hidden, Unreadable: the process's version (audit_token.hpp)
    std::string path;               // Read: where its program link leads
    int error = 0;                  // Unreadable: the errno its program link's read failed with
    // Read: it runs code that root alone could not have changed, another process traces it, or it runs
    // in namespaces of its own.
    bool altered = false;
    MappingStamp stamp;             // Read: as it was before the mappings were judged
    dispatch::Time at{};            // when the look began (platform clock)

    bool answered() const { return outcome != Outcome::Unanswered && outcome != Outcome::NotLooked; }
    // Unreadable: the name of `error` ("ENAMETOOLONG"), for a log line.
    std::string errorName() const;
};

// Looks at `pid` on the calling thread, as long as the kernel makes it wait: for this process itself
// (which cannot hold its own look up), and for tests.
ProcessLook lookHere(pid_t pid, uid_t trustedUid);

namespace detail {

// The looker's answer (looker/main.cpp): a record of fixed form, opened by a magic and the version of
// its form, so that a program never reads the answer of a looker built for another version (an
// upgrade that replaced one and not yet the other) as its own. Plain data: nothing the looker writes
// may allocate.
inline constexpr std::uint32_t kLookMagic = 0x4c565243;  // "CRVL", as the bytes come on this machine
inline constexpr std::uint16_t kLookVersion = 3;

struct RawLook {
    std::uint32_t magic = kLookMagic;
    std::uint16_t version = kLookVersion;
    std::uint16_t reserved = 0;
    std::uint32_t size = 0;    // sizeof(RawLook), as the looker was built
    std::uint8_t outcome = 0;  // ProcessLook::Outcome
    bool complete = false;     // written last
    bool altered = false;
    std::int32_t error = 0;    // Unreadable
    ProcessImage image;
    std::uint32_t processVersion = 0;
    MappingStamp stamp;
    std::uint32_t pathLength = 0;
    char path[PATH_MAX];
};

// Why `raw` (`bytes` of it came) is no answer of this version; null when it is one.
const char* answerProblem(const RawLook& raw, std::size_t bytes);

// Room for a look's work that no allocation provides.
struct LookScratch {
    static constexpr std::size_t kWindowBytes = 64u << 10;
    static constexpr std::size_t kMaxFilesChecked = 256;
    char window[kWindowBytes];  // of the list of mappings, or of the status file
    struct File {
        dev_t device;
        std::uint64_t inode;
    } checked[kMaxFilesChecked];
    char link[PATH_MAX + 64];
    char file[PATH_MAX];
};

// The files of the process that a look reads, opened at its start (-1: not opened), so that a looker
// opens no file once it is confined (looker/containment.hpp).
struct LookFiles {
    int stat = -1;    // its main task's stat line
    int status = -1;  // its status (the stamp)
    int maps = -1;    // its list of mappings
};

struct LookPage {
    RawLook result;
    LookScratch scratch;
    // From beginLook, for endLook.
    std::optional<ProcessImage> before;
    std::uint32_t versionBefore = 0;
    LookFiles files;
};

// The start of a look at `pid`, into `page`: the exec it runs now (its task's stat line read), and the
// files the rest of the look reads, opened.
void beginLook(pid_t pid, LookPage& page);
// The rest of it: reads nothing of the process but the files beginLook opened, and of any other file
// only what the kernel keeps of it (stat, statfs, readlink); closes those files and fills
// `page.result`.
void endLook(pid_t pid, uid_t trustedUid, LookPage& page);
// Both; allocates nothing.
void look(pid_t pid, uid_t trustedUid, LookPage& page);
// What the look found, as the caller keeps it; `at` is when it began.
ProcessLook finding(const RawLook& raw, dispatch::Time at);

}  // namespace detail

}  // namespace platform::security
