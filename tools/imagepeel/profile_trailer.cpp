/*
 * Finds the profile by working backwards from the end of the image: the trailer signature is
 * checked first, then the 16-byte header before it, and only then is the length used to locate and
 * copy the payload. The path overload opens a binary stream and hands it to the stream overload.
 * Every failure returns a default result, so found is set only after the last read.
 */
#include "tools/imagepeel/profile_trailer.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <new>
#include <ostream>

#include "core/corvane/foundation/buffer.hpp"

namespace imagepeel {

namespace {

constexpr std::streamoff kTrailerSize = 512;
constexpr std::streamoff kLengthOffset = kTrailerSize + 16;  // from the end: length, type, magic
constexpr std::array<unsigned char, 4> kTrailerSignature = {'k', 'o', 'l', 'y'};
constexpr unsigned char kProfileType = 'A';
constexpr std::array<unsigned char, 11> kMagic = {0xba, 0x37, 0x42, 0xac, 0x84, 0x27,
                                                  0xea, 0x99, 0x7c, 0x65, 0xbb};

// Reads exactly `size` bytes at `offset`; false on any seek or short read.
bool readAt(std::istream& in, std::streamoff offset, unsigned char* data, std::streamsize size)
{
    // A short read leaves failbit set, which would make the next seek fail too, so the state is
    // reset first.
    in.clear();
    if (!in.seekg(offset, std::ios::beg))
        return false;
    in.read(reinterpret_cast<char*>(data), size);
    return in.gcount() == size;
}

}  // namespace

bool is_regular_file(const std::string& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

ExtractedProfile readProfileFrom(const std::string& path, std::ostream& out, std::ostream& err)
{
    std::ifstream image(path, std::ios::binary);
    return readProfileFrom(image, path, out, err);
}

ExtractedProfile readProfileFrom(std::istream& image, const std::string& path, std::ostream& out, std::ostream& err)
{
    out << "Extracting profile from DMG at '" << path << "'\n";

    // Stays -1 when the file did not open or cannot seek, which the size test below turns into the
    // missing 'koly' failure.
    std::streamoff size = -1;
    if (image && image.seekg(0, std::ios::end))
        size = image.tellg();

    std::array<unsigned char, 4> signature{};
    if (size < kTrailerSize || !readAt(image, size - kTrailerSize, signature.data(), signature.size()) ||
        signature != kTrailerSignature) {
        err << "'koly' block not found\n";
        return {};
    }
    if (size < kLengthOffset)
        return {};

    std::array<unsigned char, 16> header_bytes{};
    if (!readAt(image, size - kLengthOffset, header_bytes.data(), header_bytes.size()))
        return {};
    corvane::ConstBuffer header(header_bytes.data(), header_bytes.size(), true);
    const std::uint32_t length = header.read_u32();
    if (header.read_u8() != kProfileType) {
        err << "Embedded data not of type 'A'\n";
        return {};
    }
    std::array<unsigned char, kMagic.size()> magic{};
    header.read_bytes(magic);
    if (magic != kMagic) {
        err << "Magic string mismatch\n";
        return {};
    }

    // The bytes before the header bound the length: in a 1000-byte file 1000 - 528 = 472, so a
    // length of 100 starts at 372 and one of 473 is refused before memory is allocated.
    const std::streamoff available = size - kLengthOffset;
    if (static_cast<std::streamoff>(length) > available)
        return {};

    ExtractedProfile profile;
    try {
        profile.bytes.resize(length);
    } catch (const std::bad_alloc&) {
        return {};  // a profile too large to hold is a failed read like any other
    }
    if (length > 0 && !readAt(image, available - length, profile.bytes.data(), length))
        return {};
    profile.found = true;
    return profile;
}

}  // namespace imagepeel
