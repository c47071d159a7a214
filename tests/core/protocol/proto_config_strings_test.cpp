// The options string, the link-MTU overhead, the peer information and the peer-information sets.

#include <gtest/gtest.h>

#include "core/corvane/openssl/crypto/crypto_algs.hpp"
#include "tests/core/protocol/proto_config_fixture.hpp"
#include "tests/support/expect_what.hpp"
#include "tests/support/log_capture.hpp"

namespace corvane {
namespace {

const std::string TLS_AUTH = test::inline_block("tls-auth", "static.key");

// BF-CBC with SHA1 costs 41 bytes, so 1500 becomes 1541 over UDP. The second profile adds 2 bytes
// of stream framing and 1 byte for comp-lzo: 1500 + 41 + 2 + 1 = 1544. TCPv6 is still written in
// its IPv4 form.
TEST(ProtoConfigStrings, OptionsStringWithoutNegotiation)
{
    // No data-channel factory and no legacy provider: BF-CBC's overhead is known without its cipher.
    const ProtoConfig::Ptr config = test::new_config(false);
    test::load(*config, "dev tun\n");
    // The profile names no transport, so the proto field and the framing share of link-mtu come
    // from this assignment.
    config->protocol = Protocol(Protocol::UDPv4);
    EXPECT_EQ(config->options_string(),
              "V4,dev-type tun,link-mtu 1541,tun-mtu 1500,proto UDPv4,cipher BF-CBC,auth SHA1,keysize 128,"
              "key-method 2,tls-client");

    const ProtoConfig::Ptr tcp = test::new_config(false);
    test::load(*tcp, "dev tun\ncomp-lzo\n" + TLS_AUTH + "key-direction 1\n");
    tcp->protocol = Protocol(Protocol::TCPv6);
    EXPECT_EQ(tcp->options_string(),
              "V4,dev-type tun,link-mtu 1544,tun-mtu 1500,proto TCPv4_CLIENT,comp-lzo,keydir 1,cipher BF-CBC,"
              "auth SHA1,keysize 128,tls-auth,key-method 2,tls-client");
}

// The rows pin fields that do not simply echo the profile. An AEAD cipher replaces the configured
// SHA512 by [null-digest], stub-v2 is still announced as comp-lzo, and tls-auth without
// key-direction gets no keydir field.
TEST(ProtoConfigStrings, OptionsStringFields)
{
    struct Case {
        const char* what;
        std::string profile;
        std::uint32_t protocol;
        bool peer_id;
        // 0 gives tls-client and 1 gives tls-server. The mode also picks the _CLIENT or _SERVER
        // ending of the TCP name, while TLSv4 has no ending.
        std::uint32_t tls_mode;
        const char* expected;
    };
    // The local stream adds no framing: 1400 + 41 = 1441. The TCP row adds 2 bytes: 1500 + 41 + 2
    // = 1543. Local and unset transports are both written as UNDEF_PROTO.
    const Case cases[] = {
        {"AEAD cipher", "dev tun\ncipher AES-256-GCM\nauth SHA512\n", Protocol::UDP, false, 0,
         "V4,dev-type tun,link-mtu 1525,tun-mtu 1500,proto UDPv4,cipher AES-256-GCM,auth [null-digest],keysize 256,"
         "key-method 2,tls-client"},
        {"no cipher", "dev tun\ncipher none\nauth none\n", Protocol::UDPv6, false, 0,
         "V4,dev-type tun,link-mtu 1545,tun-mtu 1500,proto UDPv4,cipher [null-cipher],auth [null-digest],keysize 0,"
         "key-method 2,tls-client"},
        {"version-2 framing and a peer id", "dev tun\ncipher AES-128-CBC\ncompress stub-v2\n", Protocol::TLS, true, 0,
         "V4,dev-type tun,link-mtu 1552,tun-mtu 1500,proto TLSv4,comp-lzo,cipher AES-128-CBC,auth SHA1,keysize 128,"
         "key-method 2,tls-client"},
        {"tls-auth without key direction", "dev tun\n" + TLS_AUTH, Protocol::TCP, false, 1,
         "V4,dev-type tun,link-mtu 1543,tun-mtu 1500,proto TCPv4_SERVER,cipher BF-CBC,auth SHA1,keysize 128,tls-auth,"
         "key-method 2,tls-server"},
        {"no transport yet", "dev tun\n", Protocol::NONE, false, 0,
         "V4,dev-type tun,link-mtu 1541,tun-mtu 1500,proto UNDEF_PROTO,cipher BF-CBC,auth SHA1,keysize 128,"
         "key-method 2,tls-client"},
        {"local transport", "dev tun\ntun-mtu 1400\n", Protocol::UnixStream, false, 0,
         "V4,dev-type tun,link-mtu 1441,tun-mtu 1400,proto UNDEF_PROTO,cipher BF-CBC,auth SHA1,keysize 128,"
         "key-method 2,tls-client"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ProtoConfig::Ptr config = test::new_config();
        config->tls_factory.reset(new test::ModeOnlySSLFactory(c.tls_mode));
        test::load(*config, c.profile);
        config->protocol = Protocol(c.protocol);
        config->peer_id_set = c.peer_id;
        EXPECT_EQ(config->options_string(), c.expected);
    }
}

// The first call stores its result in the config, and later calls return it without looking at the
// settings again. Whatever feeds the string has to be final before that first call.
TEST(ProtoConfigStrings, OptionsStringIsCachedPerCopy)
{
    const ProtoConfig::Ptr config = test::new_config();
    test::load(*config, "dev tun\n");
    config->protocol = Protocol(Protocol::UDPv4);
    const std::string first = config->options_string();
    config->dc_settings.choose_cipher(CryptoAlgs::AES_256_GCM);
    config->tun_mtu = 1400;
    EXPECT_EQ(config->options_string(), first);
    // The copy takes the cached text along, so it does not build a new string from its own tun_mtu
    // of 1400.
    EXPECT_EQ(ProtoConfig(*config).options_string(), first);
}

// BF-CBC manages without a factory, but AES-256-GCM needs one to learn its overhead, so
// options_string() throws and leaves the cache empty.
TEST(ProtoConfigStrings, OverheadOfANegotiatedCipherNeedsAFactory)
{
    const ProtoConfig::Ptr config = test::new_config(false);
    test::load(*config, "dev tun\ncipher AES-256-GCM\n");
    test::expect_what<CryptoDCSettings::no_data_channel_factory>([&] { config->options_string(); },
                                                                 "no_data_channel_factory");
    EXPECT_EQ(config->options_string_cache, "");
}

TEST(ProtoConfigStrings, PeerInfo)
{
    CryptoAlgs::allow_default_dc_algs<OpenSSLCryptoAPI>(nullptr, false, false);
    const std::string head = "IV_VER=3.11.8\nIV_PLAT=mac\nIV_NCP=2\nIV_TCPNL=1\n";
    const std::string ciphers =
        "IV_CIPHERS=AES-128-CBC:AES-192-CBC:AES-256-CBC:AES-128-GCM:AES-192-GCM:AES-256-GCM:CHACHA20-POLY1305\n";

    const ProtoConfig::Ptr gcm = test::new_config();
    test::load(*gcm, "dev tun\ncipher AES-256-GCM\n");
    EXPECT_EQ(gcm->peer_info_string(true), head + "IV_PROTO=8094\nIV_MTU=1600\n" + ciphers);

    const ProtoConfig::Ptr bf = test::new_config();
    bf->relay_mode = true;
    test::load(*bf, "dev tun\ncompress\ntun-mtu-max 9000\n", ProtoContextCompressionOptions::COMPRESS_YES);
    // Entries of this set follow the compression lines in the order they were appended, and the
    // transport's set comes next. IV_BS64DL and IV_RELAY close the text, behind both sets.
    bf->client_peer_info.reset(new PeerInfo::Set());
    bf->client_peer_info->append("IV_GUI_VER", "demo 1.0");
    bf->client_peer_info->append("UV_X", "y");
    bf->transport_peer_info.reset(new PeerInfo::Set());
    bf->transport_peer_info->append("IV_HWADDR", "00:11:22:33:44:55");
    EXPECT_EQ(bf->peer_info_string(false),
              head + "IV_PROTO=7070\nIV_MTU=9000\n" + ciphers +
                  "IV_LZO=1\nIV_LZO_SWAP=1\nIV_LZ4=1\nIV_LZ4v2=1\nIV_COMP_STUB=1\nIV_COMP_STUBv2=1\n"
                  "IV_GUI_VER=demo 1.0\nUV_X=y\nIV_HWADDR=00:11:22:33:44:55\nIV_BS64DL=1\nIV_RELAY=1\n");
}

TEST(ProtoConfigStrings, PeerInfoIsLogged)
{
    const ProtoConfig::Ptr config = test::new_config();
    test::load(*config, "dev tun\ncipher AES-256-GCM\n");
    // Created after the profile is loaded, so the exact comparison sees only what
    // peer_info_string() logs.
    test::LogCapture log;
    const std::string text = config->peer_info_string(false);
    EXPECT_EQ(log.text(), "Sending Peer Info:\n" + text + "\n");

    // The logger is static, so its level outlives this config. It is put back before the last
    // check to keep later tests logging as usual.
    ProtoConfig::Logging::log_.set_level(0);
    log.lines.clear();
    config->peer_info_string(false);
    ProtoConfig::Logging::log_.set_level(ProtoConfig::Logging::default_log_level);
    EXPECT_EQ(log.text(), "");
}

// The set behaves as an ordered list, not a map: a repeated key is kept and rendered again, and
// find() returns the first match, "1" rather than "again".
TEST(PeerInfoSet, RenderFindAndCopy)
{
    const PeerInfo::Set::Ptr set(new PeerInfo::Set());
    EXPECT_EQ(set->render(), "");
    set->append("IV_A", "1");
    set->append("IV_B", "two words");
    set->append("IV_A", "again");
    EXPECT_EQ(set->render(), "IV_A=1\nIV_B=two words\nIV_A=again\n");
    ASSERT_NE(set->find("IV_A"), nullptr);
    EXPECT_EQ(set->find("IV_A")->value, "1");
    // Keys match whole and case-sensitively, so neither the prefix IV_ nor iv_b finds an entry.
    EXPECT_EQ(set->find("IV_"), nullptr);
    EXPECT_FALSE(set->contains("iv_b"));

    const PeerInfo::Set::Ptr copy(new PeerInfo::Set(*set));
    EXPECT_EQ(copy->use_count(), 1);  // its own count, not the original's
    EXPECT_EQ(copy->render(), set->render());
}

}  // namespace
}  // namespace corvane
