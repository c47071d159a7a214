#pragma once
// Where an external-key request goes, by the alias the profile or the application chose: the device-
// posture key of the privileged helper ("dpc-epki"), a token key of the user agent ("T:::ctk:::<key id>"
// with anything after a further ":::" ignored), or a keychain identity of the user agent (any other
// alias). The empty alias and other "T:::" aliases name no key source.
//
// Stateless; callable from any thread.

#include <string>
#include <string_view>

enum class PkiAliasClass { DevicePosture, Token, Keychain, Unrecognized };

PkiAliasClass classifyPkiAlias(std::string_view alias);
// The key id of a token alias: the text after "T:::ctk:::" up to the next ":::", or all of it.
std::string tokenKeyIdFromAlias(std::string_view alias);
// Whether `text` holds both PEM certificate markers, anywhere.
bool isPemCertificate(std::string_view text);
