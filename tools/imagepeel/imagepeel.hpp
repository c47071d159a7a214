// The whole run of the imagepeel command: "imagepeel <path_to_package> <output_path>" finds the disk
// image mounted at the package's volume through the disk-image utility and writes the profile that
// the image file carries to the output path, readable by its owner alone (mode 0600: a profile can
// hold keys). Its progress goes to one stream (standard output), the failure that ends it and what led
// to it to another (standard error), as the other programs do. The result is the exit status: 0 when
// the profile was written or the help ("--help", "-h") or the version ("--version") was asked for, 2
// for a command line without both paths, and 1 for every failure, among them a utility that cannot be
// run ("cannot run /usr/bin/hdiutil: not found", as on Linux).
#pragma once

#include <iosfwd>
#include <string>

namespace imagepeel {

// The disk-image utility the shipped program runs; it cannot be redirected from outside.
inline constexpr const char* kHdiutilProgram = "/usr/bin/hdiutil";

void printHelp(std::ostream& out);

// Runs the tool on `argv` (argv[0] is the program name; arguments beyond the second are ignored).
// `hdiutilProgram` is the command that the "info" and "info -plist" runs start with: it is put into
// the shell command line as given, so it must be a fixed, shell-safe path. Nothing taken from the
// arguments ever reaches a shell.
int run(int argc, const char* const argv[], const std::string& hdiutilProgram, std::ostream& out, std::ostream& err);

}  // namespace imagepeel
