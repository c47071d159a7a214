#pragma once
// The per-key byte limit of ciphers with an 8-byte block: past a few tens of megabytes under one key
// such a cipher starts to leak through block collisions, so each direction counts its payload bytes
// and moves None -> Green (first byte) -> Red (limit reached). Each state is reported once per
// direction; the key context renegotiates on Red.
//
// The encrypt side's Red is held back until the decrypt side has seen traffic: a key that the peer has
// not used yet cannot be the one to replace. The first decrypted byte then reports the held-back Red.

#include <cstdint>

namespace corvane {

class KeyDataLimit {
public:
    enum Mode : int {
        Encrypt = 0,
        Decrypt = 1,
    };
    enum State : int {
        None = 0,
        Green = 1,
        Red = 2,
    };

    // `red_limit` bytes per direction; 0 means no Red.
    explicit KeyDataLimit(std::uint32_t red_limit) noexcept : components_{{red_limit, 0, None}, {red_limit, 0, None}} {}

    // Adds `n` payload bytes to the direction's count (wrapping at 32 bits) and answers the state to
    // report for it now, None when there is nothing to report.
    State add(Mode mode, std::uint32_t n) noexcept;

    State state(Mode mode) const noexcept { return static_cast<State>(components_[mode].state); }
    std::uint32_t count(Mode mode) const noexcept { return components_[mode].count; }
    std::uint32_t red_limit(Mode mode) const noexcept { return components_[mode].red_limit; }
    // Sets the direction's count as if that many bytes had passed, without a transition (for tests,
    // which cannot send tens of megabytes per key).
    void set_count(Mode mode, std::uint32_t count) noexcept { components_[mode].count = count; }

    static const char* mode_str(int mode) noexcept;
    static const char* state_str(int state) noexcept;

private:
    // Report bits of each direction and state.
    enum : std::uint32_t {
        ENCRYPT_GREEN = 1,
        ENCRYPT_RED = 2,
        DECRYPT_GREEN = 4,
        DECRYPT_RED = 8,
    };

    struct Component {
        std::uint32_t red_limit;
        std::uint32_t count;
        int state;
    };

    // The report for a transition of `mode` to `s`, None when there is none to give.
    State report(Mode mode, State s) noexcept;

    Component components_[2];
    std::uint32_t reported_ = 0;
};

}  // namespace corvane
