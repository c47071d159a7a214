// The first packets of a tls-crypt-v2 session, both ways: the client's hard reset as a server protocol
// context sees it (the stateless check, then the unwrap of the wrapped client key and its metadata, then
// the reset itself), and the server's hard reset, with its early-negotiation entries, as the client sees
// it; then the handshake runs on as far as it gets. The input writes what the checks would otherwise
// refuse at once: the client key, the metadata behind it, the key id and length of the wrapped key, the
// reset's ACK part and payload, the server's early-negotiation flags or its whole reset payload. The
// wrapped key is made with the server key, so that the fuzzer gets past the tag to what lies behind.
//
// Input: byte 0: bit 0 TCP; bit 1 the server looks its key up by the key id the wrapped key carries (7
// has a key file, other ids none); bit 2 the client's reset is built
// here from the input (else the client sends its own); bit 3 a byte of the reset is damaged on the way;
// bit 4 the server's reset is built here from the input (else the server sends its own); bit 5 the
// metadata checker refuses type 0. Then: the client-key byte, the metadata (length byte, bytes: type
// first), the length adjustment (signed byte), the key id (byte), the server's early-negotiation flags (2 bytes), the
// damage (position byte, xor byte), the client's reset body (length byte, bytes: ACK part, message id,
// payload), the server's reset payload (length byte, bytes). Nothing may crash, leak, or read past a
// buffer; a refusal is an exception of the standard family or a dropped packet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "core/corvane/foundation/base64.hpp"
#include "core/corvane/init_process.hpp"
#include "core/corvane/openssl/crypto/tls_crypt.hpp"
#include "core/corvane/protocol/tls_crypt_metadata.hpp"
#include "tests/peer/tls_crypt_v2_wrap.hpp"
#include "tests/support/loopback_session.hpp"

using namespace corvane;

