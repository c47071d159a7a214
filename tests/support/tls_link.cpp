/*
 * Connects a socket to a loopback port and couples it to a TLS session that never touches the
 * socket itself. Each round of run offers pending cleartext to the session, sends the ciphertext
 * it has queued, feeds it what the socket delivers, and collects the decrypted bytes before asking
 * the caller whether it is finished.
 */
#include "tests/support/tls_link.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace corvane::test {

TlsLink::TlsLink(int port, SSLAPI::Ptr s) : ssl(std::move(s)), fd_(connect_loopback(port))
{
    fcntl(fd_, F_SETFL, O_NONBLOCK);
    ssl->start_handshake();
}

TlsLink::~TlsLink()
{
    close(fd_);
}

bool TlsLink::run(PeerProcess& peer, const std::function<bool()>& done)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        if (!pending.empty()) {
            // The session may take none or only part of the text, for instance before the
            // handshake is complete; what it did not take stays in pending for the next round.
            const long n =
                ssl->write_cleartext(reinterpret_cast<const unsigned char*>(pending.data()), pending.size());
            if (n > 0)
                pending.erase(0, static_cast<std::size_t>(n));
        }
        while (ssl->read_ciphertext_ready()) {
            BufferPtr b = ssl->read_ciphertext();
            std::size_t off = 0;
            while (off < b->size()) {
                const ssize_t n = send(fd_, b->c_data() + off, b->size() - off, MSG_NOSIGNAL);
                if (n > 0)
                    off += static_cast<std::size_t>(n);
                else if (n < 0 && errno != EAGAIN)
                    return false;
            }
        }
        pollfd p{fd_, POLLIN, 0};
        // Waiting at most 10 ms keeps an idle loop from spinning while done is still asked
        // regularly.
        if (poll(&p, 1, 10) > 0) {
            unsigned char buf[16384];
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0)
                return false;
            ssl->write_ciphertext_unbuffered(buf, static_cast<std::size_t>(n));
        }
        unsigned char clear[4096];
        long n;
        // One receive can carry several TLS records, so this reads until the session has no more.
        while ((n = ssl->read_cleartext(clear, sizeof clear)) > 0)
            received.append(reinterpret_cast<char*>(clear), static_cast<std::size_t>(n));
        peer.poll_output(0);
        if (done())
            return true;
    }
    return false;
}

}  // namespace corvane::test
