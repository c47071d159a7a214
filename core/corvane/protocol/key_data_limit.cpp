/*
 * Counts payload bytes per direction and turns state changes into reports: add() moves a direction
 * at most one step per call, and report() filters the step through reported_, whose bits both
 * directions share.
 */
#include "core/corvane/protocol/key_data_limit.hpp"

namespace corvane {

KeyDataLimit::State KeyDataLimit::add(Mode mode, std::uint32_t n) noexcept
{
    Component& c = components_[mode];
    c.count += n;
    switch (c.state) {
    case None:
        return c.count != 0 ? report(mode, Green) : None;
    case Green:
        // With a limit of 100, a first add of 150 still answers Green; the next add finds the
        // count past the limit and answers Red.
        return c.red_limit != 0 && c.count >= c.red_limit ? report(mode, Red) : None;
    case Red:
        return None;
    default:
        c.state = None;
        return None;
    }
}

KeyDataLimit::State KeyDataLimit::report(Mode mode, State s) noexcept
{
    components_[mode].state = s;
    const std::uint32_t bit = mode == Encrypt ? (s == Green ? ENCRYPT_GREEN : ENCRYPT_RED)
                                              : (s == Green ? DECRYPT_GREEN : DECRYPT_RED);
    if (reported_ & bit)
        return None;
    reported_ |= bit;
    if (mode == Encrypt)
        return s == Red && !(reported_ & DECRYPT_GREEN) ? None : s;
    // The encrypt Red set its bit while being held back, so it is answered here in place of the
    // decrypt Green.
    if (s == Green && (reported_ & ENCRYPT_RED))
        return Red;
    return s;
}

const char* KeyDataLimit::mode_str(int mode) noexcept
{
    switch (mode) {
    case Encrypt:
        return "Encrypt";
    case Decrypt:
        return "Decrypt";
    default:
        return "Mode_???";
    }
}

const char* KeyDataLimit::state_str(int state) noexcept
{
    switch (state) {
    case None:
        return "None";
    case Green:
        return "Green";
    case Red:
        return "Red";
    default:
        return "State_???";
    }
}

}  // namespace corvane
