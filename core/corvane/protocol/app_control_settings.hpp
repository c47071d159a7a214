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
};

}  // namespace corvane
