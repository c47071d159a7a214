/*
 * Plays back the queues a test fills and records what the caller passes in. Reads and outgoing
 * ciphertext come from the front of their queues, while incoming ciphertext is kept as one record
 * per call and accepted cleartext is joined into one string.
 */
#include "tests/support/scripted_ssl.hpp"

#include <algorithm>
#include <cstring>

namespace corvane::test {

void ScriptedSSL::queue_ciphertext(const std::string& bytes, std::size_t headroom)
{
    // Ten bytes with a headroom of 128 get a buffer of 202, which leaves 64 spare behind the data.
    BufferPtr buf(new BufferAllocatedRc(headroom + bytes.size() + 64));
    buf->init_headroom(headroom);
    buf->write(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    ciphertext_out.push_back(std::move(buf));
}

void ScriptedSSL::start_handshake()
{
    ++handshake_starts;
    if (on_start_handshake)
        on_start_handshake(*this);
}

long ScriptedSSL::write_cleartext(const unsigned char* data, std::size_t size)
{
    long taken = static_cast<long>(size);
    if (!write_results.empty()) {
        taken = write_results.front();
        write_results.pop_front();
    }
    // A scripted 3 for a 10-byte write records three bytes; zero or a negative result records
    // none. A result above size is returned unchanged, but the copy is capped at size.
    if (taken > 0)
        cleartext_in.append(reinterpret_cast<const char*>(data), std::min(size, static_cast<std::size_t>(taken)));
    return taken;
}

long ScriptedSSL::read_cleartext(unsigned char* data, std::size_t capacity)
{
    if (reads.empty())
        return SHOULD_RETRY;
    Read& r = reads.front();
    if (r.error) {
        // Copied out first, since r refers into the queue and dies with pop_front().
        const std::exception_ptr e = r.error;
        reads.pop_front();
        std::rethrow_exception(e);
    }
    if (r.result != 0) {
        const long result = r.result;
        reads.pop_front();
        return result;
    }
    // "abcdef" read with capacity 4 gives "abcd", then "ef". An entry with no bytes gives one read
    // of 0.
    const std::size_t n = std::min(capacity, r.bytes.size());
    if (n)
        std::memcpy(data, r.bytes.data(), n);
    r.bytes.erase(0, n);
    if (r.bytes.empty())
        reads.pop_front();
    return static_cast<long>(n);
}

void ScriptedSSL::write_ciphertext(const BufferPtr& buf)
{
    ciphertext_in.emplace_back(reinterpret_cast<const char*>(buf->c_data()), buf->size());
}

void ScriptedSSL::write_ciphertext_unbuffered(const unsigned char* data, std::size_t size)
{
    ciphertext_in.emplace_back(reinterpret_cast<const char*>(data), size);
}

BufferPtr ScriptedSSL::read_ciphertext()
{
    if (ciphertext_out.empty())
        return {};
    BufferPtr buf = std::move(ciphertext_out.front());
    ciphertext_out.pop_front();
    return buf;
}

bool ScriptedSSL::export_keying_material(const std::string& label, unsigned char* dest, std::size_t size)
{
    // The label is recorded even when the export is set to fail, in which case dest stays
    // untouched.
    export_labels.push_back(label);
    if (export_ok)
        for (std::size_t i = 0; i < size; ++i)
            dest[i] = static_cast<unsigned char>(i);
    return export_ok;
}

}  // namespace corvane::test
