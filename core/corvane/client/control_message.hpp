#pragma once
// Which handler a text control message from the server goes to. The client session receives each
// complete control-channel message from its protocol engine, trims it, refuses one with unsafe
// characters, and hands the text to the handler that its first words name. The decision is a pure
// function of the message and of whether INFO messages are enabled, so the session only switches on it.

#include <string_view>

namespace corvane::ClientProto {

enum class ControlMessageKind {
    PushReply,    // "PUSH_REPLY,..."
    AuthFailed,   // "AUTH_FAILED..."
    HaltRestart,  // first comma-separated field "HALT" or "RESTART"
    Info,         // "INFO,..." (only with INFO enabled)
    InfoPre,      // "INFO_PRE,..." (only with INFO enabled)
    AuthPending,  // "AUTH_PENDING" or "AUTH_PENDING,..."
    Relay,        // exactly "RELAY"
    AppControl,   // "ACC,..."
    PushUpdate,   // "PUSH_UPDATE,..."
    Ignored,      // none of these: dropped without a log line
    Invalid,      // not UTF-8, or an ASCII control character (NUL included): dropped with a log line
};

struct ControlMessage {
    ControlMessageKind kind;
    std::string_view text;  // the message without its trailing NUL, CR and LF bytes
};

// What the session logs for a ControlMessageKind::Invalid message.
inline constexpr std::string_view invalid_control_message_log =
    "Control channel message with invalid characters received, ignoring message";

// The verb that begins `text` ("PUSH_REPLY", "AUTH_FAILED", "HALT", "RESTART", "INFO", "INFO_PRE",
// "AUTH_PENDING", "RELAY", "ACC", "PUSH_UPDATE"), whatever follows it; empty when it begins with none.
// For saying which message was refused (an Invalid one): the verb is the known text, never the message's.
std::string_view control_message_verb(std::string_view text) noexcept;

// Classifies one received message: every trailing NUL, LF and CR is cut off, then the rest is checked for
// well-formed UTF-8 without control characters, then tested against the verbs in a fixed order (exact,
// case-sensitive byte comparisons). The text views `raw`.
ControlMessage classify_control_message(std::string_view raw, bool info_enabled) noexcept;

}  // namespace corvane::ClientProto
