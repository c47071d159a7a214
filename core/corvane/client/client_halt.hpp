#pragma once
// A HALT or RESTART message from the server, parsed: which of the two, whether the session token is to
// be kept ("[P]:" in front of a RESTART reason) and the reason. The message is split at its first comma
// only, so the reason may hold commas.

#include <string>
#include <string_view>

#include "core/corvane/foundation/exception.hpp"

namespace corvane {

class ClientHalt {
public:
    CRVN_SIMPLE_EXCEPTION(client_halt_error);  // "client_halt_error"

    // Longest reason kept, in characters; a longer one is cut and ends in "...".
    static constexpr std::size_t max_reason = 256;

    // The first comma-separated field of `msg` is exactly "HALT" or "RESTART".
    static bool match(std::string_view msg) noexcept;

    // Parses `msg`; with `printable`, the reason is made printable and cut to max_reason characters.
    // Throws client_halt_error unless match(msg).
    ClientHalt(std::string_view msg, bool printable);

    // "HALT" or "RESTART", " psid=" 0 or 1, " reason='<reason>'".
    std::string render() const;

    bool restart() const noexcept { return restart_; }
    bool psid() const noexcept { return psid_; }
    const std::string& reason() const noexcept { return reason_; }

private:
    bool restart_ = false;
    bool psid_ = false;
    std::string reason_;
};

}  // namespace corvane
