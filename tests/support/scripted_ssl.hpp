#pragma once
// A TLS session whose answers the test writes: what it outputs as ciphertext, what its cleartext reads
// return, how much of each cleartext write it takes. It records what the protocol engine feeds it, so
// that the reliable layer and the key contexts can be tested without a handshake.

#include <deque>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "core/corvane/foundation/buffer.hpp"
#include "core/corvane/openssl/ssl/auth_cert.hpp"
#include "core/corvane/openssl/ssl/ssl_api.hpp"

namespace corvane::test {

class ScriptedSSL : public SSLAPI {
public:
    using Ptr = RCPtr<ScriptedSSL>;

    // One answer of read_cleartext: the bytes handed out (at most the reader's capacity; the rest
    // stays for the next read), or, when `result` is not 0, that result, or `error` thrown.
    struct Read {
        std::string bytes;
        long result = 0;
        std::exception_ptr error;
    };

    // Queues a TLS output buffer of these bytes with `headroom` free in front (as the TLS layer's
    // output buffers have).
    void queue_ciphertext(const std::string& bytes, std::size_t headroom = 128);

    void start_handshake() override;
    long write_cleartext(const unsigned char* data, std::size_t size) override;
    long read_cleartext(unsigned char* data, std::size_t capacity) override;
    bool read_cleartext_ready() const override { return !reads.empty(); }
    void write_ciphertext(const BufferPtr& buf) override;
    void write_ciphertext_unbuffered(const unsigned char* data, std::size_t size) override;
    bool read_ciphertext_ready() const override { return !ciphertext_out.empty(); }
    BufferPtr read_ciphertext() override;
    std::string ssl_handshake_details() const override { return handshake_details; }
    // Fills dest with bytes 0, 1, 2, ... (mod 256) when export_ok; answers export_ok.
    bool export_keying_material(const std::string& label, unsigned char* dest, std::size_t size) override;
    bool did_full_handshake() override { return full_handshake; }
    const RCPtr<AuthCert>& auth_cert() const override { return cert; }
    void mark_no_cache() override { no_cache = true; }

    // --- the script ---
    std::deque<BufferPtr> ciphertext_out;  // what read_ciphertext hands out, front first
    std::deque<long> write_results;        // answers of write_cleartext; empty: every write taken whole
    std::deque<Read> reads;                // answers of read_cleartext, front first
    std::function<void(ScriptedSSL&)> on_start_handshake;  // e.g. queue the first handshake record
    std::string handshake_details = "scripted TLS";
    bool full_handshake = true;
    bool export_ok = true;
    AuthCert::Ptr cert;

    // --- the record ---
    int handshake_starts = 0;
    std::vector<std::string> ciphertext_in;  // each buffer given to write_ciphertext(_unbuffered)
    std::string cleartext_in;                // every byte write_cleartext took
    std::vector<std::string> export_labels;
    bool no_cache = false;
};

}  // namespace corvane::test
