#pragma once
// A random source that hands out exactly the bytes a test scripted, in order, so that host prefixes and
// shuffles come out as the test expects. Running out of script is a test fault: it throws.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <stdexcept>
#include <string>

#include "core/corvane/openssl/crypto/random_api.hpp"

namespace corvane::test {

class ScriptedRandom : public RandomAPI {
public:
    using Ptr = RCPtr<ScriptedRandom>;

    void push_bytes(std::initializer_list<unsigned char> bytes) { script_.insert(script_.end(), bytes); }
    // One 32-bit draw, as a reader of four little-endian bytes will see it.
    void push_u32(std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            script_.push_back(static_cast<unsigned char>(v >> (8 * i)));
    }
    std::size_t remaining() const noexcept { return script_.size(); }

    std::string name() const override { return "ScriptedRandom"; }
    void rand_bytes(unsigned char* buf, std::size_t size) override
    {
        if (size > script_.size())
            throw std::logic_error("scripted random source ran out");
        for (std::size_t i = 0; i < size; ++i) {
            buf[i] = script_.front();
            script_.pop_front();
        }
    }
    bool rand_bytes_noexcept(unsigned char* buf, std::size_t size) override
    {
        if (size > script_.size())
            return false;
        rand_bytes(buf, size);
        return true;
    }

private:
    std::deque<unsigned char> script_;
};

}  // namespace corvane::test
