// The program's flags set the options they name; a bad flag names itself in the error. The PUSH_REPLY
// built from the options announces exactly the settings asked for.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/peer/peer_options.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane {
namespace {

using peer::PeerOptions;

TEST(PeerOptions, FlagsSetTheirOptions)
{
    test::TempDir dir;
    const auto users = (dir.path() / "users").string();
    // The first line is the one used: its CR must go, and only its first colon separates, so the
    // password keeps the second one and is "pa:ss". The temporary stream closes at the end of this
    // statement, which puts the text on disk before parse_flags reads it.
    std::ofstream(users) << "alice:pa:ss\r\nbob:ignored\n";
    PeerOptions o;
    peer::parse_flags({"--proto", "tcp", "--listen", "::1", "--protection", "tls-crypt-v2", "--key-direction", "0",
                       "--cipher", "CHACHA20-POLY1305", "--key-derivation", "tls-ekm", "--epoch", "--peer-id", "7",
                       "--cc-exit", "--dyn-tls-crypt", "--resend-wrapped-key", "--auth-file", users,
                       "--require-cert", "--push", "PUSH_REPLY,ping 1", "--reneg-sec", "30", "--loss", "20",
                       "--reorder", "5/10", "--dup", "0/3", "--seed", "99", "--echo", "icmp", "--ping", "1",
                       "--ping-restart", "3", "--port", "1194", "--tun-offload", "off", "--tun-mtu", "1420"},
                      o);
    EXPECT_EQ(o.transport, peer::Transport::TCP);
    EXPECT_EQ(o.listen, "::1");
    EXPECT_EQ(o.protection, peer::Protection::TLS_CRYPT_V2);
    EXPECT_EQ(o.key_direction, 0);
    EXPECT_EQ(o.cipher, "CHACHA20-POLY1305");
    EXPECT_EQ(o.key_derivation, peer::KeyDerivation::TLS_EKM);
    EXPECT_TRUE(o.epoch && o.cc_exit && o.dyn_tls_crypt && o.require_cert);
    EXPECT_EQ(o.peer_id, 7);
    // The value set by --resend-wrapped-key, which has no option field of its own name.
    EXPECT_EQ(o.early_neg_flags, 1u);
    // With value_or, an option that was left unset shows up as a failed comparison instead of an
    // access to an empty optional.
    EXPECT_EQ(o.auth_user.value_or(""), "alice");
    EXPECT_EQ(o.auth_password.value_or(""), "pa:ss");
    EXPECT_EQ(o.push.value_or(""), "PUSH_REPLY,ping 1");
    EXPECT_EQ(o.reneg_sec, 30);
    // A single number applies to both directions, while "a/b" gives from_client then to_client:
    // "20" sets both to 20, "5/10" sets 5 and 10.
    EXPECT_EQ(o.from_client.loss, 20u);
    EXPECT_EQ(o.to_client.loss, 20u);
    EXPECT_EQ(o.from_client.reorder, 5u);
    EXPECT_EQ(o.to_client.reorder, 10u);
    EXPECT_EQ(o.from_client.duplicate, 0u);
    EXPECT_EQ(o.to_client.duplicate, 3u);
    EXPECT_EQ(o.seed, 99u);
    EXPECT_EQ(o.echo, peer::Echo::ICMP);
    EXPECT_EQ(o.ping_sec, 1);
    EXPECT_EQ(o.ping_restart_sec, 3);
    EXPECT_EQ(o.port, 1194);
    EXPECT_FALSE(o.tun_offload);
    EXPECT_EQ(o.tun_mtu, 1420);
}

TEST(PeerOptions, BadFlagsNameThemselves)
{
    test::TempDir dir;
    // Writes a file into the temporary directory and returns its path; the stream is closed, and
    // the text flushed, before the return.
    const auto file = [&](const std::string& name, const std::string& text) {
        std::ofstream(dir.path() / name) << text;
        return (dir.path() / name).string();
    };
    // Each entry is a whole argument list whose first element is the flag at fault. Several sit
    // right at a limit: 16777215 is 0xffffff, the largest 24-bit number, and 101 is just above 100
    // percent. "5/x" is bad only in its second half, the "huge" file has its colon but a name of
    // 5000 characters, and "--cipher" lacks its value.
    const std::vector<std::vector<std::string>> bad = {
        {"--proto", "sctp"}, {"--protection", "tls"}, {"--key-direction", "2"}, {"--peer-id", "16777215"},
        {"--auth-file", file("nopassword", "nopassword\n")}, {"--auth-file", file("nouser", ":pw\n")},
        {"--auth-file", file("huge", std::string(5000, 'a') + ":pw")}, {"--auth-file", (dir.path() / "missing").string()},
        {"--loss", "101"}, {"--loss", "5/x"},
        {"--reneg-sec", "-1"}, {"--echo", "ping"}, {"--key-derivation", "hkdf"}, {"--cipher"}, {"--bogus"},
        {"--ping", "0"}, {"--tun-offload", "yes"}, {"--tun-mtu", "100"},
    };
    for (const auto& args : bad) {
        PeerOptions o;
        try {
            peer::parse_flags(args, o);
            // Records the failure without ending the test, so the remaining flags are still tried.
            ADD_FAILURE() << args[0] << " accepted";
        } catch (const std::invalid_argument& e) {
            // With a start position of 0, rfind can match only at the beginning, so this tests
            // that the message starts with the flag, a colon and a space.
            EXPECT_EQ(std::string(e.what()).rfind(args[0] + ": ", 0), 0u) << e.what();
        }
    }
}

TEST(PeerOptions, BuiltPushReplyAnnouncesTheSettings)
{
    PeerOptions o;
    // With default options the reply has no peer-id, tun-mtu or protocol-flags entry; those appear
    // only once set, as below.
    EXPECT_EQ(o.push_reply(),
              "PUSH_REPLY,route-gateway 10.8.0.1,topology subnet,ping 10,ping-restart 60,"
              "ifconfig 10.8.0.2 255.255.255.0,ifconfig-ipv6 fd00:8::2/64 fd00:8::1,cipher AES-256-GCM");
    o.peer_id = 3;
    o.cc_exit = true;
    o.key_derivation = peer::KeyDerivation::TLS_EKM;
    o.dyn_tls_crypt = true;
    o.epoch = true;
    o.tun_mtu = 1420;
    const std::string r = o.push_reply();
    // Searching for one unbroken piece of text also pins the order of the entries and of the words
    // after protocol-flags.
    EXPECT_NE(r.find(",peer-id 3,tun-mtu 1420,protocol-flags cc-exit tls-ekm dyn-tls-crypt aead-epoch"), std::string::npos) << r;
    // A given push text replaces the built one entirely, although the settings above are still in
    // place.
    o.push = "PUSH_REPLY,verbatim";
    EXPECT_EQ(o.push_reply(), "PUSH_REPLY,verbatim");
}

}  // namespace
}  // namespace corvane
