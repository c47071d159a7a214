/*
 * Derives a client's configuration from the server's own options, so that both ends agree on port,
 * transport, cipher and keys. client_profile_for assembles the text in memory with the fixture
 * keys and certificates inline, and write_client_profile opens its target only once that text is
 * complete. The port is a separate argument because options.port may be 0, with the real one known
 * only after the server starts.
 */
#include "tests/peer/client_profile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "core/corvane/foundation/file_read.hpp"
#include "tests/peer/tls_crypt_v2_wrap.hpp"

namespace corvane::peer {

std::string v2_client_key_file(const std::string& data_dir, const std::string& metadata)
{
    std::string key(256, '\0');
    // The key is the same on each run: byte 0 is 0xa5, byte 1 is 0xa5 ^ 13 = 0xa8, and the cast
    // keeps the low eight bits once i * 13 passes 255.
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<char>(0xa5 ^ (i * 13));
    return make_v2_client_key_file(
        read_text(data_dir + "/keys/v2-server.key"),
        {ConstBuffer(reinterpret_cast<const unsigned char*>(key.data()), key.size(), true), metadata, std::nullopt});
}

std::string client_profile_for(const PeerOptions& o, unsigned short port)
{
    const std::string dir = o.data_dir + "/";
    std::string p = "client\ndev tun\nremote " + o.listen + " " + std::to_string(port) + " " +
                    transport_name(o.transport) + "\nauth SHA256\ncipher " + o.cipher + "\n";
    // A line break is added only where the text lacks one, so the closing tag starts its own line.
    auto block = [&](const std::string& name, const std::string& text) {
        p += "<" + name + ">\n" + text + (text.ends_with("\n") ? "" : "\n") + "</" + name + ">\n";
    };
    block("ca", read_text(dir + "pki/ca.crt"));
    if (o.require_cert || !o.auth_user) {
        block("cert", read_text(dir + "pki/client.crt"));
        block("key", read_text(dir + "pki/client.key"));
    } else {
        p += "setenv CLIENT_CERT 0\n";  // without it a profile with no certificate asks for one from outside
    }
    if (o.auth_user)
        p += "auth-user-pass\n";
    switch (o.protection) {
    case Protection::NONE:
        break;
    case Protection::TLS_AUTH:
        block("tls-auth", read_text(dir + "keys/static.key"));
        // The two ends take opposite directions: a server at 1 gives the client 0.
        p += "key-direction " + std::to_string(1 - o.key_direction) + "\n";
        break;
    case Protection::TLS_CRYPT:
        block("tls-crypt", read_text(dir + "keys/static.key"));
        break;
    case Protection::TLS_CRYPT_V2:
        block("tls-crypt-v2", v2_client_key_file(o.data_dir));
        break;
    }
    return p;
}

void write_client_profile(const std::string& path, const PeerOptions& options, unsigned short port)
{
    const std::string text = client_profile_for(options, port);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    std::size_t done = 0;
    // write may take only part of the text, so each pass resumes at done.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // close may change errno, so the value is kept for the message.
            const int e = errno;
            ::close(fd);
            throw std::runtime_error("cannot write " + path + ": " + std::strerror(e));
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

}  // namespace corvane::peer
