// The client session's application control channel: "ACC," messages from the server are reassembled and
// handed to the application (or to the certificate check), and the application's messages are cut into
// "ACC," control messages for the server. The certificate check runs a TLS handshake whose records
// travel as messages of the protocol "cck1".

#include <algorithm>
#include <exception>
#include <optional>

#include "core/corvane/client/session.hpp"
#include "core/corvane/foundation/log.hpp"

namespace corvane::ClientProto {

void Session::handle_app_control(const std::string& msg)
{
    // A malformed message throws out of here; the receive path ends the session with it.
    if (!acc_reassembly_.receive(msg))
        return;
    auto [protocol, payload] = acc_reassembly_.take_message();
    if (protocol == certcheckProto) {
        // The check's records are never the application's, announced or not.
        run_cert_check(payload);
        return;
    }
    const std::vector<std::string>& supported = proto_config_->app_control_config.protocols;
    if (std::find(supported.begin(), supported.end(), protocol) != supported.end())
        post_event(ClientEvent::Base::Ptr(new ClientEvent::AppCustomControlMessage(protocol, std::move(payload))));
    else
        CRVN_LOG("App custom control message with unsupported protocol [" << protocol << "] received");
}

void Session::send_app_control(const std::string& protocol, const std::string& message)
{
    const AppControlSettings& settings = proto_config_->app_control_config;
    if (std::find(settings.protocols.begin(), settings.protocols.end(), protocol) == settings.protocols.end()) {
        post_event(ClientEvent::Base::Ptr(
            new ClientEvent::UnsupportedFeature("missing acc protocol support",
                                                "server has not announced support of this custom app control protocol",
                                                false)));
        return;
    }
    for (const std::string& text : settings.format_message(protocol, message))
        send_control_text(text);
}

void Session::install_cert_check(SSLConfigAPI::Ptr config)
{
    try {
        acc_handshaker_.reset(std::move(config));
    } catch (const std::exception& e) {
        CRVN_LOG("App custom control cert check exception: " << e.what());
        return;
    }
    run_cert_check(std::string());
}

void Session::run_cert_check(const std::string& text)
{
    try {
        std::optional<std::string> input;
        if (!text.empty())
            input = text;
        while (const std::optional<std::string> records = acc_handshaker_.process_msg(input)) {
            input.reset();
            send_app_control(certcheckProto, *records);
        }
    } catch (const std::exception& e) {
        CRVN_LOG("App custom control cert check exception: " << e.what());
    }
}

}  // namespace corvane::ClientProto
