#pragma once
// A FUSE file system of the test peer's own, holding one file whose reads are never answered: a
// process that maps the file over its own memory makes anyone who faults those pages wait for as long
// as this process lives. Mounted through fusermount3 as whoever runs the peer; the loop runs on a
// thread of its own. Test-only.

#include <string>

namespace corvane::test {

// Mounts the file system at `mountpoint` and serves it; false when it cannot be mounted. `onRead`
// runs (on the file system's thread) each time a read of the file comes and is left unanswered.
bool serveStallingFiles(const std::string& mountpoint, void (*onRead)());

// The name of the file under the mount point, and its size.
inline constexpr const char* kStallingFile = "page";
inline constexpr long kStallingFileBytes = 1 << 20;

}  // namespace corvane::test
