// Random bytes through the readers of a key context. The first input byte picks the reader:
//   bit 0 clear  the peer's key-method-2 message: a client key context waiting for the server's (bit 1
//                clear) or a server key context waiting for the client's (bit 1 set) takes the rest as
//                received cleartext, cut into pieces: each piece is a length byte and up to that many
//                bytes, so that the completeness check sees every kind of split;
//   bit 0 set    the early-negotiation fields: the rest is the payload of the server's reset, read by a
//                client key context waiting for it.
// The readers may refuse what they get with an exception of the standard family; nothing may crash,
// leak or read past a buffer.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "core/corvane/client/my_session_stats.hpp"
#include "core/corvane/openssl/crypto/openssl_random.hpp"
#include "core/corvane/protocol/crypto_tls_prf.hpp"
#include "core/corvane/protocol/proto_context.hpp"
#include "tests/support/recording_callback.hpp"

using namespace corvane;

namespace {

// A TLS session that never produces anything: the readers under test run before and beside TLS.
class NullSSL : public SSLAPI {
public:
    void start_handshake() override {}
    long write_cleartext(const unsigned char*, std::size_t size) override { return static_cast<long>(size); }
    long read_cleartext(unsigned char*, std::size_t) override { return SHOULD_RETRY; }
    bool read_cleartext_ready() const override { return false; }
    void write_ciphertext(const BufferPtr&) override {}
    void write_ciphertext_unbuffered(const unsigned char*, std::size_t) override {}
    bool read_ciphertext_ready() const override { return false; }
    BufferPtr read_ciphertext() override { return {}; }
    std::string ssl_handshake_details() const override { return {}; }
    bool export_keying_material(const std::string&, unsigned char*, std::size_t) override { return false; }
    bool did_full_handshake() override { return false; }
    const RCPtr<AuthCert>& auth_cert() const override { return cert_; }
    void mark_no_cache() override {}

private:
    RCPtr<AuthCert> cert_;
};

class NullSSLFactory : public SSLFactoryAPI {
public:
    explicit NullSSLFactory(std::uint32_t mode) : mode_(mode) {}
    SSLAPI::Ptr ssl() override { return SSLAPI::Ptr(new NullSSL()); }
    OSSL_LIB_CTX* lib_ctx() override { return nullptr; }
    SSLAPI::Ptr ssl(const std::string*, const std::string*) override { return ssl(); }
    const std::uint32_t& mode() const override { return mode_; }

private:
    std::uint32_t mode_;
};

Time now = Time::seconds(1000);

ProtoConfig::Ptr make_config(bool server)
{
    ProtoConfig::Ptr c(new ProtoConfig());
    c->tls_factory.reset(new NullSSLFactory(server ? 1 : 0));
    c->tls_prf_factory.reset(new CryptoTLSPRFFactory());
    c->frame.reset(new Frame());
    c->strong_rng.reset(new OpenSSLRandom());
    c->now = &now;
    c->options_string_cache = "V4,dev-type tun";  // keeps the data-channel factory out of the way
    return c;
}

void read_auth(bool server, const std::uint8_t* data, std::size_t size)
{
    test::RecordingCallback cb;
    ProtoContext proto(&cb, make_config(server), SessionStats::Ptr(new ClientAPI::MySessionStats()));
    proto.reset();
    ProtoContext::KeyContext& key = *proto.primary();
    key.set_state(server ? ProtoContext::KeyContext::S_WAIT_AUTH : ProtoContext::KeyContext::C_WAIT_AUTH);
    while (size > 0) {
        const std::size_t n = data[0] < size - 1 ? data[0] : size - 1;
        key.app_recv(BufferPtr(new BufferAllocatedRc(data + 1, n)));
        data += 1 + n;
        size -= 1 + n;
    }
}

void read_early_negotiation(const std::uint8_t* data, std::size_t size)
{
    test::RecordingCallback cb;
    ProtoContext proto(&cb, make_config(false), SessionStats::Ptr(new ClientAPI::MySessionStats()));
    proto.reset();
    proto.start();
    BufferPtr payload(new BufferAllocatedRc(data, size));
    proto.primary()->process_reset(ProtoPacket(HARD_RESET_SERVER_V2, payload));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::uint8_t pick = data[0];
    try {
        if (pick & 1)
            read_early_negotiation(data + 1, size - 1);
        else
            read_auth((pick & 2) != 0, data + 1, size - 1);
    } catch (const std::exception&) {
    }
    return 0;
}
