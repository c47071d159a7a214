// The application control channel's wire format from both sides. The first byte chooses the mode:
// - even: the rest is a series of received "ACC" texts (split at newlines) fed to one reassembly; each
//   either completes a message, asks for more, or throws one of the reassembly's exceptions;
// - odd: the next four bytes give a maximum message size, one byte the encodings, then a protocol
//   name and a message; the message is formatted and reassembled and must come back unchanged, or the
//   formatting refuses it with std::invalid_argument. Every formatted text keeps within the maximum.
#include "core/corvane/foundation/base64.hpp"
#include "core/corvane/protocol/app_control.hpp"
#include "fuzz/require.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

using fuzz::require;

using namespace corvane;

namespace {

void receive_texts(std::string_view input)
{
    AppControlReassembly reassembly;
    while (!input.empty()) {
        const std::size_t nl = input.find('\n');
        const std::string_view text = input.substr(0, nl);
        input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
        try {
            if (reassembly.receive(text)) {
                const auto message = reassembly.take_message();
                require(message.second.size() <= app_control_message_limit);
            }
        } catch (const parse_acc_message&) {
            reassembly = AppControlReassembly();
        } catch (const Base64::base64_decode_error&) {
            reassembly = AppControlReassembly();
        }
    }
}

void format_and_back(std::string_view input)
{
    if (input.size() < 6)
        return;
    const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(input[i])); };
    AppControlSettings s;
    // Small maxima are the interesting ones; the top bit of the first byte picks a huge one now and then.
    std::uint32_t size = (byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3));
    s.msg_size = static_cast<std::int32_t>(size & 0x80000000u ? size & 0x7fffffffu : size % 4096);
    const std::uint32_t encodings = byte(4);
    s.allow_ascii = (encodings & 1) != 0;
    s.allow_base64 = (encodings & 2) != 0;
    const bool announced = (encodings & 4) == 0;
    const std::size_t proto_len = byte(5) % 8;
    input.remove_prefix(6);
    const std::string protocol(input.substr(0, std::min(proto_len, input.size())));
    const std::string message(input.substr(protocol.size()));
    if (announced && protocol.find(',') == std::string::npos)
        s.protocols.push_back(protocol);

    std::vector<std::string> texts;
    try {
        texts = s.format_message(protocol, message);
    } catch (const std::invalid_argument&) {
        return;
    }
    require(message.empty() == texts.empty());
    AppControlReassembly reassembly;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        require(texts[i].size() <= static_cast<std::size_t>(s.msg_size));
        require(reassembly.receive(texts[i]) == (i + 1 == texts.size()));
    }
    if (!texts.empty()) {
        const auto back = reassembly.take_message();
        require(back.first == protocol && back.second == message);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    base64_init_static();
    if (size == 0)
        return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0)
        receive_texts(input);
    else
        format_and_back(input);
    return 0;
}
