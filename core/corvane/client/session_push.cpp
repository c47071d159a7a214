// The server's pushed options: collecting PUSH_REPLY messages until the list is complete, applying the
// complete list (transport, engine, credentials, tun client) and announcing CONNECTED, and merging
// PUSH_UPDATE messages into a running session.

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "core/corvane/client/session.hpp"
#include "core/corvane/foundation/log.hpp"
#include "core/corvane/foundation/number_parse.hpp"
#include "core/corvane/foundation/string_util.hpp"
#include "core/corvane/openssl/crypto/crypto_algs.hpp"

namespace corvane::ClientProto {

namespace {

constexpr std::string_view push_reply_prefix = "PUSH_REPLY,";
constexpr std::string_view push_update_prefix = "PUSH_UPDATE,";

// The option text after the verb (the dispatcher has already matched the prefix).
std::string_view after(const std::string& msg, std::string_view prefix)
{
    return std::string_view(msg).substr(std::min(prefix.size(), msg.size()));
}

ProtoContextCompressionOptions::Mode policy_mode(const ProtoContextCompressionOptions::Ptr& policy) noexcept
{
    return policy ? policy->compression_mode : ProtoContextCompressionOptions::COMPRESS_NO;
}

}  // namespace

void Session::handle_push_reply(const std::string& msg)
{
    const std::string_view text = after(msg, push_reply_prefix);
    if (pushed_options_.complete()) {
        // A server may hand out a fresh session token this way; nothing else of it counts.
        OptionList refresh = OptionList::parse_pushed_text(text, nullptr);
        apply_auth_token(refresh);
        return;
    }
    try {
        pushed_options_.add(OptionList::parse_pushed_text(text, &push_limits_), push_filter_.get());
    } catch (const Option::RejectedException& e) {
        handle_halt_restart("RESTART,rejected pushed option: " + e.text());
    }
    if (!pushed_options_.complete()) {
        CRVN_LOG("Options continuation...");
        return;
    }
    CRVN_LOG("OPTIONS:\n" << render_options(pushed_options_));

    if (proto_config_->relay_mode) {
        tun_error(Error::RELAY_ERROR, "tunnel not permitted to relay server");
        return;
    }
    push_completed_once_ = true;

    pushed_options_.clear_updated_names();
    if (echo_enabled_)
        post_echo_events(pushed_options_);
    apply_auth_token(pushed_options_);
    transport_factory_->apply_pushed_options(pushed_options_);
    const ProtoContextCompressionOptions policy(policy_mode(compression_policy_));
    proto_config_->process_push(pushed_options_, policy);
    engine_.refresh_keepalive_deadlines();
    if (credentials_ && proto_config_->auth_nocache)
        credentials_->purge_user_pass();

    tun_client_ = tun_factory_->new_tun_client_obj(event_loop_, *this, transport_.get());
    tun_client_->tun_start(pushed_options_, *transport_, proto_config_->dc_settings);
    if (!connected_event_)
        throw tun_exception("not connected");

    proto_config_->tun_mtu = static_cast<std::uint32_t>(std::max<std::int32_t>(tun_client_->vpn_mtu(), 0));
    engine_.init_data_channel();
    tun_client_->set_mssfix(proto_config_->mss_clamp);
    // The data packet's header is four bytes with a peer id and one without; the transport aligns the
    // payload behind it.
    transport_->set_align_adjust(proto_config_->peer_id_set ? 0 : 1);

    process_inactive(pushed_options_);
    if (driver_)
        driver_->session_connected();
    schedule_info_hold_callback();
    post_event(connected_event_);
    connected_announced_ = true;
    post_supported_protocols();
    post_connect_warnings();
}

void Session::handle_push_update(const std::string& msg)
{
    if (!push_completed_once_) {
        // Taking it would complete the list without the reply: the push requests would stop and the
        // real PUSH_REPLY would only refresh the token, so the attempt would never connect.
        CRVN_LOG("PUSH_UPDATE before the pushed options are complete, ignoring");
        return;
    }
    // The first message of an update: what is in force now, for a tunnel that refuses the update.
    if (pushed_options_.complete())
        options_before_update_ = pushed_options_;
    pushed_options_.reset_completion();
    OptionList update = OptionList::parse_pushed_text(after(msg, push_update_prefix), &push_limits_);
    pushed_options_.add(update, push_filter_.get(), true);
    if (!pushed_options_.complete())
        return;
    CRVN_LOG("PUSH UPDATE:\n" << render_options(update));
    pushed_options_.clear_updated_names();
    std::optional<OptionListContinuation> before = std::exchange(options_before_update_, std::nullopt);
    if (!tun_client_ || !transport_ || tun_client_->apply_push_update(pushed_options_, *transport_))
        return;
    // Refused: the settings in force stay, and so do the options they came from. Kept merged, the
    // refused options would be handed to the tunnel with every later update, and refused again with it.
    if (before) {
        CRVN_LOG("PUSH UPDATE refused: the options in force before it stay");
        pushed_options_ = std::move(*before);
    }
}

std::string Session::render_options(const OptionList& options)
{
    std::string out;
    for (std::size_t i = 0; i < options.size(); ++i) {
        const Option& o = options[i];
        out += std::to_string(i);
        if (!o.empty() && o.ref(0) == "auth-token")
            out += " [auth-token] ...";
        else {
            out += ' ';
            out += o.render(Option::RENDER_BRACKET | Option::RENDER_PASS_FMT);
        }
        out += '\n';
    }
    return out;
}

void Session::process_inactive(OptionList& options)
{
    try {
        const Option* o = options.get_ptr("inactive");
        if (!o)
            return;
        const Time duration =
            Time::from_raw(parse_duration_value(o->get(1, 16), "inactive", 1, 0, false));
        std::uint32_t bytes = 0;
        if (o->size() > 2)
            bytes = parse_number_throw<std::uint32_t>(o->get(2, 16), "inactive bytes");
        start_inactivity_watch(duration, bytes);
    } catch (const std::exception& e) {
        CRVN_LOG("exception parsing inactive: " << e.what());
    }
}

void Session::post_connect_warnings()
{
    if (CryptoAlgs::block_size(proto_config_->dc_settings.cipher()) == 8)
        post_event(ClientEvent::Base::Ptr(new ClientEvent::Warn(
            "Proto: Using a 64-bit block cipher that is vulnerable to the SWEET32 attack. Please inform your admin "
            "to upgrade to a stronger algorithm. Support for 64-bit block cipher will be dropped in the future.")));

    const CompressContext::Type method = proto_config_->compression.method();
    // The stubs frame packets but never compress them, so no policy forbids them.
    if (method == CompressContext::NONE || method == CompressContext::COMP_STUBv2 ||
        method == CompressContext::COMP_STUB || method == CompressContext::LZO_STUB)
        return;
    const ProtoContextCompressionOptions::Mode mode = policy_mode(compression_policy_);
    if (mode == ProtoContextCompressionOptions::COMPRESS_NO)
        throw ErrorCode(Error::COMPRESS_ERROR, true,
                        "server pushed compression settings that are not allowed and will result in a non-working "
                        "connection. ");
    std::string text = mode == ProtoContextCompressionOptions::COMPRESS_ASYM
                           ? "Asymmetric compression enabled.  Server may send compressed data."
                           : "Compression enabled.";
    text += "  This may be a potential security issue.";
    post_event(ClientEvent::Base::Ptr(new ClientEvent::CompressionEnabled(std::move(text))));
}

void Session::post_supported_protocols()
{
    const std::vector<std::string>& protocols = proto_config_->app_control_config.protocols;
    if (protocols.empty())
        return;
    post_event(ClientEvent::Base::Ptr(
        new ClientEvent::AppCustomControlMessage("internal:supported_protocols", string::join(protocols, ":"))));
}

}  // namespace corvane::ClientProto
