// Random control texts into a started client session whose transport and tun client are stand-ins
// (tests/support/session_harness.hpp): the first input byte picks the data-channel header, whether the
// session has a driver (stops) or throws, and whether a pull filter and credentials are installed; the
// rest is cut at line feeds into messages, each handed to the session as its protocol engine would. A
// message beginning with a byte below 0x0b gets a verb put in front of it (PUSH_REPLY, PUSH_UPDATE,
// AUTH_FAILED, ...), so the fuzzer reaches every handler and long PUSH_REPLY/PUSH_UPDATE sequences.
// The handlers may end the session or refuse a message only with their own exceptions; anything else,
// a crash, a leak or undefined behaviour is a finding.

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "core/corvane/client/session.hpp"
#include "core/corvane/config/pushed_options_filter.hpp"
#include "core/corvane/foundation/base64.hpp"
#include "core/corvane/init_process.hpp"
#include "core/corvane/protocol/app_control.hpp"
#include "tests/support/session_harness.hpp"

using namespace corvane;
using ClientProto::Session;

namespace {

constexpr std::string_view verbs[] = {"PUSH_REPLY,", "PUSH_UPDATE,", "AUTH_FAILED,", "INFO,",   "INFO_PRE,", "AUTH_PENDING,",
                                      "HALT,",       "RESTART,",     "RELAY",        "ACC,",    "AUTH_FAILED,TEMP"};

// Hands one message to the session; the exceptions a bad message is answered with are expected, any
// other one aborts.
void deliver(Session& session, const std::string& text)
{
    BufferPtr buf(new BufferAllocatedRc(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                        BufAllocFlags::NO_FLAGS));
    try {
        session.control_recv(std::move(buf));
    } catch (const option_error&) {
    } catch (const Option::RejectedException&) {
    } catch (const OptionListContinuation::push_update_unsupported_option&) {
    } catch (const ExceptionCode&) {
    } catch (const Base64::base64_decode_error&) {
    } catch (const Session::authentication_failed&) {
    } catch (const Session::client_halt_restart&) {
    } catch (const Session::relay_event&) {
    } catch (const Session::tun_exception&) {
    } catch (const parse_acc_message&) {
    } catch (const std::exception& e) {
        std::fprintf(stderr, "unexpected exception: %s\n", e.what());
        __builtin_trap();
    }
}

void run(const std::uint8_t* data, std::size_t size)
{
    const std::uint8_t flags = data[0];
    test::SessionHarness h("AES-256-GCM", flags & 1, flags & 2);
    if (flags & 4) {
        OptionList profile = OptionList::parse_pushed_text("pull-filter ignore route,pull-filter reject \"dhcp-option DNS 6\"", nullptr);
        h.config->pushed_options_filter.reset(new PushedOptionsFilter(profile));
    }
    if (flags & 8) {
        ClientCreds::Ptr creds(new ClientCreds);
        creds->set_username("user");
        creds->set_password(SecretString("password"));
        if (flags & 16)
            creds->set_session_token(SecretString("token"), "");
        h.config->creds = creds;
    }
    // The configuration is read when the session is made.
    h.session.reset(new Session(h.io, *h.config, (flags & 2) ? &h.driver : nullptr));
    h.session->set_gateway_lookup([](const IP::Addr&) { return MacGatewayInfo(RouteAnswer{}); });
    h.transport().keep_control = false;
    h.session->start();

    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::size_t from = 0;
    while (from <= rest.size() && !h.session->is_halted()) {
        std::size_t to = rest.find('\n', from);
        if (to == std::string_view::npos)
            to = rest.size();
        std::string msg(rest.substr(from, to - from));
        if (!msg.empty() && static_cast<unsigned char>(msg[0]) < std::size(verbs))
            msg = std::string(verbs[static_cast<unsigned char>(msg[0])]) + msg.substr(1);
        deliver(*h.session, msg);
        h.io.poll();
        h.io.restart();
        from = to + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static InitProcess::Init init;
    if (size == 0)
        return 0;
    run(data, size);
    return 0;
}
