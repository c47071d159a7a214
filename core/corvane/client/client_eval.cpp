// Profile evaluation, merging and credential submission of the client API: the operations that need no
// network. None of them throws to the caller; every failure becomes the record's error flag and a
// printable message of at most 256 characters.

#include <algorithm>
#include <exception>

#include "core/corvane/client/client_state.hpp"
#include "core/corvane/client/corvane_client.hpp"
#include "core/corvane/config/challenge_response.hpp"
#include "core/corvane/config/profile_merge.hpp"
#include "core/corvane/config/profile_summary.hpp"
#include "core/corvane/foundation/exception.hpp"
#include "core/corvane/foundation/host_port.hpp"
#include "core/corvane/foundation/profile_parser.hpp"
#include "core/corvane/foundation/unicode.hpp"
#include "core/corvane/protocol/protocol.hpp"

namespace corvane::ClientAPI {

namespace {

// The profile budget: the total, what each directive and argument costs on top of its text, the longest
// line and the longest directive name.
constexpr std::uint64_t PROFILE_MAX_BYTES = 262144;
// At 64 bytes a directive, the total of 262144 admits no more than 4096 directives, however short
// their text is.
constexpr std::uint64_t PROFILE_BYTES_PER_OPT = 64;
constexpr std::uint64_t PROFILE_BYTES_PER_TERM = 16;
constexpr std::uint64_t PROFILE_MAX_LINE = 512;
constexpr std::uint64_t PROFILE_MAX_DIRECTIVE = 64;

// Evaluation and credential messages.
constexpr std::size_t MESSAGE_LIMIT = 256;

const char* const META_PREFIX = "CRVN_PORTWAY";
const char* const GENERIC_PREFIX = "ERR_PROFILE_GENERIC: ";

// Messages can quote text from the profile or an exception, so they pass through here before they
// reach a result record. The limit applies to the finished text, so a prefix such as
// GENERIC_PREFIX uses up part of the 256 characters.
std::string printable(std::string_view text)
{
    return Unicode::utf8_printable(text, MESSAGE_LIMIT);
}

// The transport override; "adaptive" (any case) and the empty text are none.
Protocol parse_proto_override(const std::string& text)
{
    // parse_config calls this only as a check and drops the result. process_config parses the same
    // text again to store the value.
    return Protocol::parse_with_title(text, Protocol::CLIENT_SUFFIX);
}

// The comparison is exact and case-sensitive, so "Yes" throws. The empty text would throw too,
// which is why both callers test for it first and treat it as not set.
ClientOptions::IPv6Setting parse_ipv6(const std::string& text)
{
    if (text == "no")
        return ClientOptions::IPV6_NO;
    if (text == "yes")
        return ClientOptions::IPV6_YES;
    if (text == "default")
        return ClientOptions::IPV6_DEFAULT;
    throw Exception("IPv6Setting: unrecognized setting: '" + text + "'");
}

// The profile and the extra directives into `options`, with "client" and "dev tun" added when absent.
void parse_profile(const Config& config, OptionList& options, OptionList::KeyValueList& pairs)
{
    // The client's evaluation passes in the list held by its state, so directives from an earlier
    // profile must go before new ones are added.
    options.clear();
    // One Limits object serves all three parses, so the profile text, its meta directives and the
    // extra pairs draw on a single budget.
    OptionList::Limits limits("profile is too large", PROFILE_MAX_BYTES, PROFILE_BYTES_PER_OPT,
                              PROFILE_BYTES_PER_TERM, PROFILE_MAX_LINE, PROFILE_MAX_DIRECTIVE);
    OptionList::parse_from_config(options, config.content, &limits);
    OptionList::parse_meta_from_config(options, config.content, META_PREFIX, &limits);
    if (!pairs.empty()) {
        // parse_config made every pair with priority 0, so split_priority has to run over all of
        // them before the sort compares them.
        for (const auto& kv : pairs)
            kv->split_priority();
        // The sort is stable, so pairs that compare equal keep the order the caller gave them in
        // content_list.
        std::stable_sort(pairs.begin(), pairs.end(), OptionList::KeyValue::compare);
        OptionList::parse_from_key_value_list(options, pairs, META_PREFIX, &limits);
    }
    OptionList::unwrap_setenv_opt(options);
    // The map is brought up to date after the unwrapping, so that the lookups by name below also
    // see directives that were wrapped in setenv.
    options.update_map();

    // The test looks for tls-client and pull, so a profile that has either one gets nothing added
    // here.
    if (!options.exists("tls-client") && !options.exists("pull"))
        options.add_item(Option("client"));
    // A profile may name dev several times. Each entry is touched, and a position is used only if
    // it lies inside the list.
    if (const OptionList::IndexList* dev = options.get_index_ptr("dev")) {
        for (const std::uint32_t pos : *dev)
            if (pos < options.size())
                options[pos].touch();
    } else {
        options.add_item(Option("dev", "tun"));
    }
}

// A profile that parsed can still end in an error here, because the summary brings its own error
// flag and message. That message gets no generic prefix.
void fill_from_summary(const ProfileSummary& summary, const Config& config, EvalResult& eval)
{
    eval.error = summary.error;
    eval.message = printable(summary.message);
    eval.userlocked_username = summary.user_locked_username;
    eval.profile_name = summary.profile_name;
    eval.friendly_name = summary.friendly_name;
    eval.autologin = summary.autologin;
    eval.external_pki = summary.external_pki;
    eval.ca = summary.ca_text;
    eval.static_challenge = summary.static_challenge;
    eval.static_challenge_echo = summary.static_challenge_echo;
    eval.private_key_password_required = summary.private_key_password_required;
    eval.allow_password_save = summary.allow_password_save;
    // The override replaces the host alone; port and protocol still come from the profile. With
    // the override "alt" and a first remote "main" on port 1194, the record shows "alt" and 1194.
    eval.remote_host = config.server_override.empty() ? summary.first_remote_host : config.server_override;
    eval.remote_port = summary.first_remote_port;
    eval.remote_proto = summary.first_remote_protocol;
    eval.windows_driver = summary.windows_driver;
    eval.servers = summary.server_list;
}

// Status and basename are filled in for every outcome. Merged text and referenced files are set
// only on success and the error text only on failure, so the other fields keep their defaults and
// no partial merge is passed on.
MergeResult to_merge_result(const ProfileMerge& merge)
{
    MergeResult result;
    result.status = merge.status_string();
    result.basename = merge.basename();
    if (merge.status() == ProfileMerge::MERGE_SUCCESS) {
        result.profile_content = merge.merged_text();
        result.ref_path_list = merge.ref_files();
    } else {
        result.error_text = merge.error();
    }
    return result;
}

// The parse both evaluations share: the overrides are checked, the profile parsed into `options`, the
// facts and the offload check filled in.
void parse_config(const Config& config, EvalResult& eval, OptionList& options)
{
    // Two handlers are nested here. A failure in the profile lands in the inner one, which resets
    // the record and lets the offload check go on. A failure in the override checks or in the
    // offload check lands in the outer one, which sets only error and message and keeps the facts
    // filled in so far.
    try {
        // The overrides are checked before the parse, so a bad one ends the evaluation with
        // `options` still as the caller passed it.
        if (!config.proto_override.empty())
            parse_proto_override(config.proto_override);
        if (!config.ipv6.empty())
            parse_ipv6(config.ipv6);

        OptionList::KeyValueList pairs;
        pairs.reserve(config.content_list.size());
        for (const KeyValue& kv : config.content_list)
            pairs.emplace_back(new OptionList::KeyValue(kv.key, kv.value, 0));

        try {
            parse_profile(config, options, pairs);
            const ProfileSummary summary(options);
            fill_from_summary(summary, config, eval);
        } catch (const std::exception& e) {
            // The facts of a profile that did not parse: only the two defaults that hold for any.
            eval = EvalResult();
            eval.allow_password_save = true;
            eval.error = true;
            eval.message = printable(std::string(GENERIC_PREFIX) + e.what());
        }

        // This runs after a failed parse too, on whatever directives had reached `options` by
        // then, so a record with an error can still carry an offload verdict.
        const auto [dco_ok, dco_reasons] = ClientOptions::check_dco_compatibility(config, options);
        eval.dco_compatible = dco_ok;
        eval.dco_incompatibility_reasons = dco_reasons;
    } catch (const std::exception& e) {
        eval.error = true;
        eval.message = printable(std::string(GENERIC_PREFIX) + e.what());
    }
}

}  // namespace

// Works on a local option list that is dropped at the end, so nothing is kept for a connect.
// process_config does not run either: an unknown compression mode, for example, is reported only
// by the client's own evaluate_config.
EvalResult StaticServices::evaluate_config(const StaticServices& /*holder*/, const Config& config)
{
    EvalResult eval;
    OptionList options;
    parse_config(config, eval, options);
    return eval;
}

MergeResult StaticServices::merge_config(const StaticServices& /*holder*/, const std::string& path, int follow)
{
    return to_merge_result(ProfileMerge::from_file(path, "crvn", std::string(), static_cast<ProfileMerge::Follow>(follow),
                                                   ProfileMerge::DEFAULT_MAX_LINE_LEN, ProfileMerge::DEFAULT_MAX_SIZE));
}

// The text arrives without a path, so REFS_REJECT is fixed here, while merge_config lets its
// caller choose. The line and size limits are the same for both.
MergeResult StaticServices::merge_config_string(const StaticServices& /*holder*/, const std::string& profile_content)
{
    return to_merge_result(ProfileMerge::from_text(profile_content, std::string(), ProfileMerge::REFS_REJECT,
                                                   ProfileMerge::DEFAULT_MAX_LINE_LEN, ProfileMerge::DEFAULT_MAX_SIZE));
}

// A text shorter than this can still be refused, since the charges per directive count against the
// same total: 100000 bytes of text in 3000 directives cost at least 100000 + 192000 = 292000.
long StaticServices::max_profile_size()
{
    return static_cast<long>(PROFILE_MAX_BYTES);
}

// The parse writes straight into the state's options, so even a failed evaluation changes them.
// The stored record is replaced only when the parse succeeded, but it then includes any error that
// process_config added, which is why it is copied after that call.
EvalResult CorvaneClient::evaluate_config(const Config& config)
{
    EvalResult eval;
    Private::ClientState& st = *state_;
    parse_config(config, eval, st.options);
    if (!eval.error) {
        process_config(config, eval);
        st.eval = eval;
    }
    return eval;
}

// Applies the settings of an evaluated profile to the state, step by step; a failure keeps the steps
// before it.
void CorvaneClient::process_config(const Config& config, EvalResult& eval)
{
    Private::ClientState& st = *state_;
    try {
        // Stored first, so the new configuration is in the state even if a later step fails.
        st.saved.clientconf = config;
        if (!config.proto_override.empty())
            st.saved.proto_override = parse_proto_override(config.proto_override);
        // 4 is saved as 1 and 6 as 2. Any other number leaves the saved value as it was, just as
        // an empty protocol or IPv6 text does.
        if (config.proto_version_override == 4)
            st.saved.proto_version_override = 1;
        else if (config.proto_version_override == 6)
            st.saved.proto_version_override = 2;
        if (!config.ipv6.empty())
            st.saved.ipv6 = parse_ipv6(config.ipv6);
        // The mode must match exactly. An unknown one throws, and the steps after it (key alias,
        // peer info, proxy) are then not applied.
        if (!config.compression_mode.empty()) {
            const std::string& mode = config.compression_mode;
            if (mode == "no")
                st.compression->compression_mode = ProtoContextCompressionOptions::COMPRESS_NO;
            else if (mode == "yes")
                st.compression->compression_mode = ProtoContextCompressionOptions::COMPRESS_YES;
            else if (mode == "asym")
                st.compression->compression_mode = ProtoContextCompressionOptions::COMPRESS_ASYM;
            else
                throw option_error(ERR_INVALID_OPTION_VAL, "error parsing compression mode: " + mode);
        }
        if (eval.external_pki)
            st.saved.external_pki_alias = config.external_pki_alias;
        if (!config.gremlin.empty())
            throw Exception("client not built with CORVANE_GREMLIN");
        {
            // The set is built on the side and moved in once complete, so entries from an earlier
            // evaluation do not pile up and a failure while appending leaves the old set in place.
            PeerInfo::Set::Ptr peer_info(new PeerInfo::Set());
            for (const KeyValue& kv : config.peer_info)
                peer_info->append(kv.key, kv.value);
            st.peer_info = std::move(peer_info);
        }
        // The proxy options are also published only when complete. Without a proxy host, the
        // options already in the state stay.
        if (!config.proxy_host.empty()) {
            HTTPProxyTransport::Options::Ptr proxy(new HTTPProxyTransport::Options());
            proxy->set_proxy_server(config.proxy_host, config.proxy_port);
            proxy->username = config.proxy_username;
            proxy->password = config.proxy_password;
            proxy->cleartext_allowed = config.proxy_allow_cleartext_auth;
            st.http_proxy = std::move(proxy);
        }
    } catch (const std::exception& e) {
        eval.error = true;
        eval.message = printable(e.what());
    }
}

// Fills a new object and publishes it last, under the lock in set_creds. A thread that reads the
// credentials meanwhile gets the old object or the finished new one, and a failure leaves the old
// one in place.
Status CorvaneClient::submit_credentials(const Credentials& credentials)
{
    Status status;
    try {
        ClientCreds::Ptr creds(new ClientCreds());
        creds->set_username(credentials.username);
        creds->set_password(credentials.password);
        creds->set_http_proxy_username(credentials.http_proxy_user);
        creds->set_http_proxy_password(credentials.http_proxy_pass);
        creds->set_response(credentials.response);
        if (!credentials.dynamic_challenge_cookie.empty())
            creds->set_dynamic_challenge_cookie(credentials.dynamic_challenge_cookie);
        state_->set_creds(std::move(creds));
    } catch (const std::exception& e) {
        status.error = true;
        status.message = printable(e.what());
    }
    return status;
}

bool CorvaneClient::parse_challenge_cookie(const std::string& cookie, ChallengeInfo& challenge)
{
    try {
        // The Base64 codec the parse needs lives with the process initialisation.
        const InitProcess::Init init;
        // Parsing goes into a local object, so a cookie that fails to parse leaves `challenge`
        // untouched.
        ChallengeResponse parsed;
        parsed.parse(cookie);
        challenge.challenge = parsed.challenge_text();
        challenge.echo = parsed.echo();
        challenge.response_required = parsed.response_required();
        // The view points into `parsed`, which is gone after the return, so its text is copied.
        challenge.state_id = std::string(parsed.state_id().view());
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool CorvaneClient::session_token(SessionToken& token)
{
    // The flag is set at the end of connect's setup, so before that point the answer is false even
    // if credentials were submitted.
    if (!state_->connect_started.load(std::memory_order_acquire))
        return false;
    // This counted reference keeps the object alive even if submit_credentials replaces it
    // meanwhile.
    const ClientCreds::Ptr creds = state_->creds();
    if (!creds)
        return false;
    // The pair is read into locals first, so `token` changes only when the result is true.
    std::string username;
    SecretString session_id;
    if (!creds->session_token_pair(username, session_id))
        return false;
    token.username = std::move(username);
    token.session_id = std::move(session_id);
    return true;
}

}  // namespace corvane::ClientAPI
