// Which key source an external-key alias names, the token key id, and the certificate-marker test.

#include <gtest/gtest.h>

#include "extension/provider/external_key_alias.hpp"

namespace {

TEST(ExternalKeyAlias, ClassTable)
{
    struct Case {
        const char* alias;
        PkiAliasClass kind;
        const char* keyId;
    };
    const Case cases[] = {
        {"dpc-epki", PkiAliasClass::DevicePosture, ""},
        {"dpc-epkiX", PkiAliasClass::Keychain, ""},
        {"dpc-epk", PkiAliasClass::Keychain, ""},
        {"T:::ctk:::abc:::more:::text", PkiAliasClass::Token, "abc"},
        {"T:::ctk:::abc", PkiAliasClass::Token, "abc"},
        {"T:::ctk:::", PkiAliasClass::Token, ""},
        {"T:::ctk::abc", PkiAliasClass::Unrecognized, ""},
        {"T:::other", PkiAliasClass::Unrecognized, ""},
        {"T:::", PkiAliasClass::Unrecognized, ""},
        {"", PkiAliasClass::Unrecognized, ""},
        {"T::ctk:::abc", PkiAliasClass::Keychain, ""},
        {"0a1b2c3d", PkiAliasClass::Keychain, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classifyPkiAlias(c.alias), c.kind) << c.alias;
        EXPECT_EQ(tokenKeyIdFromAlias(c.alias), c.keyId) << c.alias;
    }
}

TEST(ExternalKeyAlias, ACertificateNeedsBothMarkers)
{
    EXPECT_TRUE(isPemCertificate("-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n"));
    EXPECT_TRUE(isPemCertificate("junk -----END CERTIFICATE----- -----BEGIN CERTIFICATE-----"));
    EXPECT_FALSE(isPemCertificate("-----BEGIN CERTIFICATE-----\nAA==\n"));
    EXPECT_FALSE(isPemCertificate("AA==\n-----END CERTIFICATE-----"));
    EXPECT_FALSE(isPemCertificate(""));
    EXPECT_FALSE(isPemCertificate("-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----"));
}

}  // namespace
