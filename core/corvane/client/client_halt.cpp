/*
 * Splits a server message at its first comma into verb and reason, refusing any verb that match
 * does not accept, and renders the result as one line of text.
 */
#include "core/corvane/client/client_halt.hpp"

#include "core/corvane/foundation/unicode.hpp"

namespace corvane {

namespace {

std::string_view first_field(std::string_view msg) noexcept
{
    return msg.substr(0, msg.find(','));
}

}  // namespace

bool ClientHalt::match(std::string_view msg) noexcept
{
    const std::string_view verb = first_field(msg);
    return verb == "HALT" || verb == "RESTART";
}

ClientHalt::ClientHalt(std::string_view msg, bool printable)
{
    if (!match(msg))
        throw client_halt_error();
    const std::string_view verb = first_field(msg);
    restart_ = verb == "RESTART";
    // "RESTART,[P]:busy" starts with the reason "[P]:busy" and ends with "busy" and psid_ set. A
    // bare "HALT" has no comma to skip, so its reason is empty.
    std::string_view reason = verb.size() < msg.size() ? msg.substr(verb.size() + 1) : std::string_view();
    constexpr std::string_view preserve = "[P]:";
    if (restart_ && reason.substr(0, preserve.size()) == preserve) {
        psid_ = true;
        reason.remove_prefix(preserve.size());
    }
    reason_ = printable ? Unicode::utf8_printable(reason, max_reason) : std::string(reason);
}

std::string ClientHalt::render() const
{
    std::string out = restart_ ? "RESTART" : "HALT";
    out += psid_ ? " psid=1" : " psid=0";
    out += " reason='";
    out += reason_;
    out += '\'';
    return out;
}

}  // namespace corvane
