/*
 * Wraps a client key under a server key and formats the result as a PEM client key file. Data runs
 * one way: the file function parses the server key text, hands the key to the wrapping function,
 * and encodes the client key followed by what comes back. Inside the wrapping the order is fixed,
 * since the tag is computed over the plaintext first and then supplies the IV that encrypts it.
 * Bad sizes are refused with std::invalid_argument before any cryptography runs, and a failing
 * HMAC or cipher throws std::runtime_error.
 */
#include "tests/peer/tls_crypt_v2_wrap.hpp"

#include <stdexcept>
#include <vector>

#include "core/corvane/foundation/base64.hpp"
#include "core/corvane/openssl/crypto/crypto_algs.hpp"
#include "core/corvane/openssl/crypto/openssl_crypto_api.hpp"
#include "core/corvane/openssl/crypto/static_key.hpp"
#include "core/corvane/openssl/crypto/tls_crypt.hpp"

namespace corvane::peer {

namespace {

constexpr std::size_t SERVER_KEY_SIZE = 128;
constexpr std::size_t CLIENT_KEY_SIZE = 256;
constexpr std::size_t TAG_SIZE = 32;

}  // namespace

BufferAllocated wrap_v2_client_key(const ConstBuffer& server_key, const V2ClientKeyInput& in)
{
    if (server_key.size() != SERVER_KEY_SIZE)
        throw std::invalid_argument("tls-crypt-v2 wrap: the server key must be 128 bytes");
    if (in.client_key.size() != CLIENT_KEY_SIZE)
        throw std::invalid_argument("tls-crypt-v2 wrap: the client key must be 256 bytes");

    // What the cipher covers (client key and metadata), wiped when released.
    BufferAllocated plain(CLIENT_KEY_SIZE + in.metadata.size(), BufAllocFlags::ZERO_ON_FREE);
    plain.write(in.client_key.c_data(), in.client_key.size());
    plain.write(reinterpret_cast<const unsigned char*>(in.metadata.data()), in.metadata.size());

    // Four bytes of key id, if present, and two of length; both stay outside the encryption.
    const std::size_t trailer = in.key_id ? 6 : 2;
    const std::size_t length = TAG_SIZE + plain.size() + trailer;
    // Checks the true length, before length_delta is added, so a deliberately wrong length field
    // does not trip it.
    if (length > 0xffff)
        throw std::invalid_argument("tls-crypt-v2 wrap: metadata too long");

    // The tag covers length, key id, then the plaintext: laid out as a header in front of it.
    unsigned char head[6 + TAG_SIZE];
    std::size_t head_len = 0;
    // The delta changes only the number written, not the size of the output. A negative one wraps
    // around in size_t, but the low 16 bits taken below are still right: 290 with a delta of -1
    // gives 289, or 0x01 0x21.
    const std::size_t length_field = length + static_cast<std::size_t>(in.length_delta);
    head[head_len++] = static_cast<unsigned char>((length_field >> 8) & 0xff);
    head[head_len++] = static_cast<unsigned char>(length_field & 0xff);
    if (in.key_id)
        for (int shift = 24; shift >= 0; shift -= 8)
            head[head_len++] = static_cast<unsigned char>((*in.key_id >> shift) & 0xff);

    CryptoTLSCryptFactory<OpenSSLCryptoAPI> factory;
    TLSCryptInstance::Ptr wrap =
        factory.new_obj(nullptr, CryptoAlgs::lookup("SHA256"), CryptoAlgs::lookup("AES-256-CTR"))->new_obj_send();
    // The HMAC key comes first and the cipher key second, the reverse of their order in the server
    // key.
    wrap->init(nullptr, ConstBuffer(server_key.c_data() + 64, 64, true), ConstBuffer(server_key.c_data(), 64, true));
    // Puts the tag at head + head_len, right behind the header it covers, which is why `head` has
    // TAG_SIZE bytes to spare. It must come before encrypt, which reads its IV from there.
    if (!wrap->hmac_gen(head, head_len, plain.c_data(), plain.size()))
        throw std::runtime_error("tls-crypt-v2 wrap: HMAC failed");

    BufferAllocated out(length, 0);
    out.write(head + head_len, TAG_SIZE);
    // Writes the ciphertext straight into the memory behind the tag, so the buffer's own size
    // still says 32 afterwards.
    const std::size_t n = wrap->encrypt(head + head_len, out.data() + TAG_SIZE, plain.size(), plain.c_data(), plain.size());
    if (n != plain.size())
        throw std::runtime_error("tls-crypt-v2 wrap: encryption failed");
    // Takes the ciphertext into the buffer's size; without this the next write would land on top
    // of it.
    out.set_size(TAG_SIZE + n);
    // Skips the length at the front of the header. Without a key id head_len is 2 and nothing is
    // written.
    out.write(head + 2, head_len - 2);  // key id
    out.write(head, 2);                  // length
    return out;
}

std::string make_v2_client_key_file(const std::string& server_key_text, const V2ClientKeyInput& in)
{
    TLSCryptV2ServerKey server(SERVER_KEY_SIZE);
    server.parse(server_key_text);
    const BufferAllocated wrapped = wrap_v2_client_key(server.key(), in);

    // The body holds the client key in the clear, followed by its wrapped form.
    std::string body(reinterpret_cast<const char*>(in.client_key.c_data()), in.client_key.size());
    body.append(reinterpret_cast<const char*>(wrapped.c_data()), wrapped.size());
    const std::string b64 = Base64().encode(body);
    // Wipes the raw key bytes once they are encoded; the string's destructor would not.
    OPENSSL_cleanse(body.data(), body.size());

    std::string pem = std::string("-----BEGIN ") + TLSCryptV2ClientKey::PEM_NAME + "-----\n";
    // Breaks the text into lines of 64 characters; substr shortens the last one. A plain key gives
    // 256 + 290 = 546 bytes, 728 characters and so 12 lines.
    for (std::size_t i = 0; i < b64.size(); i += 64)
        pem += b64.substr(i, 64) + "\n";
    pem += std::string("-----END ") + TLSCryptV2ClientKey::PEM_NAME + "-----\n";
    return pem;
}

}  // namespace corvane::peer
