/*
 * Converts command-line words into a PeerOptions, and a PeerOptions into the PUSH_REPLY text that
 * announces it. parse_flags changes only the fields whose flags appear, so defaults or a caller's
 * earlier settings stand for the rest, and for a repeated flag with a value the last one wins.
 * Range and file checks sit in helpers that report through bad, whose exception text starts with
 * the flag. Fields are stored as the flags are read, so after a throw the earlier ones are already
 * set.
 */
#include "tests/peer/peer_options.hpp"

#include <charconv>
#include <fstream>
#include <stdexcept>

namespace corvane::peer {

std::string default_data_dir()
{
    return CRVN_PEER_DATA_DIR;
}

// The result goes into the client profile's remote line as well as the LISTENING line, so a
// changed spelling changes both.
const char* transport_name(Transport t) noexcept
{
    switch (t) {
    case Transport::UDP:
        return "udp";
    case Transport::TCP:
        return "tcp";
    }
    // Reached only by a value outside the enumerators; with no default case, a compiler can warn
    // when a new one is left out.
    return "?";
}

const char* protection_name(Protection p) noexcept
{
    switch (p) {
    case Protection::NONE:
        return "none";
    case Protection::TLS_AUTH:
        return "tls-auth";
    case Protection::TLS_CRYPT:
        return "tls-crypt";
    case Protection::TLS_CRYPT_V2:
        return "tls-crypt-v2";
    }
    return "?";
}

std::string PeerOptions::push_reply() const
{
    // Presence is tested, not content, so even an empty text replaces the built reply, and the
    // settings below then leave no trace in it.
    if (push)
        return *push;
    // Each option brings its own leading comma, so the optional ones can simply be appended:
    // peer_id 3 and tun_mtu 1400 make the reply end in ",cipher AES-256-GCM,peer-id 3,tun-mtu
    // 1400".
    std::string r = "PUSH_REPLY,route-gateway " + server_ip4 + ",topology subnet,ping " + std::to_string(ping_sec) +
                    ",ping-restart " + std::to_string(ping_restart_sec) + ",ifconfig " + client_ip4 + " " +
                    netmask4 + ",ifconfig-ipv6 " + client_ip6 + "/" + std::to_string(prefix6) + " " + server_ip6 +
                    ",cipher " + cipher;
    // 0 is a valid id, so only a negative value means none.
    if (peer_id >= 0)
        r += ",peer-id " + std::to_string(peer_id);
    // A server whose keys live short tells the client, which otherwise keeps its own interval and, with
    // it, a become-primary delay (60 s by default) longer than the server keeps an old key.
    if (reneg_sec > 0)
        r += ",reneg-sec " + std::to_string(reneg_sec);
    if (tun_mtu > 0)
        r += ",tun-mtu " + std::to_string(tun_mtu);
    // Each word carries a leading space, which also separates the first from the option name:
    // cc_exit and epoch give ",protocol-flags cc-exit aead-epoch". With no words the option is
    // left out.
    std::string flags;
    if (cc_exit)
        flags += " cc-exit";
    if (key_derivation == KeyDerivation::TLS_EKM)
        flags += " tls-ekm";
    if (dyn_tls_crypt)
        flags += " dyn-tls-crypt";
    if (epoch)
        flags += " aead-epoch";
    if (!flags.empty())
        r += ",protocol-flags" + flags;
    return r;
}

namespace {

[[noreturn]] void bad(const std::string& flag, const std::string& why)
{
    throw std::invalid_argument(flag + ": " + why);
}

// Accepts text only if the whole of it is a decimal number within min and max. "12x" fails because
// parsing stops before the x, empty text and overflow fail through ec, and a leading space or plus
// sign is refused too. Callers rely on the range when they cast the result to a narrower type.
long number(const std::string& flag, const std::string& text, long min, long max)
{
    long v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v < min || v > max)
        bad(flag, "expected a number from " + std::to_string(min) + " to " + std::to_string(max) + ", got '" +
                      text + "'");
    return v;
}

// A loss, duplication or reordering figure: one percentage for both directions, or "IN/OUT" (from
// the client / to the client).
void impairment(const std::string& flag, const std::string& text, unsigned int Impairment::*field, PeerOptions& o)
{
    // "5" has no slash and sets both directions to 5; "5/10" sets from_client to 5 and to_client
    // to 10. "5/" and "1/2/3" are refused by number, as the part after the first slash is no plain
    // number.
    const std::size_t slash = text.find('/');
    const std::string in = text.substr(0, slash);
    const std::string out = slash == std::string::npos ? in : text.substr(slash + 1);
    o.from_client.*field = static_cast<unsigned int>(number(flag, in, 0, 100));
    o.to_client.*field = static_cast<unsigned int>(number(flag, out, 0, 100));
}

// The user and password from the first line of the file `path` ("USER:PASS"): a password is never
// given on the command line, which every local user can read.
void read_user(const std::string& flag, const std::string& path, PeerOptions& o)
{
    constexpr std::size_t kLimit = 4096;
    std::ifstream in(path, std::ios::binary);
    // One byte more than the limit is requested, so a file of exactly 4096 bytes can be told from
    // a larger one. The limit covers the whole file, not just its first line.
    std::string line(kLimit + 1, '\0');
    if (in.is_open())
        in.read(line.data(), static_cast<std::streamsize>(line.size()));
    // A file shorter than the buffer sets eofbit and failbit, which is the normal case here, so
    // only badbit counts as a read error.
    if (!in.is_open() || in.bad())
        bad(flag, "cannot read " + path);
    line.resize(static_cast<std::size_t>(in.gcount()));
    if (line.size() > kLimit)
        bad(flag, path + " is larger than " + std::to_string(kLimit) + " bytes");
    line = line.substr(0, line.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    // The split is at the first colon, so a password may contain more: "user:a:b" gives the
    // password "a:b". An empty password is accepted, an empty user is not.
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0)
        bad(flag, "expected a line USER:PASS in " + path);
    o.auth_user = line.substr(0, colon);
    o.auth_password = line.substr(colon + 1);
}

}  // namespace

