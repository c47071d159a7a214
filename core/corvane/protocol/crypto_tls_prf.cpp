/*
 * Fills, sends, reads and wipes the two sides' key sources, and expands them into the data-channel
 * key block. Our own source goes through randomize and write, the peer's through read; only then
 * can expand_keys work, which puts the client side first and calls gen_exp. That runs the PRF
 * twice, first for the master secret and then for the key block. One flag per source records
 * whether it holds usable bytes, and erase clears it.
 */
#include "core/corvane/protocol/crypto_tls_prf.hpp"

#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "core/corvane/protocol/buffer_composed.hpp"
#include "core/corvane/protocol/proto_session_id.hpp"

namespace corvane {

void TLSPRF::randomize(RandomAPI& rng)
{
    if (!server_)
        rng.rand_bytes(pre_master_.data(), pre_master_.size());
    rng.rand_bytes(random1_.data(), random1_.size());
    rng.rand_bytes(random2_.data(), random2_.size());
    initialized_ = true;
}

// The field order is the wire format and must match read: a client's pre-master is at offset 0,
// random1 at 48 and random2 at 80, while a server's randoms are at 0 and 32.
void TLSPRF::write(Buffer& buf) const
{
    if (!initialized_)
        throw tlsprf_uninitialized();
    if (!server_)
        buf.write(pre_master_.data(), pre_master_.size());
    buf.write(random1_.data(), random1_.size());
    buf.write(random2_.data(), random2_.size());
}

void TLSPRF::read(Buffer& buf)
{
    if (!server_)
        buf.read(pre_master_.data(), pre_master_.size());
    buf.read(random1_.data(), random1_.size());
    buf.read(random2_.data(), random2_.size());
    // Set only after the last read has returned, so a short buffer that throws midway does not
    // mark a fresh source as usable.
    initialized_ = true;
}

// Afterwards write and gen_exp throw until the source is filled again by randomize or read. A
// repeated call does nothing, so an explicit erase followed by the destructor is fine.
void TLSPRF::erase() noexcept
{
    if (!initialized_)
        return;
    if (!server_)
        OPENSSL_cleanse(pre_master_.data(), pre_master_.size());
    OPENSSL_cleanse(random1_.data(), random1_.size());
    OPENSSL_cleanse(random2_.data(), random2_.size());
    initialized_ = false;
}

void TLSPRF::prf(const unsigned char* secret, std::size_t secret_len, std::string_view label,
                 const unsigned char* client_seed, const unsigned char* server_seed, const ProtoSessionID* client_id,
                 const ProtoSessionID* server_id, unsigned char* out, std::size_t out_len)
{
    // The 80 bytes cover two 32-byte randoms, 64 in all, and leave 16 for the two session ids.
    BufferAllocated seed(label.size() + 80, BufAllocFlags::ZERO_ON_FREE);
    seed.write(reinterpret_cast<const unsigned char*>(label.data()), label.size());
    seed.write(client_seed, RANDOM_SIZE);
    seed.write(server_seed, RANDOM_SIZE);
    if (client_id)
        seed.write(client_id->data(), ProtoSessionID::SIZE);
    if (server_id)
        seed.write(server_id->data(), ProtoSessionID::SIZE);

    const std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr),
                                                                 &EVP_KDF_free);
    if (!kdf)
        throw tlsprf_tlsprf_failed();
    const std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()),
                                                                         &EVP_KDF_CTX_free);
    if (!ctx)
        throw tlsprf_tlsprf_failed();
    // This digest name makes OpenSSL's TLS1-PRF use the split-secret MD5 and SHA1 form. The array
    // is not const because the parameter constructor takes a plain char pointer, and the length 0
    // there means "use strlen".
    char digest[] = "MD5-SHA1";
    // The parameters only point at digest, secret and seed, so all three must stay alive until the
    // derive call returns.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<unsigned char*>(secret), secret_len),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed.data(), seed.size()),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_KDF_derive(ctx.get(), out, out_len, params) <= 0)
        throw tlsprf_tlsprf_failed();
}

void TLSPRF::gen_exp(CorvaneStaticKey& key, const TLSPRF& client, const ProtoSessionID& client_id,
                     const TLSPRF& server, const ProtoSessionID& server_id)
{
    if (!client.initialized_ || !server.initialized_)
        throw tlsprf_uninitialized();
    if (client.server_ || !server.server_)
        throw tlsprf_client_server_mismatch();
    BufferAllocated master(MASTER_SIZE, BufAllocFlags::ZERO_ON_FREE | BufAllocFlags::START_FULL);
    // Random1 of each side goes into the master secret and random2 into the key block below; the
    // session ids enter only in that second step.
    prf(client.pre_master_.data(), PRE_MASTER_SIZE, "Corvane master secret", client.random1_.data(),
        server.random1_.data(), nullptr, nullptr, master.data(), MASTER_SIZE);
    BufferAllocated block(KEY_BLOCK_SIZE, BufAllocFlags::ZERO_ON_FREE | BufAllocFlags::START_FULL);
    prf(master.data(), MASTER_SIZE, "Corvane key expansion", client.random2_.data(), server.random2_.data(),
        &client_id, &server_id, block.data(), KEY_BLOCK_SIZE);
    key.set(std::move(block));
}

bool CryptoTLSPRFInstance::peer_complete(BufferComplete& reader)
{
    // The size depends on the peer's role: a client waits for a server's 64 bytes, a server for a
    // client's 112.
    return reader.advance(peer_.wire_size());
}

void CryptoTLSPRFInstance::expand_keys(CorvaneStaticKey& key, const ProtoSessionID& own_id,
                                       const ProtoSessionID& peer_id)
{
    if (own_.server() == peer_.server())
        throw TLSPRF::tlsprf_client_server_mismatch();
    // Both ends must feed the PRF in the same order to get the same block, so the client side
    // always goes first, and each id moves together with its side.
    if (own_.server())
        TLSPRF::gen_exp(key, peer_, peer_id, own_, own_id);
    else
        TLSPRF::gen_exp(key, own_, own_id, peer_, peer_id);
}

}  // namespace corvane
