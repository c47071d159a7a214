#pragma once
// crvn-hostctl: the administrator's control of the tunnel host (host control, a root-only service of
// the extension), of notifications and of the console-user override. Its command line (arguments.hpp):
//
//   crvn-hostctl start [--configuration JSON] [--options JSON | --options-file FILE] [--profile FILE]
//                      [--wait SECONDS | --no-wait]
//   crvn-hostctl stop | sleep | wake | status
//   crvn-hostctl notify NAME
//   crvn-hostctl console-user UID NAME | console-user none | console-user clear
//   crvn-hostctl help | --help | --version | SUBCOMMAND --help
//
// `--profile FILE` puts the file's bytes into the start options as "crvn_profile_body". Options that
// hold a password belong in a file only root may read (`--options-file`, mode 0600): a command line is
// readable by every user, and `--options` with a password key draws a warning.
// `start` waits for the start's outcome, at most SECONDS (30 by default), printing each connection
// event the session reports meanwhile ("event: NAME: text"), then prints the outcome and exits with it:
// connected (0), failed (1, with the reason: the session's last error), still trying when the wait
// ended (3, with the last connection event), or held for the user (4, "waiting for credentials": the
// provider holds the start until the user acts); a start that replaced a running tunnel says so first.
// A wait for the user's agent to link is no outcome: the start goes on within the wait. The tunnel is
// left as it is in every case; `stop` ends it. With `--no-wait` it returns once the provider exists.
// `stop` returns once the provider has stopped; `stop`, `sleep` and `wake` say so when no tunnel runs
// (status 0). `status` prints the host's status as JSON, which keeps the last start's error, the
// session's last error and connection event and the last stop until the next start, and names that
// start ("start": its number and when it was requested). A start that fails here, before it reaches
// host control (a file it cannot read), says that no start was made. The console-user
// override names who sits at the console on machines without a graphical seat; "none" says nobody
// does, "clear" removes it (the seat decides again).
//
// Every subcommand is root's: run by another user, it says so and exits with kNotRoot before it reads
// or changes anything. A command for host control that finds no tunnelext (no socket, or nothing
// listening on it) says so and exits with kNotRunning.
//
// No command waits on tunnelext without bound: each call to host control, the connect included (a
// listener whose queue is full makes a connect wait), has a deadline: kAnswerSeconds for `status` and
// `wake`, kStopSeconds for `stop` and `sleep` (which wait for the provider), and for `start` its wait
// (kAnswerSeconds with --no-wait) plus kStartMarginSeconds. Past it the command says that tunnelext did
// not answer in that time, why where the kernel says so (its process is stopped, its listen queue is
// full, another program holds the socket) and what to do, and exits with kNoAnswer. It says too what
// became of what it asked, which is then settled: a request that never went whole into host control's
// socket (tunnelext had not taken the connection) is never carried out; one that did is carried out
// when tunnelext reads it, whether or not anyone waits for the answer, unless the kernel's reports of
// execs were lost meanwhile (tunnelext then cannot tie the call to this program, which has ended, and
// its log says so). A connection that host control closes is said with why where it can be told: its
// looker does not do (it is run once here for a look, bounded by the looks' deadline, past the
// command's own). `notify` and `console-user` change files only and wait on no other process.

#include <ostream>
#include <string>
#include <vector>

namespace hostctl {

// Exit statuses.
inline constexpr int kOK = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;
inline constexpr int kStillTrying = 3;
inline constexpr int kWaitingForCredentials = 4;
// Host control cannot be reached because tunnelext is not running: no socket, or nothing listens on it.
inline constexpr int kNotRunning = 5;
// Run by a user other than root: host control, notifications and the console user are root's.
inline constexpr int kNotRoot = 6;
// tunnelext did not answer host control within the command's deadline.
inline constexpr int kNoAnswer = 7;

// The deadlines of host control's calls.
inline constexpr double kAnswerSeconds = 5;
inline constexpr double kStopSeconds = 10;
inline constexpr double kStartMarginSeconds = 5;

// Runs the command `args` (without the program's name); prints results to `out`, errors to `err`.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace hostctl
