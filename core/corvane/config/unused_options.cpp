#include "core/corvane/config/unused_options.hpp"

#include <functional>

#include "core/corvane/foundation/log.hpp"
#include "core/corvane/foundation/string_util.hpp"

namespace corvane {

namespace {

// Meta options that other tools put into profiles and that this client has no use for.
const OptionNameSet& ignored_meta_names()
{
    static const OptionNameSet names = option_name_set({
        "CLI_PREF_ALLOW_WEB_IMPORT", "CLI_PREF_BASIC_CLIENT", "CLI_PREF_ENABLE_CONNECT",
        "CLI_PREF_ENABLE_XD_PROXY", "WSHOST", "WEB_CA_BUNDLE", "IS_CORVANE_WEB_CA", "NO_WEB", "ORGANIZATION",
    });
    return names;
}

// Options whose arguments are credentials or key material: their reports show the name alone.
const OptionNameSet& secret_option_names()
{
    static const OptionNameSet names = option_name_set({
        "auth-user-pass", "http-proxy-user-pass", "key", "secret", "static-key", "tls-auth", "relay-tls-auth",
        "tls-crypt", "tls-crypt-v2", "auth-token", "auth-token-user",
    });
    return names;
}

constexpr unsigned RENDER_FLAGS = Option::RENDER_TRUNC_64 | Option::RENDER_BRACKET;
// Longest option name the error text accepts.
constexpr std::size_t MAX_NAME_LEN = 64;

std::string render_for_log(const Option& o)
{
    if (has_name_in(o, secret_option_names()))
        return Option(o.ref(0)).render(RENDER_FLAGS);
    return o.render(RENDER_FLAGS);
}

}  // namespace

UnusedOptionNames::UnusedOptionNames()
    : unsupported(option_name_set({
          "allow-compression", "allow-recursive-routing", "auth-retry", "compat-mode", "connect-retry",
          "connect-retry-max", "connect-timeout", "data-ciphers", "data-ciphers-fallback", "disable-dco",
          "disable-occ", "engine", "explicit-exit-notify", "group", "ifconfig-nowarn", "ip-win32", "keepalive",
          "link-mtu", "machine-readable-output", "mark", "mute", "ncp-ciphers", "nice", "opt-verify", "passtos",
          "persist-key", "persist-tun", "preresolve", "providers", "remap-usr1", "reneg-bytes", "reneg-pkts",
          "replay-window", "resolv-retry", "route-method", "route-delay", "show-net-up", "socket-flags",
          "suppress-timestamps", "tcp-nodelay", "tls-version-max", "tun-mtu-extra", "udp-mtu", "user",
      })),
      server_only(option_name_set({
          "auth-gen-token", "auth-gen-token-secret", "auth-user-pass-optional", "auth-user-pass-verify",
          "bcast-buffers", "ccd-exclusive", "client-config-dir", "client-connect", "client-disconnect",
          "client-to-client", "connect-freq", "dh", "disable", "duplicate-cn", "hash-size", "ifconfig-ipv6-pool",
          "ifconfig-pool", "ifconfig-pool-persist", "ifconfig-push", "ifconfig-push-constraint", "iroute",
          "iroute-ipv6", "max-clients", "max-routes-per-client", "push", "push-remove", "push-reset", "server",
          "server-bridge", "server-ipv6", "stale-routes-check", "tls-crypt-v2-verify", "username-as-common-name",
          "verify-client-cert", "vlan-accept", "vlan-pvid", "vlan-tagging",
      })),
      not_implemented(option_name_set({
          "allow-pull-fqdn", "bind", "local", "lport", "mlock", "mtu-disc", "mtu-test", "persist-local-ip",
          "persist-remote-ip", "shaper", "tls-exit",
      })),
      push_only(option_name_set({
          "auth-token", "auth-token-user", "echo", "parameter", "ping", "ping-exit", "ping-restart",
          "key-derivation", "peer-id", "protocol-flags", "ifconfig", "ifconfig-ipv6", "topology", "route-gateway",
      })),
      script_plugin(option_name_set({
          "down", "down-pre", "ifconfig-noexec", "ipchange", "learn-address", "plugin", "route-noexec",
          "route-pre-down", "route-up", "setenv-safe", "tls-export-cert", "tls-verify", "up", "up-delay",
          "x509-track",
      })),
      command_line_ops(option_name_set({
          "genkey", "mktun", "rmtun", "show-ciphers", "show-curves", "show-digests", "show-engines",
          "show-groups", "show-tls", "test-crypto",
      })),
      removed_deprecated(option_name_set({
          "mtu-dynamic", "no-replay", "no-name-remapping", "compat-names", "ncp-disable", "no-iv",
      })),
      silently_accepted(option_name_set({
          "ecdh-curve", "fast-io", "max-routes", "mute-replay-warnings", "nobind", "prng", "rcvbuf",
          "replay-persist", "script-security", "sndbuf", "tmp-dir", "tun-ipv6", "txqueuelen", "verb",
      }))
{
}

void UnusedReport::add(const Option& option, const std::string& heading, bool fatal)
{
    entries_[heading].push_back(option);
    fatal_ = fatal_ || fatal;
}

void UnusedReport::print_and_throw() const
{
    std::string error;
    for (const auto& [heading, options] : entries_) {
        if (options.empty())
            continue;
        if (Log::global_log) {
            Log::write_line(heading);
            for (std::size_t i = 0; i < options.size(); ++i)
                Log::write_line(std::to_string(i) + ' ' + render_for_log(options[i]));
        }
        std::vector<std::string> names;
        names.reserve(options.size());
        for (const Option& o : options) {
            o.min_args(1);
            o.validate_arg(0, MAX_NAME_LEN);
            names.push_back(o.ref(0));
        }
        error += heading + ": " + string::join(names, ",") + '\n';
    }
    if (fatal_)
        throw ErrorCode(Error::UNUSED_OPTIONS_ERROR, true, std::move(error));
}

void report_unused_options(OptionList& profile, const UnusedOptionNames& names)
{
    OptionNameSet ignore_unknown;
    if (profile.exists("ignore-unknown-option")) {
        for (const std::uint32_t pos : profile.get_index("ignore-unknown-option")) {
            if (pos >= profile.size())
                continue;
            Option& o = profile[pos];
            for (std::size_t i = 1; i < o.size(); ++i)
                ignore_unknown.insert(o.ref(i));
            o.touch();
        }
    }

    std::size_t unused = 0;
    for (Option& o : profile) {
        if (has_name_in(o, o.meta() ? ignored_meta_names() : names.silently_accepted))
            o.touch();
        if (o.touched() != Option::TOUCHED)
            ++unused;
    }
    if (unused == 0)
        return;

    CRVN_LOG("NOTE: This configuration contains options that were not used:");
    struct Category {
        const char* heading;
        bool fatal;
        std::function<bool(const Option&)> takes;
    };
    const auto named = [](const OptionNameSet& set) {
        return [&set](const Option& o) { return has_name_in(o, set); };
    };
    const Category categories[] = {
        {"Removed deprecated option", true, named(names.removed_deprecated)},
        {"Server only option", true, named(names.server_only)},
        {"Corvane 2.x command line operation", true, named(names.command_line_ops)},
        {"Feature not implemented (option ignored)", false, named(names.not_implemented)},
        {"Option allowed only to be pushed by the server", true, named(names.push_only)},
        {"Ignored (no script/plugin support)", false, named(names.script_plugin)},
        {"Ignored by option 'ignore-unknown-option'", false, named(ignore_unknown)},
        {"Unsupported option (ignored)", false, named(names.unsupported)},
        {"Ignored options prefixed with 'setenv opt'", false,
         [](const Option& o) { return o.warn_only_if_unknown(); }},
        {"Unused ignored meta options", false, [](const Option& o) { return o.meta(); }},
        {"Corvane management interface is not supported by this client", true,
         [](const Option& o) { return !o.empty() && string::starts_with(o.ref(0), "management"); }},
        {"Unused options, probably specified multiple times in the configuration file", false,
         [](const Option& o) { return o.touched() == Option::TOUCHED_BUT_NOT_USED; }},
        {"UNKNOWN/UNSUPPORTED OPTIONS", true, [](const Option& o) { return o.touched() == Option::NOT_TOUCHED; }},
    };

    UnusedReport report;
    for (const Category& c : categories) {
        for (Option& o : profile) {
            if (o.touched() != Option::TOUCHED && c.takes(o)) {
                o.touch();
                report.add(o, c.heading, c.fatal);
            }
        }
    }
    report.print_and_throw();
}

}  // namespace corvane