std::string flags_usage()
{
    // The text must end in a line break, since the program's usage appends its own flag directly
    // after it.
    return "--proto udp|tcp  --listen ADDR  --port N  --protection none|tls-auth|tls-crypt|tls-crypt-v2  --key-direction 0|1\n"
           "--resend-wrapped-key (tls-crypt-v2)  --cipher NAME  --key-derivation prf|tls-ekm  --epoch  --peer-id N\n"
           "--cc-exit  --dyn-tls-crypt  --auth-file FILE (a line USER:PASS)  --require-cert  --push TEXT  --reneg-sec N\n"
           "--auth-failed-reason TEXT (the text of its AUTH_FAILED)\n"
           "--echo reflect|icmp|tun  --tun-offload on|off  --tun-mtu N  --ping N  --ping-restart N\n"
           "--loss P[/P]  --reorder P[/P]  --dup P[/P]  --seed N  (percent per packet: from/to the client)\n";
}

void parse_flags(const std::vector<std::string>& args, PeerOptions& o)
{
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& flag = args[i];
        // Moves i onto the value, so the loop's own increment then passes over it. The next word
        // is taken whatever it looks like: "--listen --port" makes "--port" the address. flag
        // still refers to the original word, so errors name the right one.
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size())
                bad(flag, "missing value");
            return args[++i];
        };
        if (flag == "--proto") {
            const std::string& v = value();
            if (v == "udp")
                o.transport = Transport::UDP;
            else if (v == "tcp")
                o.transport = Transport::TCP;
            else
                bad(flag, "expected udp or tcp");
        } else if (flag == "--listen") {
            o.listen = value();
        } else if (flag == "--port") {
            o.port = static_cast<unsigned short>(number(flag, value(), 0, 65535));
        } else if (flag == "--protection") {
            const std::string& v = value();
            if (v == "none")
                o.protection = Protection::NONE;
            else if (v == "tls-auth")
                o.protection = Protection::TLS_AUTH;
            else if (v == "tls-crypt")
                o.protection = Protection::TLS_CRYPT;
            else if (v == "tls-crypt-v2")
                o.protection = Protection::TLS_CRYPT_V2;
            else
                bad(flag, "expected none, tls-auth, tls-crypt or tls-crypt-v2");
        } else if (flag == "--key-direction") {
            o.key_direction = static_cast<int>(number(flag, value(), 0, 1));
        } else if (flag == "--cipher") {
            o.cipher = value();
        } else if (flag == "--key-derivation") {
            const std::string& v = value();
            if (v == "prf")
                o.key_derivation = KeyDerivation::PRF;
            else if (v == "tls-ekm")
                o.key_derivation = KeyDerivation::TLS_EKM;
            else
                bad(flag, "expected prf or tls-ekm");
        } else if (flag == "--epoch") {
            o.epoch = true;
        } else if (flag == "--peer-id") {
            // The range starts at 0, so the "none announced" value -1 can't be given as a flag.
            o.peer_id = static_cast<int>(number(flag, value(), 0, 0xFFFFFE));
        } else if (flag == "--cc-exit") {
            o.cc_exit = true;
        } else if (flag == "--dyn-tls-crypt") {
            o.dyn_tls_crypt = true;
        } else if (flag == "--resend-wrapped-key") {
            // Sets bit 0 and keeps the other bits a caller may have put there.
            o.early_neg_flags |= 1;
        } else if (flag == "--auth-file") {
            read_user(flag, value(), o);
        } else if (flag == "--require-cert") {
            o.require_cert = true;
        } else if (flag == "--push") {
            o.push = value();
        } else if (flag == "--auth-failed-reason") {
            o.auth_failed_reason = value();
        } else if (flag == "--reneg-sec") {
            o.reneg_sec = static_cast<int>(number(flag, value(), 0, 7 * 24 * 3600));
        } else if (flag == "--ping") {
            o.ping_sec = static_cast<int>(number(flag, value(), 1, 3600));
        } else if (flag == "--ping-restart") {
            o.ping_restart_sec = static_cast<int>(number(flag, value(), 1, 3600));
        } else if (flag == "--loss") {
            impairment(flag, value(), &Impairment::loss, o);
        } else if (flag == "--reorder") {
            impairment(flag, value(), &Impairment::reorder, o);
        } else if (flag == "--dup") {
            impairment(flag, value(), &Impairment::duplicate, o);
        } else if (flag == "--seed") {
            o.seed = static_cast<std::uint32_t>(number(flag, value(), 0, 0xFFFFFFFFL));
        } else if (flag == "--tun-offload") {
            const std::string& v = value();
            if (v != "on" && v != "off")
                bad(flag, "expected on or off");
            // Only "on" and "off" get this far, so one comparison decides.
            o.tun_offload = v == "on";
        } else if (flag == "--tun-mtu") {
            // The default 0 is outside this range, so giving the flag means tun-mtu is announced
            // in a built reply.
            o.tun_mtu = static_cast<int>(number(flag, value(), 576, 9000));
        } else if (flag == "--echo") {
            const std::string& v = value();
            if (v == "reflect")
                o.echo = Echo::REFLECT;
            else if (v == "icmp")
                o.echo = Echo::ICMP;
            else if (v == "tun")
                o.echo = Echo::TUN;
            else
                bad(flag, "expected reflect, icmp or tun");
        } else {
            // Words without dashes end here too. The program removes its first --client-profile
            // and the value before calling, so a second one is refused as unknown.
            bad(flag, "unknown flag");
        }
    }
}

}  // namespace corvane::peer
