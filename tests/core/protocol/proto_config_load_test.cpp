// Loading the protocol configuration from profiles, and copying it.

#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <cstring>
#include <string>

#include "tests/core/protocol/proto_config_fixture.hpp"
#include "tests/support/expect_what.hpp"
#include "tests/support/log_capture.hpp"

namespace corvane {
namespace {

using test::describe;
using test::expect_tokens;
using test::inline_block;
using Mode = ProtoContextCompressionOptions::Mode;
// The mode stands for the client's own choice and goes to load() beside the profile, so one
// directive can end in different methods: "compress lz4" gives COMP_STUB under NO, LZ4 under YES,
// and LZ4 marked asymmetric under ASYM.
constexpr Mode NO = ProtoContextCompressionOptions::COMPRESS_NO;
constexpr Mode YES = ProtoContextCompressionOptions::COMPRESS_YES;
constexpr Mode ASYM = ProtoContextCompressionOptions::COMPRESS_ASYM;

// The blocks are read from the key fixtures during static initialization, ahead of the tests that
// splice them into profiles. tls-auth and tls-crypt carry the same static.key, so a profile with
// both differs in the directive and not in the key material.
const std::string TLS_AUTH = inline_block("tls-auth", "static.key");
const std::string TLS_CRYPT = inline_block("tls-crypt", "static.key");
const std::string TLS_CRYPT_V2 = inline_block("tls-crypt-v2", "v2-client.key");

// One profile and the outcome of loading it. The profile is a std::string because some are put
// together at run time from text and key blocks, while the other texts are literals.
struct Case {
    const char* what;
    std::string profile;
    Mode mode;
    // Tokens of describe() that must hold after loading, or the exact error text.
    const char* fields;
    // Null means that the load must succeed, and then fields must not be null, since run() turns
    // it into a string_view. When an error is given, fields is not read and may be null.
    const char* error;
};

// Shared body of the table tests. Every call loads into a fresh configuration, because settings
// left by one profile could hide that the next one failed to set them.
void run(const Case& c)
{
    // The expectations below sit in a shared function, so without the trace a failure would not
    // tell which table row it belongs to.
    SCOPED_TRACE(c.what);
    const ProtoConfig::Ptr config = test::new_config();
    // The "" is the answer for a load that raised nothing, which lets success and failure be
    // compared as plain text.
    const std::string error = test::what_of([&] { test::load(*config, c.profile, c.mode); }, "");
    if (c.error) {
        EXPECT_EQ(error, c.error);
    } else {
        EXPECT_EQ(error, "");
        // Tokens are matched whole, blanks included: "mssfix=1400" does not match
        // "mssfix=1400/mtu". A token without a suffix therefore also proves that the flags printed
        // behind it are off. Fields that a case does not name are not checked.
        expect_tokens(describe(*config), c.fields);
    }
}

// Raw times count 1024 to the second: hand_window=61440 is 60 s, reneg=3686400 is 3600 s, and
// expire=7372800 is twice that. With no cipher named the result is BF-CBC, which brings a
// tls_timeout of 1023 and a become_primary of 5120, or 5 s.
TEST(ProtoConfigLoad, DefaultsOfAMinimalProfile)
{
    run({"dev tun alone", "dev tun\n", NO,
         "dev=2 cipher=BF-CBC digest=SHA1 comp=NONE key=0 hmac=0 crypt=0 mode=0 keydir=-1 tun_mtu=1500 "
         "tun_mtu_max=1600 mssfix=1492/mtu/default mssfix_ctrl=1280 hand_window=61440 tls_timeout=1023 "
         "become_primary=5120 reneg=3686400 expire=7372800 ping=8192 timeout=40960 early=40960 nocache=0",
         nullptr});
}

// The longer timers belong to any cipher here but BF-CBC, not just to AEAD ones: AES-128-CBC also
// gets a tls_timeout of 1024. In the "dev-type wins" row a load that looked at dev as well would
// stop with the TAP error, so success alone shows the precedence.
TEST(ProtoConfigLoad, DeviceAndAlgorithms)
{
    const Case cases[] = {
        {"AEAD cipher keeps the stored digest", "dev tun\ncipher AES-256-GCM\n", NO,
         "cipher=AES-256-GCM digest=SHA1 tls_timeout=1024 become_primary=61440", nullptr},
        {"cipher and digest in any case", "dev tun\ncipher aes-128-cbc\nauth sha256\n", NO,
         "cipher=AES-128-CBC digest=SHA256 tls_timeout=1024", nullptr},
        {"cipher none", "dev tun\ncipher none\nauth none\n", NO, "cipher=none digest=none", nullptr},
        {"dev-type tun0", "dev-type tun0\n", NO, "dev=2", nullptr},
        {"dev-type wins over dev", "dev-type tun\ndev tap\n", NO, "dev=2", nullptr},
        {"dev tap", "dev tap\n", NO, nullptr, "ERR_INVALID_CONFIG: option_error: TAP mode is not supported"},
        {"dev tap0", "dev tap0\n", NO, nullptr, "ERR_INVALID_CONFIG: option_error: TAP mode is not supported"},
        {"dev null", "dev null\n", NO, nullptr, "ERR_INVALID_OPTION_VAL: option_error: bad dev-type"},
        {"no dev", "cipher AES-256-GCM\n", NO, nullptr,
         "ERR_INVALID_CONFIG: option_error: missing dev-type or dev option"},
        {"dev without value", "dev\n", NO, nullptr,
         "ERR_INVALID_OPTION_VAL: option_error: option 'dev' must have at least 1 arguments"},
        {"unknown cipher", "dev tun\ncipher FOO\n", NO, nullptr, "crypto_alg: FOO: not found"},
        {"unknown digest", "dev tun\nauth SHA3\n", NO, nullptr, "crypto_alg: SHA3: not found"},
    };
    for (const Case& c : cases)
        run(c);
}

// The hmac token is the size of the MAC: 20 for SHA1, 32 for SHA256. It is 0 both for digest none
// and when there is no HMAC context at all, which is why the tls-crypt rows show hmac=0 beside a
// 256-byte key. The tls-auth digest comes from tls-auth-digest if given, otherwise from auth. Both
// spellings of a bidirectional key direction end as -1, the value that also stands when the
// directive is absent.
TEST(ProtoConfigLoad, ControlChannelProtection)
{
    const Case cases[] = {
        {"tls-auth", "dev tun\n" + TLS_AUTH + "key-direction 1\n", NO, "key=256 hmac=20 crypt=0 mode=0 keydir=1",
         nullptr},
        {"tls-auth with an AEAD cipher keeps its SHA1 MAC", "dev tun\ncipher AES-256-GCM\n" + TLS_AUTH, NO,
         "key=256 hmac=20", nullptr},
        {"tls-auth-digest", "dev tun\n" + TLS_AUTH + "tls-auth-digest SHA256\n", NO, "key=256 hmac=32", nullptr},
        {"tls-auth with auth none", "dev tun\nauth none\n" + TLS_AUTH + "key-direction 1\n", NO,
         "key=256 hmac=0 keydir=1", nullptr},
        {"tls-crypt", "dev tun\n" + TLS_CRYPT, NO, "key=256 hmac=0 crypt=1 mode=1", nullptr},
        {"tls-crypt-v2", "dev tun\nclient\n" + TLS_CRYPT_V2, NO, "key=256 hmac=0 crypt=1 mode=2", nullptr},
        {"tls-auth and tls-crypt", "dev tun\n" + TLS_AUTH + TLS_CRYPT, NO, nullptr,
         "ERR_INVALID_OPTION_CRYPTO: option_error: tls-auth and tls-crypt are mutually exclusive"},
        {"tls-crypt and tls-crypt-v2", "dev tun\nclient\n" + TLS_CRYPT + TLS_CRYPT_V2, NO, nullptr,
         "ERR_INVALID_OPTION_CRYPTO: option_error: tls-crypt and tls-crypt-v2 are mutually exclusive"},
        {"tls-auth and tls-crypt-v2", "dev tun\nclient\n" + TLS_AUTH + TLS_CRYPT_V2, NO, nullptr,
         "ERR_INVALID_OPTION_CRYPTO: option_error: tls-auth and tls-crypt-v2 are mutually exclusive"},
        {"bad static key", "dev tun\ntls-auth not-a-key\n", NO, nullptr, "static_key_parse_error"},
        {"tls-crypt-v2 client key of the wrong type", "dev tun\nclient\n" + inline_block("tls-crypt-v2", "v2-server.key"),
         NO, nullptr, "tls_crypt_v2_client_key_parse_error"},
        {"key-direction bi", "dev tun\nkey-direction bi\n", NO, "keydir=-1", nullptr},
        {"key-direction bidirectional", "dev tun\nkey-direction bidirectional\n", NO, "keydir=-1", nullptr},
        {"key-direction 0", "dev tun\nkey-direction 0\n", NO, "keydir=0", nullptr},
        {"key-direction 2", "dev tun\nkey-direction 2\n", NO, nullptr,
         "ERR_INVALID_OPTION_CRYPTO: option_error: bad key-direction parameter"},
    };
    for (const Case& c : cases)
        run(c);

    // The caller's default direction is checked too, with an error text of its own. It needs a
    // separate load because run() leaves the default at -1; this profile has no key-direction, so
    // the 2 can come only from the argument.
    const ProtoConfig::Ptr config = test::new_config();
    EXPECT_EQ(test::what_of([&] { test::load(*config, "dev tun\n", NO, 2); }),
              "ERR_INVALID_OPTION_CRYPTO: option_error: bad key-direction default");
}

// Digest none reaches tls-auth in two ways. Inherited from "auth none" it draws a warning, since
// the profile never said that control packets should go without a MAC; asked for by name with
// tls-auth-digest it is silent.
TEST(ProtoConfigLoad, TlsAuthWithoutDigestWarns)
{
    test::LogCapture log;
    const ProtoConfig::Ptr config = test::new_config();
    test::load(*config, "dev tun\nauth none\n" + TLS_AUTH);
    EXPECT_EQ(log.text(), "WARNING: tls-auth key given with digest none: control packets are not authenticated\n");

    // A second capture keeps the warning of the first load out of this comparison, which expects
    // no text at all.
    test::LogCapture quiet;
    test::load(*test::new_config(), "dev tun\n" + TLS_AUTH + "tls-auth-digest none\n");
    EXPECT_EQ(quiet.text(), "");
}

// With compression off, a known name is replaced by the stub of its framing: lz4 becomes
// COMP_STUB, lz4-v2 becomes COMP_STUBv2, and comp-lzo becomes LZO_STUB. That is why snappy loads
// under NO but raises compressor_unavailable under YES. The spelling is checked before that, so
// "LZ4" is refused even with compression off.
TEST(ProtoConfigLoad, Compression)
{
    const Case cases[] = {
        {"compress lz4, compression off", "dev tun\ncompress lz4\n", NO, "comp=COMP_STUB", nullptr},
        {"compress lz4-v2, compression off", "dev tun\ncompress lz4-v2\n", NO, "comp=COMP_STUBv2", nullptr},
        {"compress stub-v2, compression off", "dev tun\ncompress stub-v2\n", NO, "comp=COMP_STUBv2", nullptr},
        {"compress snappy, compression off", "dev tun\ncompress snappy\n", NO, "comp=COMP_STUB", nullptr},
        {"compress lz4", "dev tun\ncompress lz4\n", YES, "comp=LZ4", nullptr},
        {"compress lz4, asymmetric", "dev tun\ncompress lz4\n", ASYM, "comp=LZ4/asym", nullptr},
        {"compress without name", "dev tun\ncompress\n", YES, "comp=ANY", nullptr},
        {"compress without name, compression off", "dev tun\ncompress\n", NO, "comp=COMP_STUB", nullptr},
        {"compress without name, asymmetric", "dev tun\ncompress\n", ASYM, "comp=ANY/asym", nullptr},
        {"compress snappy", "dev tun\ncompress snappy\n", YES, nullptr, "compressor_unavailable"},
        {"compress bogus", "dev tun\ncompress bogus\n", YES, nullptr,
         "ERR_INVALID_OPTION_VAL: option_error: Unknown compressor: 'bogus'"},
        {"compress LZ4 is case-sensitive", "dev tun\ncompress LZ4\n", NO, nullptr,
         "ERR_INVALID_OPTION_VAL: option_error: Unknown compressor: 'LZ4'"},
        {"comp-lzo no, asymmetric", "dev tun\ncomp-lzo no\n", ASYM, "comp=ANY/asym", nullptr},
        {"comp-lzo no, compression off", "dev tun\ncomp-lzo no\n", NO, "comp=LZO_STUB", nullptr},
        {"comp-lzo, compression off", "dev tun\ncomp-lzo\n", NO, "comp=LZO_STUB", nullptr},
        {"comp-lzo yes", "dev tun\ncomp-lzo yes\n", YES, "comp=LZO", nullptr},
        {"compress wins over comp-lzo", "dev tun\ncomp-lzo\ncompress lz4-v2\n", YES, "comp=LZ4v2", nullptr},
    };
    for (const Case& c : cases)
        run(c);
}

// Three kinds of mssfix input part ways here. Zero keeps the default, 1492 counted as an MTU; 100
// or a missing value turns the feature off without an error; a value of 17 digits raises. The
// default also depends on tun-mtu: 1400 instead of 1500 makes it 1400, fixed.
TEST(ProtoConfigLoad, MtuAndMss)
{
    const Case cases[] = {
        {"mssfix 1400 mtu", "dev tun\nmssfix 1400 mtu\n", NO, "mssfix=1400/mtu", nullptr},
        {"mssfix 1400 fixed", "dev tun\nmssfix 1400 fixed\n", NO, "mssfix=1400/fixed", nullptr},
        {"mssfix 1400", "dev tun\nmssfix 1400\n", NO, "mssfix=1400", nullptr},
        {"mssfix 0 keeps the default rule", "dev tun\nmssfix 0\n", NO, "mssfix=1492/mtu/default", nullptr},
        {"mssfix out of range", "dev tun\nmssfix 100\n", NO, "mssfix=0", nullptr},
        {"mssfix without value", "dev tun\nmssfix\n", NO, "mssfix=0", nullptr},
        {"tun-mtu other than 1500", "dev tun\ntun-mtu 1400\n", NO, "tun_mtu=1400 mssfix=1400/fixed/default", nullptr},
        {"tun-mtu 1500", "dev tun\ntun-mtu 1500\ntun-mtu-max 9000\n", NO, "tun_mtu=1500 tun_mtu_max=9000", nullptr},
        {"tun-mtu 0", "dev tun\ntun-mtu 0\n", NO, nullptr,
         "ERR_INVALID_OPTION_VAL: option_error: option 'tun-mtu'[1] must be in the range [576,65535]"},
        {"mssfix-ctrl", "dev tun\nmssfix-ctrl 300\n", NO, "mssfix_ctrl=300", nullptr},
        {"mssfix value too long", "dev tun\nmssfix 12345678901234567\n", NO, nullptr,
         "ERR_INVALID_OPTION_VAL: option_error: option 'mssfix' is too long"},
    };
    for (const Case& c : cases)
        run(c);
}

// A profile with an unusable mssfix still loads, so the log is the place where the user learns
// that the feature is off. The 0 row must stay silent because it selects the default and disables
// nothing.
TEST(ProtoConfigLoad, MssfixLogsWhatItDisables)
{
    const std::pair<const char*, const char*> cases[] = {
        {"mssfix\n", "Missing mssfix value, mssfix functionality disabled\n"},
        {"mssfix 100\n", "Invalid mssfix value 100, mssfix functionality disabled\n"},
        {"mssfix 0\n", ""},
        {"mssfix 1400\n", ""},
    };
    for (const auto& [line, logged] : cases) {
        // Made anew in each round, so that text logged for one line cannot satisfy or spoil the
        // next.
        test::LogCapture log;
        test::load(*test::new_config(), std::string("dev tun\n") + line);
        EXPECT_EQ(log.text(), logged) << line;
    }
}

// expire is reneg plus the transition window: "tran-window 0" gives 3600 + 604800 = 608400 s, raw
// 623001600. Without that directive it is twice reneg. For AEAD ciphers become_primary is the
// smaller of the hand window and half of reneg: reneg-sec 100 gives 50 s, hand-window 20 gives 20
// s. reneg-sec 5 is raised to 10 s first, and the values derived from it follow. keepalive without
// a third number sets the early timeout as well, while ping-restart leaves it at 40 s.
TEST(ProtoConfigLoad, Timeouts)
{
    const Case cases[] = {
        {"keepalive", "dev tun\nkeepalive 10 60\n", NO, "ping=10240 timeout=61440 early=61440", nullptr},
        {"keepalive with early timeout", "dev tun\nkeepalive 10 60 30\n", NO, "early=30720", nullptr},
        {"keepalive wins over ping", "dev tun\nkeepalive 10 60\nping 5\n", NO, "ping=10240", nullptr},
        {"ping and ping-restart", "dev tun\nping 15\nping-restart 120\n", NO, "ping=15360 timeout=122880 early=40960",
         nullptr},
        {"tran-window 0 is a week", "dev tun\ntran-window 0\n", NO, "expire=623001600", nullptr},
        {"reneg-sec below the minimum", "dev tun\nreneg-sec 5\n", NO, "reneg=10240 expire=20480 become_primary=5120",
         nullptr},
        {"become-primary from reneg-sec", "dev tun\ncipher AES-256-GCM\nreneg-sec 100\n", NO, "become_primary=51200",
         nullptr},
        {"become-primary from hand-window", "dev tun\ncipher AES-128-GCM\nhand-window 20\n", NO,
         "hand_window=20480 become_primary=20480", nullptr},
        {"become-primary", "dev tun\nbecome-primary 30\n", NO, "become_primary=30720", nullptr},
        {"tls-timeout", "dev tun\ntls-timeout 2\n", NO, "tls_timeout=2048", nullptr},
        {"tls-timeout-ms wins", "dev tun\ntls-timeout 2\ntls-timeout-ms 500\n", NO, "tls_timeout=511", nullptr},
        {"auth-nocache", "dev tun\nauth-nocache\n", NO, "nocache=1", nullptr},
        {"keepalive without timeout", "dev tun\nkeepalive 10\n", NO, nullptr,
         "ERR_INVALID_OPTION_VAL: option_error: option 'keepalive' must have at least 2 arguments"},
        {"keepalive ping not a number", "dev tun\nkeepalive x 60\n", NO, nullptr,
         "ERR_INVALID_OPTION_VAL: option_error: keepalive ping: error parsing number of seconds"},
        {"reneg-sec not a number", "dev tun\nreneg-sec abc\n", NO, nullptr,
         "ERR_INVALID_OPTION_VAL: option_error: reneg-sec: error parsing number of seconds"},
    };
    for (const Case& c : cases)
        run(c);
}

// run() always loads as a client, so this test calls load() itself with the server flag true.
TEST(ProtoConfigLoad, ServerProfileTimeouts)
{
    const ProtoConfig::Ptr config = test::new_config();
    OptionList opt = test::parse_options("dev tun\nkeepalive 10 60\n");
    config->load(opt, ProtoContextCompressionOptions(), -1, true);
    // The renegotiation waits for the new key to become primary, and the server's timeout is doubled.
    expect_tokens(describe(*config), "reneg=3691520 timeout=122880 early=122880");
}

// Both key blocks hold the same static.key, so key=256 alone cannot tell which one was read. The
// directions can: the plain one is 0 and the relay one is 1. The second configuration adds the
// other half, that a plain tls-auth block is ignored in relay mode.
TEST(ProtoConfigLoad, RelayModeReadsTheRelayDirectives)
{
    const ProtoConfig::Ptr relay = test::new_config();
    // Has to be set ahead of the load, because it decides which directives the load looks up.
    relay->relay_mode = true;
    test::load(*relay, "dev tun\n" + TLS_AUTH + "key-direction 0\n" + inline_block("relay-tls-auth", "static.key") +
                           "relay-key-direction 1\n");
    expect_tokens(describe(*relay), "key=256 hmac=20 keydir=1");

    const ProtoConfig::Ptr plain_only = test::new_config();
    plain_only->relay_mode = true;
    test::load(*plain_only, "dev tun\n" + TLS_AUTH);
    expect_tokens(describe(*plain_only), "key=0 hmac=0");
}

// Decodes a PEM fixture with OpenSSL directly, to have the expected bytes from a source other than
// the loader under test.
std::string pem_bytes(const std::string& fixture)
{
    const std::string text = test::read_data("keys/" + fixture);
    // The memory BIO reads from text without copying it, so text has to outlive the BIO.
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    char *name = nullptr, *header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    EXPECT_EQ(PEM_read_bio(bio, &name, &header, &data, &len), 1);
    // Built with an explicit length, since key bytes may contain zeros, and copied before the
    // OpenSSL buffers are released.
    std::string bytes(reinterpret_cast<char*>(data), static_cast<std::size_t>(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    BIO_free(bio);
    return bytes;
}

// Returns a copy of the key, so a value taken earlier stays as it was when the configuration
// changes later.
std::string key_bytes(const ProtoConfig& c)
{
    return c.control_key.key().to_string();
}

// A client key file holds two things in a row: 256 bytes of key, then the wrapped client key,
// which takes all the rest. The split at 256 is what the first two comparisons check.
TEST(ProtoConfigLoad, TlsCryptV2Keys)
{
    const std::string client = pem_bytes("v2-client.key");
    const ProtoConfig::Ptr config = test::new_config();
    test::load(*config, "dev tun\nclient\n" + TLS_CRYPT_V2);
    EXPECT_EQ(key_bytes(*config), client.substr(0, 256));
    EXPECT_EQ(config->wrapped_client_key.to_string(), client.substr(256));
    // The buffer must wipe itself when released, or key bytes would stay behind in freed memory.
    EXPECT_TRUE(config->control_key.key().flags() & BufAllocFlags::ZERO_ON_FREE);

    const std::string server = pem_bytes("v2-server.key");
    const ProtoConfig::Ptr server_side = test::new_config();
    test::load(*server_side, "dev tun\n" + inline_block("tls-crypt-v2", "v2-server.key"));
    // A server file brings fewer bytes than the control key holds; the remaining 128 are expected
    // to be zero and not left undefined.
    EXPECT_EQ(key_bytes(*server_side), server + std::string(128, '\0'));
    EXPECT_EQ(server_side->tls_crypt_mode, ProtoConfig::TLS_CRYPT_V2);

    const ProtoConfig::Ptr by_key_id = test::new_config();
    // With this flag set before the load, the same server block leaves the control key empty, yet
    // the mode is still tls-crypt v2 and a crypt context exists.
    by_key_id->v2_server_key_ids = true;
    test::load(*by_key_id, "dev tun\n" + inline_block("tls-crypt-v2", "v2-server.key"));
    expect_tokens(describe(*by_key_id), "key=0 crypt=1 mode=2");
}

// First the copy is compared with its source, then it is changed in several places to see that the
// source does not move.
TEST(ProtoConfig, CopySharesFactoriesButNoKeyBytes)
{
    const ProtoConfig::Ptr original = test::new_config();
    test::load(*original, "dev tun\nclient\n" + TLS_CRYPT_V2);
    original->app_control_config.protocols = {"p1", "p2"};
    const std::string key = key_bytes(*original);

    const ProtoConfig::Ptr copy(new ProtoConfig(*original));
    // A copied reference count would speak of owners that the new object does not have, and it
    // would then not be freed when its last pointer goes.
    EXPECT_EQ(copy->use_count(), 1);  // its own count, not the original's
    EXPECT_EQ(copy->crypt_context, original->crypt_context);
    EXPECT_EQ(copy->dc_settings.factory(), original->dc_settings.factory());
    // Different addresses but equal bytes: the buffers are duplicated, so each configuration can
    // replace or wipe its keys alone.
    EXPECT_NE(copy->control_key.key().c_data(), original->control_key.key().c_data());
    EXPECT_NE(copy->wrapped_client_key.c_data(), original->wrapped_client_key.c_data());
    EXPECT_EQ(key_bytes(*copy), key);
    EXPECT_EQ(copy->wrapped_client_key, original->wrapped_client_key);
    EXPECT_TRUE(copy->control_key.key().flags() & BufAllocFlags::ZERO_ON_FREE);

    // From here only the copy is written to: a new key, one more protocol and an MSS clamp. The
    // original has to keep its key, its two protocols and a clamp of 0.
    copy->control_key.parse(test::read_data("keys/static.key"));
    copy->app_control_config.protocols.push_back("p3");
    copy->mss_clamp = 1300;
    EXPECT_EQ(key_bytes(*original), key);
    EXPECT_EQ(original->app_control_config.protocols.size(), 2u);
    EXPECT_EQ(original->mss_clamp, 0u);
}

}  // namespace
}  // namespace corvane
