// Random core-event scripts through the provider's event relay, with clock steps between them, and the
// input as an OPTIONS text through the disconnect-script scanner. The relay runs on the main queue of
// the platform's sandbox, as the system interface hands it events; no application or agent is
// connected, so every request that needs the user is buffered. Whatever arrives, nothing may crash and
// the connection state stays one of the twelve the application knows; the scanner must agree with the
// same expression run by std::regex (on texts short enough for its recursion).
#include <chrono>
#include <cstdint>
#include <iterator>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

// libstdc++ 12's regex compiler trips gcc's false -Wmaybe-uninitialized inside its own headers.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#pragma GCC diagnostic pop

#include "core/corvane/foundation/base64.hpp"
#include "extension/ipc/xpc_service.hpp"
#include "extension/provider/disconnect_scripts.hpp"
#include "extension/provider/system_tunnel_provider.hpp"
#include "platform/dispatch/queue.hpp"
#include "platform/foundation/unicode.hpp"
#include "platform/ne/host.hpp"
#include "platform/testing/sandbox.hpp"
#include "tests/extension/p_relay/relay_access.hpp"

namespace {

using Access = ProviderTestAccess<RelayTag>;

// Longer texts go only through the scanner: libstdc++'s std::regex recurses once per character.
constexpr std::size_t kRegexLimit = 1024;

struct World {
    World()
    {
        platform::ne::startSystemExtensionMode<SystemTunnelProvider>();
        XPCService::Options options;
        options.requestCoreLogFlush = [] {};
        service = XPCService::create(options);
        SystemTunnelProvider::setXPCServiceForTesting(service);
        // Without a profile the start ends at once; the relay is what is fuzzed.
        provider = std::dynamic_pointer_cast<SystemTunnelProvider>(sandbox.host().start());
        sandbox.host().hostQueue()->sync([] {});
        sandbox.clock().settle();
    }
    platform::testing::Sandbox sandbox;
    std::shared_ptr<XPCService> service;
    std::shared_ptr<SystemTunnelProvider> provider;
};

World& world()
{
    static World* const instance = new World;  // kept for the run: the queues outlive the input
    return *instance;
}

constexpr const char* kNames[] = {
    "CONNECTING", "AUTH_PENDING", "GET_CONFIG", "ASSIGN_IP", "RESOLVE", "WAIT", "WAIT_PROXY", "CONNECTED",
    "RECONNECTING", "PAUSE", "RESUME", "DISCONNECTED", "INFO", "OPTIONS", "DYNAMIC_CHALLENGE", "AUTH_FAILED",
    "EPKI_ERROR", "EPKI_INVALID_ALIAS", "CONNECTION_TIMEOUT", "TRANSPORT_ERROR", "ECHO",
};

class Script {
public:
    explicit Script(std::string_view bytes) : rest_(bytes) {}
    bool done() const { return rest_.empty(); }
    std::uint8_t byte()
    {
        if (rest_.empty())
            return 0;
        const auto b = static_cast<std::uint8_t>(rest_.front());
        rest_.remove_prefix(1);
        return b;
    }
    std::string text()
    {
        // The length byte is taken first: the arguments of a call are evaluated in no fixed order.
        const std::size_t wanted = byte() % 48;
        const std::size_t n = std::min<std::size_t>(wanted, rest_.size());
        std::string out(rest_.substr(0, n));
        rest_.remove_prefix(n);
        return out;
    }

private:
    std::string_view rest_;
};

bool namesScript(const std::string& payload)
{
    static const corvane::Base64 codec;
    const std::string encoded = payload.substr(0, payload.find('.'));
    if (encoded.empty())
        return true;
    std::string name;
    try {
        name = codec.decode(encoded);
    } catch (const corvane::Base64::base64_decode_error&) {
        return true;
    }
    return !platform::foundation::isValidUTF8(name) || name.starts_with("script.mac.") || name.starts_with("script.all.");
}

bool regexAnswer(std::string_view text)
{
    static const std::regex echo(R"(\[echo\]\s\[\d+:(\d+):([^\]]+)\])");
    const std::cregex_iterator end;
    for (std::cregex_iterator it(text.data(), text.data() + text.size(), echo); it != end; ++it)
        if ((*it)[1].str() == "0" && namesScript((*it)[2].str()))
            return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    World& w = world();
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const bool scripts = hasDisconnectScripts(input);
    if (size <= kRegexLimit && scripts != regexAnswer(input))
        std::abort();

    SystemTunnelProvider& provider = *w.provider;
    platform::dispatch::mainQueue()->sync([&] { Access::reset(provider); });
    Script script(input);
    for (int steps = 0; !script.done() && steps < 32; ++steps) {
        const std::uint8_t op = script.byte();
        if (op % 5 == 4) {
            // A clock step: the statistics timer and any deferred work run.
            w.sandbox.clock().advance(std::chrono::milliseconds(250) * (script.byte() % 16));
            continue;
        }
        const char* name = kNames[script.byte() % std::size(kNames)];
        const std::string info = script.text();
        platform::dispatch::mainQueue()->sync(
            [&] { provider.handleVpnEventWithName(name, info, (op & 0x20) != 0, (op & 0x40) != 0); });
        const std::int64_t state = Access::state(provider);
        if (state < CRVNConnectionStateConnecting || state > CRVNConnectionStateFailed)
            std::abort();
    }
    platform::dispatch::mainQueue()->sync([&] { provider.stopStatsTimer(); });
    w.sandbox.log().clear();
    return 0;
}
