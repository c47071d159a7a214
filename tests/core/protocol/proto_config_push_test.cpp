// The server's pushed protocol settings and the description of the settings in force.

#include <gtest/gtest.h>

#include "core/corvane/openssl/crypto/crypto_algs.hpp"
#include "tests/core/protocol/proto_config_fixture.hpp"
#include "tests/support/expect_what.hpp"
#include "tests/support/log_capture.hpp"

namespace corvane {
namespace {

using Mode = ProtoContextCompressionOptions::Mode;
// The mode is given twice in these tests: session() uses it to load the profile and push() to
// process the server's settings. Tests that care pass the same value to both, because both default
// to NO.
constexpr Mode NO = ProtoContextCompressionOptions::COMPRESS_NO;
constexpr Mode YES = ProtoContextCompressionOptions::COMPRESS_YES;
constexpr Mode ASYM = ProtoContextCompressionOptions::COMPRESS_ASYM;

// Fixture for the push tests: session() builds the configuration a push acts on, and push() turns
// the outcome into text. Both are static and keep nothing between calls, so a test decides itself
// whether several pushes meet the same configuration.
class ProtoConfigPush : public testing::Test {
protected:
    // Which algorithms may be used is set through a static call and not per configuration. It is
    // set again before each test because DataChannelChoice allows "none" along the way, which
    // would otherwise carry over and spoil the refusals of other tests.
    void SetUp() override { CryptoAlgs::allow_default_dc_algs<OpenSSLCryptoAPI>(nullptr, false, false); }

