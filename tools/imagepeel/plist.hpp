// Navigation in an XML property list parsed with tinyxml2: a dictionary is a sequence of "key"
// elements, each followed by its value element.
#pragma once

#include <string_view>
#include <vector>

namespace tinyxml2 {
class XMLElement;
}

namespace imagepeel::plist {

inline constexpr const char* PLIST_KEY = "key";
inline constexpr const char* PLIST_DICT = "dict";
inline constexpr const char* PLIST_ARRAY = "array";

// The value element of `name` in `dict`: the element right after the first child "key" element whose
// text equals `name`, whatever that element is called; nullptr when there is no such key or the key
// is the last element. The result is owned by the document of `dict`.
const tinyxml2::XMLElement* getProperty(const tinyxml2::XMLElement& dict, std::string_view name);

// All child elements of `element` called `name`, in document order.
std::vector<const tinyxml2::XMLElement*> getElements(const tinyxml2::XMLElement& element, const char* name);

}  // namespace imagepeel::plist
