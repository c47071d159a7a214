// Readers of the two outputs of the disk-image utility's "info" command: the text form, from which
// only the alias of each image path is taken, and the property-list form, which lists the attached
// images with their mount points. The utility's formats belong to the operating system; these readers
// rely only on the keys named below and skip everything else.
#pragma once

#include <iosfwd>
#include <map>
#include <string>
#include <vector>

namespace imagepeel {

// One attached disk image as the property list describes it.
struct ImageInfo {
    std::string imagePath;                 // its "image-path"
    std::vector<std::string> mountPoints;  // the "mount-point" of each of its "system-entities", in order
};

// Image path -> the alias path under which the same image file can be read.
using ImageAliases = std::map<std::string, std::string>;

// Pairs each "image-path" line of the text output with the next "image-alias" line (either may come
// first); a later pair for the same path replaces an earlier one. Lines that are not "key : value"
// lines are ignored.
ImageAliases getImageAliases(const std::string& infoText);

// The images listed under "images" in the property list, in order, with the progress on `out`. Images
// without an image path or without "system-entities" are skipped with a warning on `out`; a document
// that is not XML or lacks the root element, the root dictionary or "images" gives an empty list with
// an error on `err`.
std::vector<ImageInfo> getImageInfoFromPlist(const std::string& plistText, std::ostream& out, std::ostream& err);

}  // namespace imagepeel
