/*
 * Plugs a MemQStream into OpenSSL as a custom BIO, so that the library's reads and writes become
 * queue operations. init_static must run first to build the method; new_memq_bio then creates BIOs
 * from it, and memq_new gives each one its own stream, still without a frame. The caller therefore
 * fetches the stream with memq_from_bio and sets a frame before the first write, while reads need
 * none. A count of live BIOs, kept by memq_new and memq_free, tells init_static when replaced
 * methods can be freed.
 */
#include "core/corvane/openssl/bio/bio_memq_stream.hpp"

#include <openssl/bioerr.h>
#include <openssl/err.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <vector>

#include "core/corvane/openssl/util/openssl_exception.hpp"

namespace corvane::bmq_stream {

namespace bio_memq_internal {

BIO_METHOD* memq_method = nullptr;
int memq_method_type = 0;

namespace {

std::atomic<long> live_bios{0};
// Methods replaced while BIOs were alive; freed at the first rebuild that finds no live BIO.
std::vector<BIO_METHOD*> retired_methods;

MemQStream* stream_of(BIO* b) noexcept
{
    return static_cast<MemQStream*>(BIO_get_data(b));
}

}  // namespace

long live_bio_count() noexcept
{
    return live_bios.load(std::memory_order_relaxed);
}

void init_static()
{
    const int index = BIO_get_new_index();
    if (index == -1)
        throw OpenSSLException("bio_memq_stream: BIO_get_new_index failed");
    // The source/sink bit marks a BIO that ends a chain; an index of 130, for example, gives 130 |
    // 1024 = 1154.
    const int type = index | BIO_TYPE_SOURCE_SINK;
    BIO_METHOD* method = BIO_meth_new(type, "stream memory queue");
    if (!method)
        throw OpenSSLException("bio_memq_stream: BIO_meth_new failed");
    if (BIO_meth_set_write(method, memq_write) != 1 || BIO_meth_set_read(method, memq_read) != 1 ||
        BIO_meth_set_puts(method, memq_puts) != 1 || BIO_meth_set_create(method, memq_new) != 1 ||
        BIO_meth_set_destroy(method, memq_free) != 1 || BIO_meth_set_ctrl(method, memq_ctrl) != 1) {
        BIO_meth_free(method);
        throw OpenSSLException("bio_memq_stream: BIO_meth_set failed");
    }

    // The replaced method joins the retired list first, so with no live BIO it is freed at once
    // along with any older ones.
    if (memq_method)
        retired_methods.push_back(memq_method);
    if (live_bio_count() == 0) {
        for (BIO_METHOD* old : retired_methods)
            BIO_meth_free(old);
        retired_methods.clear();
    }
    // Published only after every handler is set, so a failure above leaves the previous method in
    // use.
    memq_method = method;
    memq_method_type = type;
}

int memq_write(BIO* b, const char* in, int len)
{
    if (!in) {
        ERR_raise(ERR_LIB_BIO, BIO_R_NULL_PARAMETER);
        return -1;
    }
    BIO_clear_retry_flags(b);
    if (len <= 0)
        return 0;
    try {
        stream_of(b)->write(reinterpret_cast<const unsigned char*>(in), static_cast<std::size_t>(len));
        return len;
    } catch (...) {
        // A stream without a frame ends up here too, since its write throws frame_uninitialized.
        ERR_raise(ERR_LIB_BIO, BIO_R_INVALID_ARGUMENT);
        return -1;
    }
}

int memq_read(BIO* b, char* out, int size)
{
    MemQStream* q = stream_of(b);
    BIO_clear_retry_flags(b);
    if (!q->empty()) {
        try {
            const std::size_t cap = size > 0 ? static_cast<std::size_t>(size) : 0;
            return static_cast<int>(q->read(reinterpret_cast<unsigned char*>(out), cap));
        } catch (...) {
            ERR_raise(ERR_LIB_BIO, BIO_R_INVALID_ARGUMENT);
            return -1;
        }
    }
    if (!q->return_eof_on_empty())
        BIO_set_retry_read(b);
    // Both empty cases return -1; the caller tells "try again" from the end of the data only by
    // the retry flag.
    return -1;
}

int memq_puts(BIO* b, const char* str)
{
    if (!str) {
        ERR_raise(ERR_LIB_BIO, BIO_R_NULL_PARAMETER);
        return -1;
    }
    const std::size_t len = std::strlen(str);
    if (len > static_cast<std::size_t>(INT_MAX))
        return -1;
    return memq_write(b, str, static_cast<int>(len));
}

long memq_ctrl(BIO* b, int cmd, long num, void* /*ptr*/)
{
    MemQStream* q = stream_of(b);
    switch (cmd) {
    case BIO_CTRL_RESET:
        q->clear();
        return 1;
    case BIO_CTRL_EOF:
        return q->empty() ? 1 : 0;
    case BIO_CTRL_GET_CLOSE:
        return BIO_get_shutdown(b);
    case BIO_CTRL_SET_CLOSE:
        BIO_set_shutdown(b, static_cast<int>(num));
        return 1;
    case BIO_CTRL_PENDING: {
        const std::uint64_t total = q->total_length();
        // Where long has 32 bits, 3000000000 queued bytes are reported as 2147483647 instead of
        // wrapping to a negative number.
        return total > static_cast<std::uint64_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(total);
    }
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
        return 1;
    case BIO_C_SET_EOF_ON_EMPTY:
        q->set_return_eof_on_empty(num == 0);
        return 1;
    default:
        return 0;
    }
}

int memq_new(BIO* b)
{
    // The queue's own members may allocate in their constructors: nothing may unwind into OpenSSL.
    MemQStream* q = nullptr;
    try {
        q = new MemQStream();
    } catch (...) {
        ERR_raise(ERR_LIB_BIO, ERR_R_MALLOC_FAILURE);
        return 0;
    }
    BIO_set_data(b, q);
    BIO_set_shutdown(b, 1);
    BIO_set_init(b, 1);
    live_bios.fetch_add(1, std::memory_order_relaxed);
    return 1;
}

int memq_free(BIO* b)
{
    if (!b)
        return 0;
    if (!BIO_get_shutdown(b) || !BIO_get_init(b) || !BIO_get_data(b))
        return 1;
    MemQStream* q = stream_of(b);
    q->release();
    delete q;
    // With data and init cleared, a second call stops at the guard above, so neither the delete
    // nor the decrement is repeated.
    BIO_set_data(b, nullptr);
    BIO_set_init(b, 0);
    live_bios.fetch_sub(1, std::memory_order_relaxed);
    return 1;
}

}  // namespace bio_memq_internal

BIO* new_memq_bio() noexcept
{
    if (!bio_memq_internal::memq_method)
        return nullptr;
    return BIO_new(bio_memq_internal::memq_method);
}

MemQStream* memq_from_bio(BIO* b) noexcept
{
    // Each init_static run takes a new type number, so a BIO made before the latest run no longer
    // matches and yields null as well.
    if (!b || !bio_memq_internal::memq_method_type || BIO_method_type(b) != bio_memq_internal::memq_method_type)
        return nullptr;
    return static_cast<MemQStream*>(BIO_get_data(b));
}

}  // namespace corvane::bmq_stream
