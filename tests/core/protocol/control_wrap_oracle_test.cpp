// Our control packets against an independent implementation of their layouts (control_wrap_oracle.py,
// python3-cryptography): packets it builds are accepted, packets we build pass its checks with the
// fields we put in, and client keys it wraps for tls-crypt-v2 are unwrapped by our server, also when
// the server reads its key by key id from a directory of server keys.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/corvane/foundation/file_read.hpp"
#include "tests/core/protocol/control_channel_fixture.hpp"
#include "tests/support/expect_what.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/platform/support/run_command.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane {
namespace {

using test::string_of;
using test::ControlEnd;
using test::ControlPair;
using test::hex_of;
using test::Mode;

// Runs the oracle on `commands` (one per line) and returns its answers, one per command.
std::vector<std::string> oracle(const std::vector<std::string>& commands)
{
    // Every command must fit on one line, as the answers are matched to the commands by position.
    std::string text;
    for (const std::string& c : commands)
        text += c + "\n";
    const platform::test::CommandResult run =
        platform::test::runCommand({"python3", CRVN_SOURCE_DIR "/tests/core/protocol/control_wrap_oracle.py"}, text);
    // EXPECT rather than ASSERT, since gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    EXPECT_EQ(run.status, 0) << run.out;
    std::vector<std::string> lines;
    std::istringstream in(run.out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    EXPECT_EQ(lines.size(), commands.size()) << run.out;
    // Keeps the result as long as the commands even after a failure. Callers index it directly,
    // and a missing answer is then an empty string that fails their comparison.
    lines.resize(commands.size());
    return lines;
}

std::string key_hex()
{
    return hex_of(string_of(test::static_key()));
}
std::string sid_hex(const ProtoSessionID& id)
{
    // Takes the raw bytes of the id with their length, so zero bytes in it are kept.
    return hex_of(std::string(reinterpret_cast<const char*>(id.data()), ProtoSessionID::SIZE));
}

// What the oracle prints for a packet with these fields.
std::string fields(unsigned char op, const ProtoSessionID& sid, std::uint32_t pid, std::uint64_t time,
                   const std::string& acks, const std::string& remote, const std::string& msgid,
                   const std::string& payload)
{
    // The text has to match the oracle's output to the letter. Only sid and payload are turned
    // into hex here; the caller passes acks, remote and msgid as text, with "-" for a remote id or
    // message id the packet does not have.
    return "ok op=" + std::to_string(op) + " sid=" + sid_hex(sid) + " pid=" + std::to_string(pid) +
           " time=" + std::to_string(time) + " acks=" + acks + " remote=" + remote + " msgid=" + msgid +
           " payload=" + hex_of(payload);
}

struct Packets {
    std::string reset;  // the client's first reset, message 0, payload "hello"
    std::string ack;    // its ACK_V1 for the server's message 0
};

// The client sends its reset; the server answers with its own (message 0), which the client
// acknowledges.
Packets exchange(ControlPair& pair, std::uint32_t client_reset)
{
    // The order matters: pass() empties the sender's list, so the reset is copied before it, and
    // the ACK is then again the first packet in the list. The client can build that ACK only after
    // the server's reset, which makes the server's session id known to it.
    Packets p;
    pair.client.key.queue_raw(client_reset, "hello");
    pair.client.key.flush();
    p.reset = pair.client.cb.sent.at(0);
    EXPECT_EQ(ControlPair::pass(pair.client, pair.server), 1);
    pair.server.key.queue_raw(HARD_RESET_SERVER_V2);
    pair.server.key.flush();
    EXPECT_EQ(ControlPair::pass(pair.server, pair.client), 1);
    pair.client.key.send_pending_acks();
    p.ack = pair.client.cb.sent.at(0);
    return p;
}

// How the oracle checks a packet the server receives and builds one the client sends, per mode.
struct OracleMode {
    // The two strings are unfinished commands: check ends in "packet=" and build in a space, so
    // the test appends the rest without a separator.
    Mode mode;
    const char* digest;
    std::string check;  // followed by the packet's hex
    std::string build;  // followed by the packet's fields
};

std::vector<OracleMode> oracle_modes()
{
    std::vector<OracleMode> modes;
    // tls-auth runs with both digests because the MAC length changes its layout; tls-crypt is
    // listed once. The key direction is named from the client's side of the traffic: the oracle
    // checks with the inverse direction and builds with the normal one.
    for (const char* digest : {"SHA1", "SHA256"})
        modes.push_back({Mode::TLS_AUTH, digest,
                         std::string("auth-check digest=") + digest + " key=" + key_hex() + " dir=inverse packet=",
                         std::string("auth-build digest=") + digest + " key=" + key_hex() + " dir=normal "});
    modes.push_back({Mode::TLS_CRYPT, "SHA256", "crypt-check key=" + key_hex() + " role=server packet=",
                     "crypt-build key=" + key_hex() + " role=client "});
    return modes;
}

// Checks both directions with one oracle run: the first two commands verify packets our client
// made, the last two build packets for our server. Two implementations agreeing on each other's
// packets rules out a mistake made alike in our sender and receiver.
TEST(ControlWrapOracle, TlsAuthAndTlsCryptBothWays)
{
    for (const OracleMode& m : oracle_modes()) {
        SCOPED_TRACE(std::string(test::mode_name(m.mode)) + " " + m.digest);
        ControlPair pair(m.mode, Protocol::UDPv4, m.digest);
        const Packets ours = exchange(pair, HARD_RESET_CLIENT_V2);
        const std::uint64_t t = pair.client.prot.now_seconds();

        // A server that has sent its own reset receives the oracle's packets.
        ControlEnd server(test::control_config(m.mode, true, Protocol::UDPv4, m.digest), true);
        ProtoSessionID theirs;
        ConstBuffer sid = const_buffer_from("\x01\x02\x03\x04\x05\x06\x07\x08");
        theirs.read(sid);
        // Op 56 arrives as HARD_RESET_CLIENT_V2 and 32 as CONTROL_V1. The last packet acknowledges
        // the server's message 0 and therefore has to name that server's session id. Its replay
        // ids 1 and 2 share the time 1234, which makes them one run; the time need not match the
        // server's clock.
        const std::vector<std::string> answers = oracle({
            m.check + hex_of(ours.reset),
            m.check + hex_of(ours.ack),
            m.build + "op=56 sid=0102030405060708 pid=1 time=1234 acks= msgid=0 payload=" + hex_of("hi"),
            m.build + "op=32 sid=0102030405060708 pid=2 time=1234 acks=0 remote=" +
                sid_hex(server.prot.local_session_id) + " msgid=1 payload=" + hex_of("world"),
        });
        EXPECT_EQ(answers[0], fields(56, pair.client.prot.local_session_id, 1, t, "", "-", "0", "hello"));
        // The ACK is the client's second packet, hence replay id 2. It has no message id and no
        // payload.
        EXPECT_EQ(answers[1], fields(40, pair.client.prot.local_session_id, 2, t, "0",
                                     sid_hex(pair.server.prot.local_session_id), "-", ""));

        EXPECT_TRUE(server.receive(test::unhex(answers[2])));
        // The server must have message 0 in flight before the second packet comes, or there would
        // be nothing for its ACK to free.
        server.key.queue_raw(HARD_RESET_SERVER_V2);
        server.key.flush();
        EXPECT_EQ(server.key.send_window().n_unacked(), 1u);
        EXPECT_TRUE(server.receive(test::unhex(answers[3])));
        EXPECT_EQ(server.key.send_window().n_unacked(), 0u);
        const auto delivered = server.key.deliver();
        // deliver() is called once for both packets, so this also shows that messages 0 and 1 come
        // up in order.
        ASSERT_EQ(delivered.size(), 2u);
        EXPECT_EQ(delivered[0], std::make_pair(std::uint32_t{HARD_RESET_CLIENT_V2}, std::string("hi")));
        EXPECT_EQ(delivered[1], std::make_pair(std::uint32_t{CONTROL_V1}, std::string("world")));
        // The server learned the peer's session id from the packets themselves.
        EXPECT_TRUE(server.prot.peer_session_id.match(theirs));
    }
}

// The oracle wraps the client keys, our client sends them with its reset, and our server must
// unwrap them and answer with the key inside. The oracle runs twice, once for the keys and once
// for the finished packets, so the packets are collected over the loop and compared together at
// the end.
TEST(ControlWrapOracle, TlsCryptV2ClientKeys)
{
    test::TempDir keys;
    // A server key lies in a subdirectory named after the first two hex digits of its id: 00AB12CD
    // is read from 00/00AB12CD.key.
    std::filesystem::create_directory(keys.path() / "00");
    keys.write("00/00AB12CD.key", test::read_data("keys/v2-server.key"));
    const std::string server_key = hex_of(string_of(test::v2_server_key()).substr(0, 128));
    // metadata is hex, since it goes into the oracle's command as it stands.
    struct Case {
        const char* name;
        std::string key_id;  // empty: the server keeps one key
        std::string metadata;
    };
    const Case cases[] = {
        {"one server key", "", ""},
        {"one server key, metadata", "", "01" + hex_of("user=alice")},
        {"server key by key id", "00AB12CD", "0007"},
    };
    std::vector<std::string> wrap_commands;
    for (const Case& c : cases)
        wrap_commands.push_back("v2-wrap server=" + server_key + " key=" + key_hex() + " metadata=" + c.metadata +
                                (c.key_id.empty() ? "" : " keyid=" + c.key_id));
    const std::vector<std::string> wrapped = oracle(wrap_commands);

    std::vector<std::string> checks, expected;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        ProtoConfig::Ptr cc = test::control_config(Mode::TLS_CRYPT_V2, false);
        const std::string wkc = test::unhex(wrapped[i]);
        cc->wrapped_client_key = BufferAllocated(reinterpret_cast<const unsigned char*>(wkc.data()), wkc.size());
        ProtoConfig::Ptr sc = test::control_config(Mode::TLS_CRYPT_V2, true);
        if (!c.key_id.empty()) {
            // The server gets no key of its own here, so it has to find one through the key id
            // that came with the wrapped client key.
            sc->control_key.set(BufferAllocated());
            sc->v2_server_key_ids = true;
            sc->v2_server_key_dir = keys.path().string();
        }
        ControlPair pair(cc, sc);

        test::LogCapture log;
        // The message naming the key file needs log level 2. The level is raised just around the
        // exchange and set back to 1 afterwards.
        ProtoConfig::Logging::log_.set_level(2);
        pair.client.key.queue_raw(HARD_RESET_CLIENT_V3);
        pair.client.key.flush();
        const std::string reset = pair.client.cb.sent.at(0);
        EXPECT_EQ(ControlPair::pass(pair.client, pair.server), 1);
        ProtoConfig::Logging::log_.set_level(1);
        EXPECT_EQ(pair.server.key.deliver().size(), 1u);
        if (!c.key_id.empty()) {
            // The whole log is compared, so the key file is named once and nothing else is logged.
            EXPECT_EQ(log.text(), "TEST[0] Using TLS-crypt-V2 server key " + keys.path().string() +
                                      "/00/00AB12CD.key\n");
        }

        // The server now speaks with the client's key.
        pair.server.key.queue_raw(HARD_RESET_SERVER_V2);
        // The client accepts this reply only if the server got the right key out of the wrapped
        // one.
        pair.server.key.flush();
        EXPECT_EQ(ControlPair::pass(pair.server, pair.client), 1);

        // The wrapped key follows the packet proper, so the oracle is told which trailer to
        // expect.
        checks.push_back("crypt-check key=" + key_hex() + " role=server packet=" + hex_of(reset) +
                         " trailer=" + hex_of(wkc));
        // The first replay id of this handshake is one above V2_START_PACKET_ID, not 1 as in the
        // other modes.
        expected.push_back(fields(80, pair.client.prot.local_session_id, ControlProtection::V2_START_PACKET_ID + 1,
                                  pair.client.prot.now_seconds(), "", "-", "0", ""));
    }
    EXPECT_EQ(oracle(checks), expected);
}

// The directory is empty and the id differs from the known one in its last digit. The failure to
// open the key file leaves receive() as an exception, not as a refused packet, and no receiving
// tls-crypt context is set up.
TEST(ControlWrapOracle, UnknownServerKeyIdFails)
{
    test::TempDir keys;
    ProtoConfig::Ptr cc = test::control_config(Mode::TLS_CRYPT_V2, false);
    const std::uint32_t key_id = 0x00AB12CE;
    cc->wrapped_client_key = test::wrap_client_key("", &key_id);
    ProtoConfig::Ptr sc = test::control_config(Mode::TLS_CRYPT_V2, true);
    sc->control_key.set(BufferAllocated());
    sc->v2_server_key_ids = true;
    sc->v2_server_key_dir = keys.path().string();
    ControlPair pair(cc, sc);
    pair.client.key.queue_raw(HARD_RESET_CLIENT_V3);
    pair.client.key.flush();
    EXPECT_THROW(pair.server.receive(pair.client.cb.sent.at(0)), open_file_error);
    EXPECT_FALSE(pair.server.prot.tls_crypt_recv);
}

}  // namespace
}  // namespace corvane