    // A session's copy of a configuration loaded from `profile`, its data-channel context made.
    static ProtoConfig::Ptr session(const std::string& profile = "dev tun\n", Mode mode = NO)
    {
        const ProtoConfig::Ptr config = test::new_config();
        test::load(*config, profile, mode);
        // With the context made here, dirty() starts out false. Later checks of dirty() rely on
        // that: it turns true only if a push changes something the context was built from.
        config->dc_settings.current_context();
        return config;
    }
    // The push's error text, or "" when it was accepted.
    static std::string push(ProtoConfig& config, const std::string& pushed, Mode mode = NO)
    {
        OptionList opt = test::parse_options(pushed);
        // process_push() throws on a refused setting. Steps completed before the exception are not
        // undone, so the configuration passed in may be partly changed.
        return test::what_of([&] { config.process_push(opt, ProtoContextCompressionOptions(mode)); }, "");
    }
};

// Checks the complete text, because the outer message names the setting and the rest carries the
// cause. The peer-id rows sit on the edges of the parser: 16777215 is 2^24 - 1, one above the
// largest accepted id; 4294967296 is 2^32, which would turn into 0 if cut to 32 bits; "12a" and
// "+5" must not be read as 12 and 5. "custom-control 2048 A" has only two arguments, as the
// directive's own name does not count.
TEST_F(ProtoConfigPush, Refusals)
{
    const std::string pre = "ERR_PROFILE_OPTION: option_error: ";
    const std::pair<const char*, std::string> cases[] = {
        {"cipher FOO", pre + "Problem accepting server-pushed cipher 'FOO': crypto_alg: FOO: not found"},
        {"cipher NONE",
         pre + "Problem accepting server-pushed cipher 'NONE': crypto_alg: none: bad cipher for data channel use"},
        {"cipher BF-CBC",
         pre + "Problem accepting server-pushed cipher 'BF-CBC': crypto_alg: BF-CBC: bad cipher for data channel use"},
        {"cipher", pre + "Problem accepting server-pushed cipher '': ERR_INVALID_OPTION_VAL: option_error: "
                         "option 'cipher' must have at least 1 arguments"},
        {"auth FOO", pre + "Problem accepting server-pushed digest 'FOO': crypto_alg: FOO: not found"},
        {"key-derivation foo", pre + "Problem accepting key-derivation method 'foo': " + pre +
                                   "Problem accepting key-derivation method 'foo'"},
        {"protocol-flags bogus", pre + "Problem accepting protocol-flags: " + pre + "unknown flag 'bogus'"},
        {"compress snappy", pre + "Problem accepting server-pushed compressor 'snappy': compressor_unavailable"},
        {"peer-id 16777215", pre + "Problem accepting server-pushed peer-id: parse/range issue"},
        {"peer-id -2", pre + "Problem accepting server-pushed peer-id: parse/range issue"},
        {"peer-id 12a", pre + "Problem accepting server-pushed peer-id: parse/range issue"},
        {"peer-id 4294967296", pre + "Problem accepting server-pushed peer-id: parse/range issue"},
        {"peer-id +5", pre + "Problem accepting server-pushed peer-id: parse/range issue"},
        {"custom-control 0 A p", pre + "Problem accepting server-pushed parameter: ERR_INVALID_OPTION_VAL: "
                                       "option_error: option 'custom-control'[1] must be in the range [1,2147483647]"},
        {"custom-control 2048 A", pre + "Problem accepting server-pushed parameter: ERR_INVALID_OPTION_VAL: "
                                        "option_error: option 'custom-control' must have at least 3 arguments"},
        {"ping abc", pre + "Problem accepting server-pushed parameter: ERR_INVALID_OPTION_VAL: option_error: "
                           "ping: error parsing number of seconds"},
    };
    for (const auto& [pushed, error] : cases) {
        // A new session per row: a refused push can leave earlier steps applied, and those must
        // not reach the next row.
        const ProtoConfig::Ptr config = session();
        EXPECT_EQ(push(*config, pushed), error) << pushed;
    }
}

// One configuration goes through a chain of pushes, so the order matters: each step is judged
// against the cipher and context left by the one before.
TEST_F(ProtoConfigPush, DataChannelChoice)
{
    const ProtoConfig::Ptr config = session();
    // BF-CBC is refused as a pushed cipher even though the profile already uses it. Loading
    // accepts what a push may not choose.
    EXPECT_EQ(push(*config, "cipher BF-CBC\n"), "ERR_PROFILE_OPTION: option_error: Problem accepting server-pushed "
                                                "cipher 'BF-CBC': crypto_alg: BF-CBC: bad cipher for data channel use");
    // Lower-case "none" raises no error but changes nothing either: cipher and digest stay as
    // loaded and the context stays valid. In capitals the same word is refused, as Refusals shows.
    EXPECT_EQ(push(*config, "cipher none\nauth none\n"), "");
    EXPECT_EQ(config->dc_settings.cipher(), CryptoAlgs::BF_CBC);
    EXPECT_EQ(config->dc_settings.digest(), CryptoAlgs::SHA1);
    EXPECT_FALSE(config->dc_settings.dirty());

    EXPECT_EQ(push(*config, "cipher AES-256-GCM\nauth SHA256\n"), "");
    EXPECT_EQ(config->dc_settings.cipher(), CryptoAlgs::AES_256_GCM);
    EXPECT_EQ(config->dc_settings.digest(), CryptoAlgs::SHA256);
    // dirty() marks that the context no longer fits the chosen algorithms. The call of
    // current_context() in the next line rebuilds it and clears the mark, which the following push
    // depends on.
    EXPECT_TRUE(config->dc_settings.dirty());
    EXPECT_EQ(config->dc_settings.current_context()->crypto_info().cipher, CryptoAlgs::AES_256_GCM);

    EXPECT_EQ(push(*config, "cipher aes-256-gcm\n"), "");  // the same cipher: the context stays
    EXPECT_FALSE(config->dc_settings.dirty());

    // A "none" the application allowed is accepted when named in another case.
    CryptoAlgs::allow_default_dc_algs<OpenSSLCryptoAPI>(nullptr, false, true);
    // Now the name is looked up and the lookup succeeds, so the cipher really becomes NONE, unlike
    // after the lower-case push above.
    EXPECT_EQ(push(*config, "cipher NONE\n"), "");
    EXPECT_EQ(config->dc_settings.cipher(), CryptoAlgs::NONE);
}

// The key derivation is decided anew by each push. One that does not mention it goes back to
// CRVN_PRF, so a server has to repeat tls-ekm whenever it pushes.
TEST_F(ProtoConfigPush, KeyDerivationAndProtocolFlags)
{
    const ProtoConfig::Ptr config = session();
    EXPECT_EQ(push(*config, "key-derivation tls-ekm\n"), "");
    EXPECT_EQ(config->dc_settings.key_derivation(), KeyDerivation::TLS_EKM);
    EXPECT_EQ(push(*config, "ping 10\n"), "");
    EXPECT_EQ(config->dc_settings.key_derivation(), KeyDerivation::CRVN_PRF);

    // tls-ekm can also arrive as a protocol flag, with the same effect as the key-derivation
    // directive. A change of derivation alone does not make the context dirty.
    EXPECT_EQ(push(*config, "protocol-flags cc-exit tls-ekm\n"), "");
    EXPECT_TRUE(config->cc_exit);
    EXPECT_EQ(config->dc_settings.key_derivation(), KeyDerivation::TLS_EKM);
    EXPECT_FALSE(config->dc_settings.dirty());

    // Epoch keys do change what the context is built from, so this push marks it dirty. The
    // dynamic tls-crypt flag needs a crypt context even though the profile has no tls-crypt key,
    // so the push has to create one.
    EXPECT_EQ(push(*config, "protocol-flags dyn-tls-crypt aead-epoch\n"), "");
    EXPECT_EQ(config->tls_crypt_mode, ProtoConfig::DYNAMIC_TLS_CRYPT);
    EXPECT_TRUE(config->crypt_context);
    EXPECT_TRUE(config->dc_settings.use_epoch_keys());
    EXPECT_TRUE(config->dc_settings.dirty());

    // Flags before a bad one stay applied.
    const ProtoConfig::Ptr partial = session();
    // Flags are applied one by one as they are read; the exception for "bogus" comes when cc-exit
    // is already in force.
    EXPECT_NE(push(*partial, "protocol-flags cc-exit bogus\n"), "");
    EXPECT_TRUE(partial->cc_exit);
}

// A push is more lenient than a profile. An unknown name such as xyz raises nothing and leaves the
// loaded method in place, and a real compressor pushed to a client with compression off is taken
// in asymmetric form, with a log line, instead of being replaced by a stub. The comp-lzo rows
// differ: with compression off they still end as LZO_STUB, not asymmetric. The ping row shows that
// a push without any compression directive keeps what the profile chose.
TEST_F(ProtoConfigPush, Compression)
{
    struct Case {
        const char* pushed;
        Mode mode;
        const char* profile;
        CompressContext::Type method;
        bool asym;
        const char* logged;
    };
    const Case cases[] = {
        {"compress lz4", NO, "dev tun\n", CompressContext::LZ4, true,
         "Server has pushed compressor LZ4, but client has disabled compression, switching to asymmetric\n"},
        {"compress stub-v2", NO, "dev tun\n", CompressContext::COMP_STUBv2, true, ""},
        {"compress xyz", NO, "dev tun\ncompress stub\n", CompressContext::COMP_STUB, false, ""},
        {"compress lz4-v2", YES, "dev tun\n", CompressContext::LZ4v2, false, ""},
        {"compress lzo", ASYM, "dev tun\n", CompressContext::LZO, true, ""},
        {"comp-lzo no", YES, "dev tun\n", CompressContext::LZO_STUB, false, ""},
        {"comp-lzo", NO, "dev tun\n", CompressContext::LZO_STUB, false, ""},
        {"comp-lzo yes", ASYM, "dev tun\n", CompressContext::LZO, true, ""},
        {"ping 5", YES, "dev tun\ncompress lz4\n", CompressContext::LZ4, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pushed);
        const ProtoConfig::Ptr config = session(c.profile, c.mode);
        // The level is shared by all configurations, so it has to be restored after the push. Left
        // at 0 it would also silence the summary that SettingsAreLogged waits for.
        ProtoConfig::Logging::log_.set_level(0);  // leave out the settings summary
        // Opened after the session is loaded, so only text from the push itself is compared.
        test::LogCapture log;
        EXPECT_EQ(push(*config, c.pushed, c.mode), "");
        ProtoConfig::Logging::log_.set_level(ProtoConfig::Logging::default_log_level);
        EXPECT_EQ(config->compression.method(), c.method);
        EXPECT_EQ(config->compression.asym(), c.asym);
        EXPECT_EQ(log.text(), c.logged);
    }
}

// The accepted side of the range that Refusals tests from outside: 0 to 16777214, which is 2^24 -
// 2, and also -1. An explicit -1 counts as given, so peer_id_set is true although the number
// equals the one shown when no id was pushed.
TEST_F(ProtoConfigPush, PeerId)
{
    const std::pair<const char*, int> accepted[] = {{"0", 0}, {"16777214", 16777214}, {"-1", -1}, {"77", 77}};
    for (const auto& [text, value] : accepted) {
        const ProtoConfig::Ptr config = session();
        EXPECT_EQ(push(*config, std::string("peer-id ") + text), "") << text;
        EXPECT_TRUE(config->peer_id_set);
        EXPECT_EQ(config->peer_id, value);
    }
}

// Calls the parser directly and not through push(), so the log holds only its own warning, without
// the settings summary.
TEST_F(ProtoConfigPush, CustomControl)
{
    struct Case {
        const char* pushed;
        std::int32_t size;
        bool base64, ascii, binary;
        std::vector<std::string> protocols;
        bool warned;
    };
    // In the encoding list 6 stands for base64, A for ASCII and B for binary. Entries are compared
    // whole, so "AA" does not count as A, and unknown ones such as "x" are skipped without an
    // error. The size may be written in hex: 0x800 is 2048.
    const Case cases[] = {
        {"custom-control 2048 A:6 proto1:proto2", 2048, true, true, false, {"proto1", "proto2"}, false},
        {"custom-control 2048 6 proto1", 2048, true, false, false, {"proto1"}, true},
        {"custom-control 0x800 B:AA:x p", 2048, false, false, true, {"p"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pushed);
        const ProtoConfig::Ptr config = session();
        OptionList opt = test::parse_options(c.pushed);
        test::LogCapture log;
        config->parse_custom_app_control(opt);
        const AppControlSettings& acc = config->app_control_config;
        EXPECT_EQ(acc.msg_size, c.size);
        EXPECT_EQ(acc.allow_base64, c.base64);
        EXPECT_EQ(acc.allow_ascii, c.ascii);
        EXPECT_EQ(acc.allow_binary, c.binary);
        EXPECT_EQ(acc.protocols, c.protocols);
        EXPECT_EQ(log.text(), c.warned ? "Warning: custom app control requires base64 encoding to properly work\n" : "");
    }

    // A later announcement replaces the protocols and only adds encodings.
    const ProtoConfig::Ptr config = session();
    // The two announcements share no encoding and no protocol, so it can be told from the result
    // which of them a value came from.
    OptionList first = test::parse_options("custom-control 100 A p1:p2");
    OptionList second = test::parse_options("custom-control 200 6 p3");
    config->parse_custom_app_control(first);
    config->parse_custom_app_control(second);
    EXPECT_EQ(config->app_control_config.protocols, std::vector<std::string>{"p3"});
    // Only the first announcement named A, so this flag must have survived the second. The size,
    // on the other hand, is overwritten: 200, not 100.
    EXPECT_TRUE(config->app_control_config.allow_ascii);
    EXPECT_EQ(config->app_control_config.msg_size, 200);
}

// Checks which timers a push touches and which derived ones follow. Raw values count 1024 to the
// second.
TEST_F(ProtoConfigPush, TimersAreRecomputed)
{
    const ProtoConfig::Ptr config = session("dev tun\ncipher AES-256-GCM\nkeepalive 10 60 30\n");
    EXPECT_EQ(push(*config, "ping 5\n"), "");
    // Only the ping moves, to 5 s. The 60 s timeout and the 30 s early timeout still come from the
    // profile.
    test::expect_tokens(test::describe(*config), "ping=5120 timeout=61440 early=30720");
    EXPECT_EQ(push(*config, "keepalive 20 120\n"), "");
    // A pushed keepalive without a third number sets the early timeout to the full 120 s; the
    // profile's 30 s is not kept.
    test::expect_tokens(test::describe(*config), "ping=20480 timeout=122880 early=122880");
    EXPECT_EQ(push(*config, "reneg-sec 100\nhand-window 30\n"), "");
    // expire is twice the new reneg, 200 s. become_primary is the smaller of the hand window, 30
    // s, and half of reneg, 50 s, hence 30 s or raw 30720.
    test::expect_tokens(test::describe(*config), "reneg=102400 expire=204800 hand_window=30720 become_primary=30720");

    // A server pushing BF-CBC is refused, but one configured with it gets the short timers back.
    const ProtoConfig::Ptr bf = session("dev tun\ncipher AES-256-GCM\n");
    // Set directly on the settings, past the check a pushed cipher goes through. The timers are
    // worked out again only by the push that follows, which is why one is needed even though it
    // just sets the transition window. Expire then is 3600 + 60 = 3660 s, raw 3747840.
    bf->dc_settings.choose_cipher(CryptoAlgs::BF_CBC);
    EXPECT_EQ(push(*bf, "tran-window 60\n"), "");
    test::expect_tokens(test::describe(*bf), "tls_timeout=1023 become_primary=5120 expire=3747840");
}

// The setting works in one direction: a push can turn it on, but a push that leaves it out does
// not turn it off. A profile that forbids caching therefore keeps its effect.
TEST_F(ProtoConfigPush, AuthNocacheIsNeverLifted)
{
    const ProtoConfig::Ptr cached = session("dev tun\nauth-nocache\n");
    EXPECT_EQ(push(*cached, "ping 10\n"), "");
    EXPECT_TRUE(cached->auth_nocache);

    const ProtoConfig::Ptr plain = session();
    EXPECT_EQ(push(*plain, "auth-nocache\n"), "");
    EXPECT_TRUE(plain->auth_nocache);
}

// The bad peer-id lies between two good settings. The cipher before it has taken effect, while the
// ping after it has not and stays at the default 8 s, raw 8192. A caller must not take a refused
// push for one that changed nothing.
TEST_F(ProtoConfigPush, EarlierStepsStayApplied)
{
    const ProtoConfig::Ptr config = session();
    EXPECT_NE(push(*config, "cipher AES-256-GCM\npeer-id 99999999\nping 3\n"), "");
    EXPECT_EQ(config->dc_settings.cipher(), CryptoAlgs::AES_256_GCM);
    EXPECT_FALSE(config->peer_id_set);
    EXPECT_EQ(config->keepalive_ping.raw(), 8192u);
}

// The description is taken after the push, so the logged text must show the settings in force,
// peer id 3 included, and must be the only thing logged.
TEST_F(ProtoConfigPush, SettingsAreLogged)
{
    const ProtoConfig::Ptr config = session();
    test::LogCapture log;
    EXPECT_EQ(push(*config, "peer-id 3\n"), "");
    EXPECT_EQ(log.text(), config->show_options() + "\n");
}

// Each row fixes the whole text, so a line that should be absent fails the test as well: there is
// no compress line when no method was chosen, and no digest beside AES-256-GCM. A tls-crypt key
// from the profile is named ahead of the dynamic one, even when the push asks for dynamic
// tls-crypt too.
TEST_F(ProtoConfigPush, ShowOptions)
{
    struct Case {
        const char* what;
        std::string profile;
        std::string pushed;
        // Copied into the configuration before loading, where it decides whether the server block
        // yields a control key. The description has to say tls-crypt v2 even with no key stored.
        bool v2_server_key_ids;
        std::string expected;
    };
    const std::string tls_auth = test::inline_block("tls-auth", "static.key");
    const std::string tls_crypt = test::inline_block("tls-crypt", "static.key");
    const std::string v2_client = test::inline_block("tls-crypt-v2", "v2-client.key");
    const std::string v2_server = test::inline_block("tls-crypt-v2", "v2-server.key");
    const Case cases[] = {
        {"plain", "dev tun\n", "", false,
         "PROTOCOL OPTIONS:\n  key-derivation: Corvane PRF\n  data channel: cipher BF-CBC, digest SHA1, peer-id -1\n"},
        {"tls-auth, compression, peer id", "dev tun\ncompress lz4\n" + tls_auth, "key-derivation tls-ekm\npeer-id 5\n",
         false,
         "PROTOCOL OPTIONS:\n  key-derivation: TLS Keying Material Exporter [RFC5705]\n  compress: COMP_STUB\n"
         "  control channel: tls-auth enabled\n  data channel: cipher BF-CBC, digest SHA1, peer-id 5\n"},
        {"tls-crypt-v2, epoch keys, app control", "dev tun\nclient\n" + v2_client,
         "cipher AES-256-GCM\nprotocol-flags aead-epoch\ncustom-control 2048 B:A:6 p1:p2\n", false,
         "PROTOCOL OPTIONS:\n  key-derivation: Corvane PRF\n  control channel: tls-crypt v2 enabled\n"
         "  data channel: cipher AES-256-GCM, peer-id -1, aead-epoch\n"
         "  app custom control channel: protocols p1 p2, msg_size 2048, encoding binary ascii base64\n"},
        {"tls-crypt, also dynamic", "dev tun\n" + tls_crypt, "protocol-flags dyn-tls-crypt\n", false,
         "PROTOCOL OPTIONS:\n  key-derivation: Corvane PRF\n  control channel: tls-crypt enabled\n"
         "  data channel: cipher BF-CBC, digest SHA1, peer-id -1\n"},
        {"dynamic tls-crypt only", "dev tun\n", "protocol-flags dyn-tls-crypt\n", false,
         "PROTOCOL OPTIONS:\n  key-derivation: Corvane PRF\n  control channel: dynamic tls-crypt enabled\n"
         "  data channel: cipher BF-CBC, digest SHA1, peer-id -1\n"},
        {"tls-crypt-v2 server keys by id", "dev tun\n" + v2_server, "", true,
         "PROTOCOL OPTIONS:\n  key-derivation: Corvane PRF\n  control channel: tls-crypt v2 enabled\n"
         "  data channel: cipher BF-CBC, digest SHA1, peer-id -1\n"},
        {"no cipher", "dev tun\ncipher none\nauth none\n", "", false,
         "PROTOCOL OPTIONS:\n  key-derivation: Corvane PRF\n  data channel: cipher none, digest none, peer-id -1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ProtoConfig::Ptr config = test::new_config();
        config->v2_server_key_ids = c.v2_server_key_ids;
        test::load(*config, c.profile);
        // Rows with an empty push describe the state right after loading, without process_push()
        // having run at all.
        if (!c.pushed.empty()) {
            EXPECT_EQ(push(*config, c.pushed), "");
        }
        EXPECT_EQ(config->show_options(), c.expected);
    }
}

// Pins the names to raw numbers, so reordering the values would show up here. The function also
// has to answer for numbers outside the known methods, 0 and 3, with a text and not a null
// pointer. It needs no algorithm setup and so stands outside the fixture.
TEST(KeyDerivation, Names)
{
    EXPECT_STREQ(KeyDerivation::to_string(0), "[PRF undefined]");
    EXPECT_STREQ(KeyDerivation::to_string(1), "Corvane PRF");
    EXPECT_STREQ(KeyDerivation::to_string(2), "TLS Keying Material Exporter [RFC5705]");
    EXPECT_STREQ(KeyDerivation::to_string(3), "Unknown");
}

}  // namespace
}  // namespace corvane
