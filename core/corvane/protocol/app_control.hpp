#pragma once
// The application control channel's wire format: messages of the application's own protocols travel
// inside control-channel texts "ACC,<protocol>,<length>,<flags>,<fragment>". Sending cuts a message
// into such texts (AppControlSettings::format_message, declared with the settings); receiving collects
// the fragments of one message until the last (AppControlReassembly). The client session uses both on
// its event-loop thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "core/corvane/foundation/exception.hpp"
#include "core/corvane/protocol/app_control_settings.hpp"

namespace corvane {

// A received "ACC" message that cannot be taken: "parse_acc_message: <detail>".
CRVN_EXCEPTION(parse_acc_message);

// The largest reassembled message. Each fragment is bounded by the control channel, but a server could
// otherwise send fragments without end; this is the bound a server's whole configuration gets.
inline constexpr std::size_t app_control_message_limit = 786432;

// Collects the fragments of one message at a time. Idle (nothing stored) or collecting one protocol's
// message; a completed message is taken out with take_message, which returns it to idle.
class AppControlReassembly {
public:
    // Takes one "ACC," control message. True when it completed a message (then call take_message);
    // false when more fragments are to come. Throws parse_acc_message on a malformed message, a flag
    // it does not know, no or two encodings, a fragment of another protocol while one is unfinished or
    // a message beyond app_control_message_limit; a bad Base64 fragment throws the decoder's
    // base64_decode_error. After a throw the fragments collected so far stay; the session ends anyway.
    bool receive(std::string_view msg);

    // The completed message as (protocol, payload); releases the buffer.
    std::pair<std::string, std::string> take_message();

private:
    std::string buffer_;    // payload bytes collected so far
    std::string protocol_;  // protocol of the message being collected
    bool collecting_ = false;  // a fragment with "F" came and its message is not complete
};

}  // namespace corvane
