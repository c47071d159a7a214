// Reader of the connection profile that a disk-image file carries at its end, just before the
// image's own 512-byte trailer (which starts with "koly"):
//
//   S-528-N  N bytes   the profile, copied out unchanged
//   S-528    4 bytes   N, unsigned 32-bit big-endian
//   S-524    1 byte    type "A"
//   S-523   11 bytes   format magic ba 37 42 ac 84 27 ea 99 7c 65 bb
//   S-512  512 bytes   the image trailer; only its first 4 bytes are read
//
// Every seek and read is checked, so a short file or a length that reaches before the start of the
// file fails the read instead of reading outside the file.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace imagepeel {

struct ExtractedProfile {
    bool found = false;
    std::vector<unsigned char> bytes;  // empty unless found (and possibly empty when found)
};

// Whether `path` names a regular file (following symbolic links); false when its status cannot be read.
bool is_regular_file(const std::string& path);

// Reads the embedded profile from the image file at `path`, reporting progress on `out` and the reason
// of a failure on `err`. Never throws on bad input.
ExtractedProfile readProfileFrom(const std::string& path, std::ostream& out, std::ostream& err);

// The same, from an already opened seekable stream; `path` only names it in the messages.
ExtractedProfile readProfileFrom(std::istream& image, const std::string& path, std::ostream& out, std::ostream& err);

}  // namespace imagepeel
