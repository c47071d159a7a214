/*
 * Sorts key aliases by exact name or prefix, and takes the key id out of a token alias.
 */
#include "extension/provider/external_key_alias.hpp"

namespace {

constexpr std::string_view kDevicePostureAlias = "dpc-epki";
constexpr std::string_view kTokenPrefix = "T:::ctk:::";
constexpr std::string_view kOtherTokenPrefix = "T:::";

}  // namespace

PkiAliasClass classifyPkiAlias(std::string_view alias)
{
    if (alias == kDevicePostureAlias)
        return PkiAliasClass::DevicePosture;
    // Must be tested before the shorter "T:::", which every token alias also begins with.
    if (alias.starts_with(kTokenPrefix))
        return PkiAliasClass::Token;
    if (alias.empty() || alias.starts_with(kOtherTokenPrefix))
        return PkiAliasClass::Unrecognized;
    return PkiAliasClass::Keychain;
}

std::string tokenKeyIdFromAlias(std::string_view alias)
{
    if (!alias.starts_with(kTokenPrefix))
        return {};
    const auto rest = alias.substr(kTokenPrefix.size());
    // "T:::ctk:::ab:::x" gives "ab". Without a further ":::" find returns npos and substr keeps
    // the whole rest; a bare prefix gives an empty id, as a non-token alias does.
    return std::string(rest.substr(0, rest.find(":::")));
}

bool isPemCertificate(std::string_view text)
{
    return text.find("-----BEGIN CERTIFICATE-----") != std::string_view::npos &&
           text.find("-----END CERTIFICATE-----") != std::string_view::npos;
}
