#pragma once
// The library I/O method (BIO) that lets OpenSSL read and write a MemQStream: a TLS session reads the
// peer's ciphertext from one such BIO and writes its own into another, so the handshake and the records
// run through memory. The method is created once per process by the process initialisation; every BIO
// made from it owns a fresh MemQStream.

#include <openssl/bio.h>

#include "core/corvane/openssl/bio/memq_stream.hpp"

namespace corvane::bmq_stream {

// Control command: sets whether an empty queue reads as end of data (number 0) or as "try again".
constexpr int BIO_C_SET_EOF_ON_EMPTY = 130;

namespace bio_memq_internal {

// The method ("stream memory queue") and its type number; null and 0 until init_static has run.
extern BIO_METHOD* memq_method;
extern int memq_method_type;

// Creates a new method under a new type number. A previous method is freed once no BIO made from any
// queue method is alive any more (until then it is kept, so that live BIOs never point at freed
// memory). Throws OpenSSLException when the library refuses. Called under the process initialisation's
// lock.
void init_static();

// Number of queue BIOs alive in the process.
long live_bio_count() noexcept;

// The method's handlers. None throws: a failure is recorded in the thread's library error queue.
int memq_write(BIO* b, const char* in, int len);
int memq_read(BIO* b, char* out, int size);
int memq_puts(BIO* b, const char* str);
long memq_ctrl(BIO* b, int cmd, long num, void* ptr);
int memq_new(BIO* b);
int memq_free(BIO* b);

}  // namespace bio_memq_internal

// A new queue BIO; null when the method is not initialised or the library fails.
BIO* new_memq_bio() noexcept;

// The stream of a queue BIO; null for a BIO of another kind.
MemQStream* memq_from_bio(BIO* b) noexcept;

}  // namespace corvane::bmq_stream
