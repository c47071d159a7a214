#pragma once
// The rule a connection profile's identifier must meet before it names a keychain item or a file:
// 1 to 128 bytes; ASCII letters and digits at both ends; letters, digits, '-', '.' and '_' between;
// never "..". So an identifier can never climb out of the folder its file lives in.

#include <string_view>

bool isValidProfileId(std::string_view profileId);
