#pragma once
// Where services live and how their sockets are found. Internal to platform/xpc.
//
// A service is a Unix stream socket named "<service>.sock" in a socket folder of the runtime layout:
// - the system folder (root's, not writable by group or others) holds the services of processes that
//   run as root: the extension's and the helper's (mode 0666), host control (0600);
// - each user's own folder (the user's, mode 0700) holds that user's services (the agent's).
// A dial trusts a folder only when it passes these checks, and fails closed otherwise. A privileged
// dial looks in the system folder only; any other dial looks there first and then in the dialling
// user's folder.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::xpc::detail {

// Names become file names: a letter or digit, then up to 127 letters, digits, ".", "_" or "-".
bool isValidServiceName(std::string_view name);

// A listening socket for `name`, in the system folder when this process runs as the trusted owner
// (root), else in its user's folder; created, with its folders, when missing. The socket gets mode
// 0600 when `ownerOnly`, else 0666 in the system folder and 0600 in a user's folder. A stale socket of
// a dead listener is replaced; a live one (one whose queue is full included) makes this fail, with
// `taken` set. Never waits on another listener. -1 with `failure` set on failure.
int listenOnService(std::string_view name, bool ownerOnly, std::filesystem::path& socketPath, std::string& failure,
                    bool& taken);

// Where a live listener serves `name` for this process's user (in the system folder as root, else in
// the user's folder): its socket's path when something listens there (whether or not it accepts now:
// this never waits on it), else nullopt.
std::optional<std::filesystem::path> servedAt(std::string_view name);

// A connected socket to service `name`, or -1 with `failure` set. `inSystemFolder` tells whether the
// socket was found in the system folder, so that only root can be listening on it.
int dialService(std::string_view name, bool privileged, std::string& failure, bool& inSystemFolder);

}  // namespace platform::xpc::detail
