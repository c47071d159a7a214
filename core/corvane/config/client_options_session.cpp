// What each connection attempt gets from the client options, the installation of credentials, and the
// data-channel-offload compatibility check.

#include "core/corvane/config/client_options.hpp"

#include <vector>

namespace corvane {

// Hands each connection attempt its configuration, takes in credentials, and judges whether the
// settings suit data-channel offload. An attempt gets its own copy of the protocol configuration
// but shares the factories, credentials and push options held here. Credentials or a transport
// factory replaced later therefore reach only configurations made afterwards.
ClientProto::SessionConfig::Ptr ClientOptions::session_config(bool relay) const
{
    ClientProto::SessionConfig::Ptr cfg(new ClientProto::SessionConfig());
    // A relay request without a relay configuration falls back to the main one.
    const ProtoConfig& source = relay && cp_relay_ ? *cp_relay_ : *cp_main_;
    // The copy lets the send_credentials change below stay with this attempt.
    cfg->proto_context_config.reset(new ProtoConfig(source));
    cfg->proto_context_options = proto_context_options_;
    cfg->push_base = push_base_;
    cfg->transport_factory = transport_factory_;
    cfg->tun_factory = tun_factory_;
    cfg->cli_stats = cli_stats_;
    cfg->cli_events = cli_events_;
    cfg->creds = creds_;
    cfg->pushed_options_filter = pushed_options_filter_;
    cfg->tcp_queue_limit = tcp_queue_limit_;
    cfg->echo = config_.clientconf.echo;
    cfg->info = config_.clientconf.info;
    // A session token is sent in place of the password, so credentials must go out.
    if (creds_ && !creds_->session_token().empty())
        cfg->proto_context_config->send_credentials = true;
    return cfg;
}

// The constructor submits first and locks afterwards, so its own credentials get through. Empty
// proxy fields leave the stored proxy values as they are.
void ClientOptions::submit_creds(const ClientCreds::Ptr& creds)
{
    if (!creds)
        return;
    // The proxy's credentials are not the tunnel's: they reach the proxy options even when the tunnel's
    // credentials are locked.
    if (http_proxy_options_) {
        if (!creds->http_proxy_username().empty())
            http_proxy_options_->username = creds->http_proxy_username();
        if (!creds->http_proxy_password().empty())
            http_proxy_options_->password = creds->http_proxy_password();
    }
    if (creds_locked_)
        return;
    // Writes into the caller's object, and only when it has no username; a different non-empty
    // name is kept.
    if (creds->username().empty() && !userlocked_username_.empty())
        creds->set_username(userlocked_username_);
    creds_ = creds;
}

const OptionNameSet& ClientOptions::dco_incompatible_opts()
{
    static const OptionNameSet names = option_name_set({"http-proxy", "compress", "comp-lzo"});
    return names;
}

// Collects every reason instead of stopping at the first, so each offending option present is
// looked up and marked used even when offload is off.
std::pair<bool, std::string> ClientOptions::check_dco_compatibility(const ClientAPI::ConfigBase& config,
                                                                    OptionList& opt)
{
    std::vector<std::string> reasons;
    for (const std::string& name : dco_incompatible_opts())
        if (opt.exists(name))
            reasons.push_back("option " + name + " is not compatible with dco");
    if (config.enable_legacy_algorithms)
        reasons.emplace_back("legacy algorithms are not compatible with dco");
    if (config.enable_nonpreferred_dc_algorithms)
        reasons.emplace_back("non-preferred data channel algorithms are not compatible with dco");
    if (!config.proxy_host.empty())
        reasons.emplace_back("proxyHost config setting is not compatible with dco");

    std::string text;
    for (const std::string& r : reasons) {
        // The separator goes in only between reasons, so a single reason has no line feed and none
        // trails the last.
        if (!text.empty())
            text += '\n';
        text += r;
    }
    return {reasons.empty(), std::move(text)};
}

}  // namespace corvane