namespace {

// Reads the metadata as a server that restricts its clients would: the whole of it, byte by byte.
class ReadingMetadata : public TLSCryptMetadata {
public:
    explicit ReadingMetadata(const bool& refuse_type_0) : refuse_type_0_(refuse_type_0) {}
    bool verify(int type, Buffer& metadata) const override
    {
        while (!metadata.empty())
            metadata.pop_front();
        return !(refuse_type_0_ && type == 0);
    }

private:
    const bool& refuse_type_0_;
};

class ReadingMetadataFactory : public TLSCryptMetadataFactory {
public:
    explicit ReadingMetadataFactory(const bool& refuse_type_0) : refuse_type_0_(refuse_type_0) {}
    TLSCryptMetadata::Ptr new_obj() override { return TLSCryptMetadata::Ptr(new ReadingMetadata(refuse_type_0_)); }

private:
    const bool& refuse_type_0_;
};

BufferAllocated pattern(std::size_t size, unsigned char mul, unsigned char add)
{
    BufferAllocated key(size, BufAllocFlags::START_FULL);
    for (std::size_t i = 0; i < size; ++i)
        key.data()[i] = static_cast<unsigned char>(i * mul + add);
    return key;
}

// The input's bytes in order; past the end every read is 0 and every run empty.
class Script {
public:
    Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t byte() noexcept
    {
        if (size_ == 0)
            return 0;
        --size_;
        return *data_++;
    }
    std::string run()
    {
        const std::size_t wanted = byte();
        const std::size_t n = wanted < size_ ? wanted : size_;
        std::string out(reinterpret_cast<const char*>(data_), n);
        data_ += n;
        size_ -= n;
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

// The server's key: bytes 0-127 key the wrapping (the rest of the 256 is never used).
const BufferAllocated& server_key()
{
    static const BufferAllocated key = pattern(256, 11, 3);
    return key;
}

// A server-key directory holding the key of id 7, as a server that looks its keys up by id has one; made
// once per process under a fresh name, removed at exit.
struct ServerKeyDir {
    ServerKeyDir()
    {
        path = (std::filesystem::temp_directory_path() / "fuzz-v2-keys-XXXXXX").string();
        if (::mkdtemp(path.data()) == nullptr)
            std::abort();
        std::filesystem::create_directory(path + "/00");
        const std::string body =
            base64->encode(std::string_view(reinterpret_cast<const char*>(server_key().c_data()), 128));
        std::ofstream(path + "/00/00000007.key") << "-----BEGIN Corvane tls-crypt-v2 server key-----\n"
                                                 << body << "\n-----END Corvane tls-crypt-v2 server key-----\n";
    }
    ~ServerKeyDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

const std::string& server_key_dir()
{
    static const ServerKeyDir dir;
    return dir.path;
}

struct Ends {
    explicit Ends(bool tcp)
        : client(false, client_stats, configure(false, tcp, client_stats)),
          server(true, server_stats, configure(true, tcp, server_stats))
    {
    }

    ProtoConfig::Ptr configure(bool is_server, bool tcp, const SessionStats::Ptr& stats)
    {
        ProtoConfig::Ptr c = test::LoopbackEnd::make_config(is_server, false, stats, &now);
        c->protocol = Protocol(tcp ? Protocol::TCPv4 : Protocol::UDPv4);
        c->crypt_factory.reset(new CryptoTLSCryptFactory<OpenSSLCryptoAPI>());
        c->tls_crypt_mode = ProtoConfig::TLS_CRYPT_V2;
        c->set_tls_crypt_algs();
        c->metadata_factory.reset(new ReadingMetadataFactory(refuse_type_0));
        if (is_server)
            c->v2_server_key_dir = server_key_dir();
        return c;
    }

    Time now = Time::seconds(1000);
    bool refuse_type_0 = false;
    SessionStats::Ptr client_stats{new ClientAPI::MySessionStats()};
    SessionStats::Ptr server_stats{new ClientAPI::MySessionStats()};
    test::LoopbackEnd client;
    test::LoopbackEnd server;
};

Ends& ends_for(bool tcp)
{
    static InitProcess::Init init;
    static Ends* const both[2] = {new Ends(false), new Ends(true)};  // kept for the run
    return *both[tcp ? 1 : 0];
}

BufferAllocated packet_buffer(const ProtoConfig& config, const std::string& bytes)
{
    BufferAllocated buf;
    config.frame->context(Frame::WRITE_SSL_CIPHERTEXT).prepare_buffer(buf);
    buf.write(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return buf;
}

void deliver(test::LoopbackEnd& to, const std::string& packet)
{
    to.receive(reinterpret_cast<const unsigned char*>(packet.data()), packet.size());
}

void run(Ends& e, std::uint8_t flags, Script& in)
{
    const unsigned char key_byte = in.byte();
    peer::V2ClientKeyInput key;
    const BufferAllocated client_key = pattern(256, key_byte | 1, key_byte);
    key.client_key = ConstBuffer(client_key.c_data(), client_key.size(), true);
    key.metadata = in.run();
    key.length_delta = static_cast<std::int8_t>(in.byte());
    const std::uint8_t key_id = in.byte();
    if (flags & 2)
        key.key_id = key_id % 2 ? 7 : key_id;
    const std::uint8_t early_neg_high = in.byte();
    const std::uint16_t early_neg = static_cast<std::uint16_t>((early_neg_high << 8) | in.byte());
    const std::uint8_t damage_at = in.byte();
    const std::uint8_t damage = in.byte();
    const std::string client_body = in.run();
    const std::string server_payload = in.run();

    e.refuse_type_0 = flags & 32;
    e.client.config->control_key.set(BufferAllocated(client_key));
    e.client.config->wrapped_client_key =
        peer::wrap_v2_client_key(ConstBuffer(server_key().c_data(), 128, true), key);
    e.server.config->server_early_neg_flags = early_neg;
    e.server.config->v2_server_key_ids = flags & 2;
    // A key loaded by id replaces the configured one; every input starts from the same.
    e.server.config->control_key.set(BufferAllocated(server_key()));
    for (test::LoopbackEnd* end : {&e.client, &e.server}) {
        end->cb.sent.clear();
        end->cb.received.clear();
        end->cb.server_auths.clear();
        end->cb.activations.clear();
        end->proto.reset();
    }

    // The client's reset: its own, or one wrapped here around the input's body.
    e.client.proto.start();
    e.client.proto.flush(true);
    std::string reset = e.client.cb.sent.empty() ? std::string() : e.client.cb.sent.front();
    e.client.cb.sent.clear();
    if (flags & 4) {
        BufferAllocated body = packet_buffer(*e.client.config, client_body);
        e.client.proto.prot.wrap(HARD_RESET_CLIENT_V3, 0, body, e.client.proto.primary()->work_buffer());
        reset.assign(reinterpret_cast<const char*>(body.c_data()), body.size());
    }
    if ((flags & 8) && !reset.empty())
        reset[damage_at % reset.size()] = static_cast<char>(reset[damage_at % reset.size()] ^ (damage | 1));

    // The server, as it takes a client's first packet.
    e.server.proto.start();
    e.server.proto.prot.validate_hard_reset_v3(ConstBuffer(reinterpret_cast<const unsigned char*>(reset.data()),
                                                           reset.size(), true));
    deliver(e.server, reset);

    // The server's reset to the client: its own, or one wrapped here around the input's payload (it
    // acknowledges the client's reset, so that the client takes it).
    if ((flags & 16) && e.server.proto.prot.tls_crypt_send) {
        std::string body;
        body.push_back(1);
        body.append(4, '\0');
        const ProtoSessionID& client_id = e.server.proto.prot.peer_session_id;
        body.append(reinterpret_cast<const char*>(client_id.data()), ProtoSessionID::SIZE);
        body.append(4, '\0');
        body += server_payload;
        BufferAllocated buf = packet_buffer(*e.server.config, body);
        e.server.proto.prot.wrap(HARD_RESET_SERVER_V2, 0, buf, e.server.proto.primary()->work_buffer());
        e.server.cb.sent.clear();
        e.server.cb.sent.emplace_back(reinterpret_cast<const char*>(buf.c_data()), buf.size());
    }
    test::exchange(e.client, e.server);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    Script in(data + 1, size - 1);
    try {
        run(ends_for(data[0] & 1), data[0], in);
    } catch (const std::exception&) {
    }
    return 0;
}
