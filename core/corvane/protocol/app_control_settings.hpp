#pragma once
// What the server announced for the application control channel (its "custom-control" option, pushed
// or sent in an INFO message): the encodings it accepts, its protocols and its largest message. The
// protocol configuration holds it; the client session reads it to send and receive application
// messages.

#include <cstdint>
#include <string>
#include <vector>

namespace corvane {

struct AppControlSettings {
    bool allow_base64 = false;  // encoding "6"
    bool allow_ascii = false;   // encoding "A": printable text
    bool allow_binary = false;  // encoding "B" (announced, not used by the client)
    std::vector<std::string> protocols;
    std::int32_t msg_size = 0;  // longest control message the server accepts

    // The "ACC" control messages that carry `message` of `protocol` to the server, in order (none for an
    // empty message); defined in app_control.cpp. Text that is valid UTF-8 without control characters
    // travels as text when the server allows it, anything else Base64-encoded; a long message is cut
    // into fragments so that each control message stays within msg_size. Throws std::invalid_argument
    // when the server did not announce the protocol, when no allowed encoding fits the message, or
    // when msg_size leaves no room for a fragment.
    std::vector<std::string> format_message(const std::string& protocol, const std::string& message) const;
};

}  // namespace corvane
