/*
 * Looks up direct children of a property-list element by name, without descending into nested
 * ones; the pointers returned stay tied to the caller's document.
 */
#include "tools/imagepeel/plist.hpp"

#include <tinyxml2.h>

namespace imagepeel::plist {

const tinyxml2::XMLElement* getProperty(const tinyxml2::XMLElement& dict, std::string_view name)
{
    for (const tinyxml2::XMLElement* key = dict.FirstChildElement(PLIST_KEY); key != nullptr;
         key = key->NextSiblingElement(PLIST_KEY)) {
        const char* text = key->GetText();
        // GetText gives null for an empty key element, and comparing a string_view with null is
        // undefined, so null is tested first.
        if (text != nullptr && name == text)
            return key->NextSiblingElement();
    }
    return nullptr;
}

std::vector<const tinyxml2::XMLElement*> getElements(const tinyxml2::XMLElement& element, const char* name)
{
    std::vector<const tinyxml2::XMLElement*> elements;
    for (const tinyxml2::XMLElement* child = element.FirstChildElement(name); child != nullptr;
         child = child->NextSiblingElement(name))
        elements.push_back(child);
    return elements;
}

}  // namespace imagepeel::plist
