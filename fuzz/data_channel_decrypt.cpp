// Random received packets through the decrypt of every data-channel instance (CBC+HMAC with and without
// cipher and digest, AEAD, epoch keys), keyed with fixed keys. The first byte picks the instance, whether
// a data-packet header is passed, and whether the rest is first sealed and then altered at a chosen byte
// (so that packets also get past the authentication into the replay window and the key schedule).
// A packet is opened, refused with an error type and emptied, or refused with an exception of the
// standard family; it is never read or written out of bounds.
#include <cstdint>
#include <exception>
#include <vector>

#include "core/corvane/openssl/crypto/crypto_algs.hpp"
#include "core/corvane/openssl/crypto/openssl_crypto_api.hpp"
#include "core/corvane/openssl/crypto/openssl_random.hpp"
#include "core/corvane/protocol/crypto_dc_select.hpp"

using namespace corvane;
namespace CA = CryptoAlgs;

namespace {

struct Pair {
    CryptoDCInstance::Ptr sender, receiver;
};

BufferAllocated slot(unsigned char seed)
{
    BufferAllocated key(64, BufAllocFlags::ZERO_ON_FREE);
    for (unsigned i = 0; i < 64; ++i)
        key.push_back(static_cast<unsigned char>(i * 31 + seed));
    return key;
}

CryptoDCInstance::Ptr keyed(CryptoDCFactory& factory, CryptoDCChoice choice, bool client)
{
    const CryptoDCInstance::Ptr dc = factory.new_obj(choice)->new_obj(0);
    const unsigned char send = client ? 0 : 2, recv = client ? 2 : 0;
    if (dc->defined() & CryptoDCInstance::HAS_CIPHER)
        dc->init_cipher(slot(send), slot(recv));
    if (dc->defined() & CryptoDCInstance::HAS_HMAC)
        dc->init_hmac(slot(send + 1), slot(recv + 1));
    dc->init_pid("DATA", 0, SessionStats::Ptr(new SessionStats));
    return dc;
}

std::vector<Pair> make_pairs()
{
    CA::allow_default_dc_algs<OpenSSLCryptoAPI>(nullptr, false, true);
    CryptoDCSelect<OpenSSLCryptoAPI> factory(nullptr, Frame::Ptr(new Frame), SessionStats::Ptr(new SessionStats),
                                             StrongRandomAPI::Ptr(new OpenSSLRandom));
    const CryptoDCChoice choices[] = {
        {CA::AES_256_CBC, CA::SHA256, 1, false}, {CA::AES_128_CBC, CA::NONE, 1, false},
        {CA::NONE, CA::SHA1, 1, false},          {CA::NONE, CA::NONE, 1, false},
        {CA::AES_256_GCM, CA::NONE, 1, false},   {CA::CHACHA20_POLY1305, CA::NONE, 1, false},
        {CA::AES_128_GCM, CA::NONE, 2, true},    {CA::CHACHA20_POLY1305, CA::NONE, 2, true},
    };
    std::vector<Pair> pairs;
    for (const CryptoDCChoice& c : choices)
        pairs.push_back({keyed(factory, c, true), keyed(factory, c, false)});
    return pairs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const Frame::Ptr frame(new Frame);
    static std::vector<Pair> pairs = make_pairs();
    static const unsigned char header[4] = {0x48, 0x00, 0x00, 0x07};
    if (size < 2)
        return 0;
    Pair& pair = pairs[data[0] % pairs.size()];
    const unsigned char* op32 = (data[0] & 0x10) ? header : nullptr;
    const bool seal_first = (data[0] & 0x20) != 0;
    const std::size_t alter_at = data[1];
    data += 2;
    size -= 2;

    BufferAllocated buf;
    frame->context(Frame::READ_LINK_UDP).prepare_buffer(buf);
    if (size > buf.remaining())
        return 0;
    buf.write(data, size);
    try {
        if (seal_first) {
            pair.sender->encrypt(buf, op32 ? op32 : header);
            if (alter_at < buf.size() && (alter_at & 1))
                buf.data()[alter_at] ^= 0x01;
        }
        pair.receiver->decrypt(buf, 1700000000 + static_cast<std::time_t>(alter_at), op32);
    } catch (const std::exception&) {
    }
    return 0;
}
