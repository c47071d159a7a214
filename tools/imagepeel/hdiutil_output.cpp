/*
 * Extracts disk image records from two forms of text: key-value lines, which give image aliases,
 * and an XML property list, which gives mount points. Both results carry the image path, so a
 * caller can match them. Broken plist structure empties the whole result, while an incomplete
 * image entry drops only that image.
 */
#include "tools/imagepeel/hdiutil_output.hpp"

#include "tools/imagepeel/plist.hpp"
#include "tools/imagepeel/text_patterns.hpp"

#include <tinyxml2.h>

#include <ostream>
#include <sstream>

namespace imagepeel {

// Carries the last path and alias from line to line and stores them once both are present, in
// either order. A path with no alias waits until the next image-path line replaces it: paths /a
// and /b followed by alias x yield only x for /b.
ImageAliases getImageAliases(const std::string& infoText)
{
    ImageAliases aliases;
    std::string imagePath;
    std::string imageAlias;
    std::istringstream lines(infoText);
    for (std::string line; std::getline(lines, line);) {
        if (const auto field = matchKeyValueLine(line)) {
            if (field->key == "image-path")
                imagePath = field->value;
            else if (field->key == "image-alias")
                imageAlias = field->value;
        }
        if (!imagePath.empty() && !imageAlias.empty()) {
            aliases[imagePath] = imageAlias;
            // Without clearing, the next image's path would be stored at once with this image's
            // alias.
            imagePath.clear();
            imageAlias.clear();
        }
    }
    return aliases;
}

// An empty result means either a failure, told only by a line on `err`, or a list with no usable
// image.
std::vector<ImageInfo> getImageInfoFromPlist(const std::string& plistText, std::ostream& out, std::ostream& err)
{
    // Entities are decoded and whitespace is kept, so a path with an ampersand or two spaces in a
    // row comes out intact.
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    if (document.Parse(plistText.data(), plistText.size()) != tinyxml2::XML_SUCCESS) {
        err << "Error: plist: cannot parse XML, invalid format?\n";
        return {};
    }
    const tinyxml2::XMLElement* root = document.FirstChildElement();
    if (root == nullptr) {
        err << "Error: plist: missing root <plist> element\n";
        return {};
    }
    const tinyxml2::XMLElement* rootDict = root->FirstChildElement(plist::PLIST_DICT);
    if (rootDict == nullptr) {
        err << "Error: plist: missing root 'dict' element\n";
        return {};
    }
    const tinyxml2::XMLElement* images = plist::getProperty(*rootDict, "images");
    if (images == nullptr) {
        err << "Error: plist: missing 'images' property\n";
        return {};
    }

    std::vector<ImageInfo> result;
    for (const tinyxml2::XMLElement* imageDict : plist::getElements(*images, plist::PLIST_DICT)) {
        out << "Parsing next image info \n";
        const tinyxml2::XMLElement* pathProperty = plist::getProperty(*imageDict, "image-path");
        const char* imagePath = pathProperty != nullptr ? pathProperty->GetText() : nullptr;
        if (imagePath == nullptr) {
            out << "Warning: plist:: can't retreive 'image-path' property, skipping to next image\n";
            continue;
        }
        const tinyxml2::XMLElement* entities = plist::getProperty(*imageDict, "system-entities");
        if (entities == nullptr) {
            out << "Warning: plist:: missing 'system-entities' property, skipping to next image\n";
            continue;
        }
        ImageInfo image{imagePath, {}};
        for (const tinyxml2::XMLElement* entity : plist::getElements(*entities, plist::PLIST_DICT)) {
            const tinyxml2::XMLElement* mountProperty = plist::getProperty(*entity, "mount-point");
            const char* mountPoint = mountProperty != nullptr ? mountProperty->GetText() : nullptr;
            // Entities without a mount point are passed over silently; an image with nothing
            // mounted still enters the result, with an empty list.
            if (mountPoint == nullptr)
                continue;
            image.mountPoints.emplace_back(mountPoint);
            out << "mount-point: '" << mountPoint << "'\n";
        }
        result.push_back(std::move(image));
    }
    out << "Loaded " << result.size() << " image infos from plist\n";
    return result;
}

}  // namespace imagepeel
