/*
 * Builds client and server TLS configurations from the PKI fixtures and runs two sessions against
 * each other in memory, without sockets or threads. tls_handshake drives the rest: it pumps until
 * both sides are quiet, then sends a short text each way, with every send attempt followed by
 * another pump. Exceptions while reading or writing cleartext are kept in the side's error field,
 * which stops further reads on that side.
 */
#include "tests/support/tls_test_util.hpp"

#include <exception>

#include "tests/support/data_files.hpp"

namespace corvane::test {

OpenSSLContext::Config::Ptr tls_client_config(std::uint32_t flags, bool with_cert)
{
    OpenSSLContext::Config::Ptr c(new OpenSSLContext::Config());
    c->set_mode(SSLConfigAPI::CLIENT);
    c->set_flags(flags);
    c->set_frame(Frame::Ptr(new Frame()));
    c->load_ca(read_data("pki/ca.crt"), true);
    if (with_cert) {
        c->load_cert(read_data("pki/client.crt"));
        c->load_private_key(read_data("pki/client.key"));
    } else {
        c->set_local_cert_enabled(false);
    }
    return c;
}

OpenSSLContext::Config::Ptr tls_server_config(const std::string& cert, std::uint32_t flags)
{
    OpenSSLContext::Config::Ptr c(new OpenSSLContext::Config());
    c->set_mode(SSLConfigAPI::SERVER);
    c->set_flags(flags);
    c->set_frame(Frame::Ptr(new Frame()));
    c->load_ca(read_data("pki/ca.crt"), true);
    // The stem selects both files: "server" loads pki/server.crt and pki/server.key.
    c->load_cert(read_data("pki/" + cert + ".crt"));
    c->load_private_key(read_data("pki/" + cert + ".key"));
    return c;
}

OpenSSLContext::Config::Ptr cert_check_config(bool with_cert)
{
    OpenSSLContext::Config::Ptr c(new OpenSSLContext::Config());
    c->set_mode(SSLConfigAPI::CLIENT);
    c->set_frame(Frame::Ptr(new Frame()));
    if (with_cert) {
        c->load_cert(read_data("pki/client.crt"));
        c->load_private_key(read_data("pki/client.key"));
    } else {
        c->set_local_cert_enabled(false);
    }
    c->set_flags(SSLConst::LOG_VERIFY_STATUS | SSLConst::NO_VERIFY_PEER);
    return c;
}

OpenSSLContext::Ptr tls_context(const OpenSSLContext::Config::Ptr& config)
{
    SSLFactoryAPI::Ptr f = config->new_factory();
    // The cast is unchecked and needs a factory that really is an OpenSSLContext. The new pointer
    // takes its own reference before f drops the first one.
    return OpenSSLContext::Ptr(static_cast<OpenSSLContext*>(f.get()));
}

namespace {

bool transfer(TlsSide& from, TlsSide& to)
{
    bool moved = false;
    while (from.ssl->read_ciphertext_ready()) {
        to.ssl->write_ciphertext(from.ssl->read_ciphertext());
        moved = true;
    }
    return moved;
}

void read_all(TlsSide& side)
{
    // A failed side is not read again, so its first error is the one kept.
    if (!side.error.empty())
        return;
    try {
        unsigned char buf[2048];
        for (;;) {
            const long n = side.ssl->read_cleartext(buf, sizeof buf);
            if (n <= 0)
                return;
            side.received.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
        }
    } catch (const std::exception& e) {
        side.error = e.what();
    }
}

}  // namespace

void tls_pump(TlsSide& a, TlsSide& b)
{
    // tls_send pumps after every attempt, so these calls are repeated on sessions whose handshake
    // has already started.
    a.ssl->start_handshake();
    b.ssl->start_handshake();
    for (int round = 0; round < 100; ++round) {
        const bool ab = transfer(a, b);
        const bool ba = transfer(b, a);
        read_all(a);
        read_all(b);
        // Reading can make a session queue new ciphertext, such as a handshake reply, so both
        // queues are checked again after the reads. The round limit ends an exchange that never
        // settles.
        if (!ab && !ba && !a.ssl->read_ciphertext_ready() && !b.ssl->read_ciphertext_ready())
            return;
    }
}

void tls_send(TlsSide& from, TlsSide& to, const std::string& text)
{
    std::size_t done = 0;
    // An attempt that writes nothing leaves done unchanged, and the pump below moves the handshake
    // on before the next try. Empty text returns without pumping.
    for (int round = 0; round < 100 && done < text.size() && from.error.empty(); ++round) {
        try {
            const long n = from.ssl->write_cleartext(reinterpret_cast<const unsigned char*>(text.data()) + done,
                                                     text.size() - done);
            if (n > 0)
                done += static_cast<std::size_t>(n);
        } catch (const std::exception& e) {
            from.error = e.what();
        }
        tls_pump(from, to);
    }
}

std::string tls_handshake(TlsSide& client, TlsSide& server)
{
    tls_pump(client, server);
    tls_send(client, server, "ping");
    tls_send(server, client, "pong");
    if (!client.error.empty())
        return "client: " + client.error;
    if (!server.error.empty())
        return "server: " + server.error;
    // The comparison is exact, so both sides must start with nothing received.
    if (server.received != "ping" || client.received != "pong")
        return "cleartext did not arrive";
    return {};
}

}  // namespace corvane::test
