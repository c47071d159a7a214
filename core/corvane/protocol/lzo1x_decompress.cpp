#include "core/corvane/protocol/lzo1x_decompress.hpp"

#include <cstring>

namespace corvane {

namespace {

// One decode over fixed input and output areas. Each read and write checks its room first and returns
// false (with the error in `result`) instead of touching memory outside the areas.
class Decoder {
public:
    Decoder(const unsigned char* in, std::size_t in_len, unsigned char* out, std::size_t out_cap) noexcept
        : in_(in), in_len_(in_len), out_(out), out_cap_(out_cap)
    {
    }

    int run() noexcept;
    std::size_t produced() const noexcept { return op_; }

private:
    // What a byte below 16 means when it is read as the next instruction.
    enum class After { INSTRUCTION, LITERAL_RUN, MATCH };

    bool byte(unsigned& b) noexcept
    {
        if (ip_ >= in_len_)
            return fail(LZO::INPUT_OVERRUN);
        b = in_[ip_++];
        return true;
    }
    // A length that continues in zero bytes (255 each) and a final non-zero byte, on top of `base`.
    bool extended(std::size_t base, std::size_t& len) noexcept
    {
        len = base;
        unsigned b = 0;
        for (;;) {
            if (!byte(b))
                return false;
            if (b != 0)
                break;
            len += 255;
        }
        len += b;
        return true;
    }
    bool le16(unsigned& v) noexcept
    {
        if (in_len_ - ip_ < 2)
            return fail(LZO::INPUT_OVERRUN);
        v = in_[ip_] | (static_cast<unsigned>(in_[ip_ + 1]) << 8);
        ip_ += 2;
        return true;
    }
    bool literals(std::size_t n) noexcept
    {
        if (in_len_ - ip_ < n)
            return fail(LZO::INPUT_OVERRUN);
        if (out_cap_ - op_ < n)
            return fail(LZO::OUTPUT_OVERRUN);
        std::memcpy(out_ + op_, in_ + ip_, n);
        ip_ += n;
        op_ += n;
        return true;
    }
    bool match(std::size_t distance, std::size_t len) noexcept
    {
        if (distance > op_)
            return fail(LZO::LOOKBEHIND_OVERRUN);
        if (out_cap_ - op_ < len)
            return fail(LZO::OUTPUT_OVERRUN);
        // Byte by byte: a source that overlaps the bytes being written repeats them, as the format means.
        const unsigned char* src = out_ + op_ - distance;
        unsigned char* dst = out_ + op_;
        for (std::size_t i = 0; i < len; ++i)
            dst[i] = src[i];
        op_ += len;
        return true;
    }
    bool fail(int code) noexcept
    {
        result_ = code;
        return false;
    }

    const unsigned char* in_;
    std::size_t in_len_;
    unsigned char* out_;
    std::size_t out_cap_;
    std::size_t ip_ = 0;
    std::size_t op_ = 0;
    int result_ = LZO::OK;
};

int Decoder::run() noexcept
{
    After after = After::INSTRUCTION;
    if (in_len_ > 0 && in_[0] > 17) {
        // The stream opens with a literal run of (byte - 17) bytes; below 4 they count as the trailing
        // literals of a match.
        const std::size_t n = in_[0] - 17u;
        ip_ = 1;
        if (!literals(n))
            return result_;
        after = n < 4 ? After::MATCH : After::LITERAL_RUN;
    }

    for (;;) {
        if (ip_ >= in_len_)
            return LZO::INPUT_ENDED;
        const unsigned t = in_[ip_++];

        if (t < 16 && after == After::INSTRUCTION) {
            std::size_t n = t;
            if (t == 0 && !extended(15, n))
                return result_;
            if (!literals(n + 3))
                return result_;
            after = After::LITERAL_RUN;
            continue;
        }

        std::size_t len = 0;
        std::size_t distance = 0;
        unsigned trailing = 0;
        unsigned b = 0;
        if (t >= 64) {
            if (!byte(b))
                return result_;
            len = (t >> 5) + 1;
            distance = 1 + ((t >> 2) & 7) + (static_cast<std::size_t>(b) << 3);
            trailing = t & 3;
        } else if (t >= 32) {
            len = t & 31;
            if (len == 0 && !extended(31, len))
                return result_;
            len += 2;
            if (!le16(b))
                return result_;
            distance = 1 + (b >> 2);
            trailing = b & 3;
        } else if (t >= 16) {
            len = t & 7;
            if (len == 0 && !extended(7, len))
                return result_;
            len += 2;
            if (!le16(b))
                return result_;
            distance = 16384 + (static_cast<std::size_t>(t & 8) << 11) + (b >> 2);
            if (distance == 16384) {
                if ((t & 7) != 1)
                    return LZO::INVALID_ENCODING;
                return ip_ == in_len_ ? LZO::OK : LZO::INPUT_NOT_CONSUMED;
            }
            trailing = b & 3;
        } else {
            // A short match: 3 bytes from far back right after a literal run, else 2 bytes from near.
            if (!byte(b))
                return result_;
            const bool after_run = after == After::LITERAL_RUN;
            len = after_run ? 3 : 2;
            distance = (after_run ? 2049 : 1) + (t >> 2) + (static_cast<std::size_t>(b) << 2);
            trailing = t & 3;
        }
        if (!match(distance, len))
            return result_;
        if (trailing != 0 && !literals(trailing))
            return result_;
        after = trailing != 0 ? After::MATCH : After::INSTRUCTION;
    }
}

}  // namespace

int lzo1x_decompress_safe(const unsigned char* in, std::size_t in_len, unsigned char* out, std::size_t& out_len) noexcept
{
    const std::size_t out_cap = out_len;
    out_len = 0;
    if (in_len > LZO::MAX_INPUT_SIZE)
        return LZO::INPUT_TOO_LONG;
    Decoder decoder(in, in_len, out, out_cap);
    const int result = decoder.run();
    out_len = decoder.produced();
    return result;
}

}  // namespace corvane
