/*
 * Sorts control messages by their leading text, without copying or keeping anything.
 * Classification trims, validates and then compares, and the first match wins. The separate verb
 * lookup names a message even when validation refused it, and returns text from its own table.
 */
#include "core/corvane/client/control_message.hpp"

#include "core/corvane/foundation/unicode.hpp"

namespace corvane::ClientProto {

ControlMessage classify_control_message(std::string_view raw, bool info_enabled) noexcept
{
    std::string_view text = raw;
    // "RELAY" followed by CR, LF and NUL becomes plain "RELAY". Without the trim, the control
    // character check would refuse it.
    while (!text.empty() && (text.back() == '\0' || text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);

    if (!Unicode::is_valid_utf8(text, Unicode::UTF8_NO_CTRL))
        return {ControlMessageKind::Invalid, text};

    const auto kind = [&]() {
        if (text.starts_with("PUSH_REPLY,"))
            return ControlMessageKind::PushReply;
        if (text.starts_with("AUTH_FAILED"))
            return ControlMessageKind::AuthFailed;
        const std::string_view first_field = text.substr(0, text.find(','));
        if (first_field == "HALT" || first_field == "RESTART")
            return ControlMessageKind::HaltRestart;
        // With INFO disabled, such a message matches nothing further down and ends as Ignored.
        if (info_enabled && text.starts_with("INFO,"))
            return ControlMessageKind::Info;
        if (info_enabled && text.starts_with("INFO_PRE,"))
            return ControlMessageKind::InfoPre;
        if (text == "AUTH_PENDING" || text.starts_with("AUTH_PENDING,"))
            return ControlMessageKind::AuthPending;
        if (text == "RELAY")
            return ControlMessageKind::Relay;
        if (text.starts_with("ACC,"))
            return ControlMessageKind::AppControl;
        if (text.starts_with("PUSH_UPDATE,"))
            return ControlMessageKind::PushUpdate;
        return ControlMessageKind::Ignored;
    }();
    return {kind, text};
}

std::string_view control_message_verb(std::string_view text) noexcept
{
    // Longer verbs before their prefixes ("INFO_PRE" before "INFO").
    static constexpr std::string_view verbs[] = {"PUSH_REPLY,", "PUSH_UPDATE,", "AUTH_FAILED", "AUTH_PENDING", "INFO_PRE,",
                                                 "INFO,",       "ACC,",         "RELAY",       "HALT",         "RESTART"};
    for (std::string_view verb : verbs) {
        if (!text.starts_with(verb))
            continue;
        // The comma in the table entry has already proved that the field ends there. This lookup
        // is looser than the classification: "RELAY,x" gives "RELAY" here but is classified as
        // Ignored.
        if (verb.back() == ',')
            verb.remove_suffix(1);
        // A verb that is a whole field: "HALT" or "HALT,...", never "HALTING".
        else if (text.size() > verb.size() && text[verb.size()] != ',' && verb != "AUTH_FAILED")
            continue;
        return verb;
    }
    return {};
}

}  // namespace corvane::ClientProto
