// The client options built end to end from the profile corpus, with the extension's tun client factory
// over a fake system interface: what the tun factory is handed, the frame, the peer information, the
// transport chosen, the per-attempt session configurations, the credential lock, the push base, the
// offload gate, and every refusal with its exact text and type.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/corvane/config/client_options.hpp"
#include "core/corvane/config/profile_summary.hpp"
#include "core/corvane/foundation/error_type.hpp"
#include "core/corvane/foundation/host_port.hpp"
#include "core/corvane/transport/http_proxy_config.hpp"
#include "core/corvane/transport/tcp_transport.hpp"
#include "core/corvane/transport/udp_transport.hpp"
#include "tests/extension/client_options/client_options_fixture.hpp"
#include "tests/support/data_files.hpp"
#include "tests/support/expect_what.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/transport_fakes.hpp"

namespace corvane {
namespace {

using Kind = ClientOptions::TransportKind;
using test::ClientOptionsTest;

// Each build() goes through build_text(), which replaces the fixture's `profile`, and has the tun
// factory overwrite `tun.settings`. The checks after a build therefore describe the latest profile
// only and must stay inside the loop.
TEST_F(ClientOptionsTest, CorpusProfilesBuild)
{
    struct Case {
        const char* file;
        Kind kind;
        const char* session_name;
        bool autologin;
        bool creds_locked;
        // Compared with whether relay_proto_config() is set at all, not with what it contains.
        bool relay;
    };
    const Case cases[] = {
        {"udp-tls-crypt.crvn", Kind::UDP, "127.0.0.1", true, true, false},
        {"tls-over-tcp.crvn", Kind::TLS, "127.0.0.1", true, true, false},
        {"embedded-password.crvn", Kind::UDP, "127.0.0.1", true, true, false},
        {"push-peer-info.crvn", Kind::UDP, "127.0.0.1", false, false, false},
        {"relay-mode.crvn", Kind::UDP, "127.0.0.1", true, true, true},
        {"tcp-http-proxy.crvn", Kind::HTTP_PROXY, "127.0.0.1", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // `config` belongs to the fixture, so the password set for this row is still there for the
        // rows after it. Those profiles have to build with it present.
        if (std::string(c.file) == "embedded-password.crvn")
            config.clientconf.private_key_password = SecretString(std::string_view("corpus-pass"));
        // Must exist before the build, since the report is written while the options are
        // constructed. Declaring it inside the loop gives each profile its own capture.
        test::LogCapture log;
        const ClientOptions::Ptr co = build(c.file);
        EXPECT_EQ(co->transport_kind(), c.kind);
        EXPECT_EQ(co->autologin(), c.autologin);
        EXPECT_EQ(co->creds_locked(), c.creds_locked);
        EXPECT_EQ(static_cast<bool>(co->relay_proto_config()), c.relay);
        // `tun.settings` is the copy that RecordingTunFactory took when the options asked it for a
        // factory during the build.
        EXPECT_EQ(tun.settings.tun_prop.session_name, c.session_name);
        // Compares pointers: the tun side has to share the options' own frame, and an equal copy
        // would fail.
        EXPECT_EQ(tun.settings.frame.get(), co->frame().get());
        EXPECT_TRUE(co->tun_factory()->peer_info_flag());  // the extension's factory
        EXPECT_EQ(co->layer().type(), Layer::OSI_LAYER_3);
        // Every option was read: the report stayed silent.
        EXPECT_EQ(log.text().find("NOTE: This configuration contains options that were not used"), std::string::npos);
        // build_text() stores the parsed list in the fixture and hands that same list to the
        // options, so the marks left by reading it can be seen here. A failure prints the option
        // that nobody read.
        for (const Option& o : profile)
            EXPECT_EQ(o.touched(), Option::TOUCHED) << o.render(0);
    }
}

TEST_F(ClientOptionsTest, ExternalPkiProfile)
{
    // The key stays with the application; without a certificate from it the TLS configuration has
    // nothing to present, so the application's disable-client-certificate setting is what lets it build.
    test::expect_what<option_error>([&] { build("external-pki.crvn"); },
                                    "ERR_INVALID_CONFIG: option_error: option 'cert' not found");
    // Settings are given to the options at construction, so this takes effect only through the
    // second build. The profile is the same as in the refused one, which makes this setting the
    // single difference.
    config.clientconf.disable_client_cert = true;
    const ClientOptions::Ptr co = build("external-pki.crvn");
    EXPECT_FALSE(co->autologin());  // an EXTERNAL_PKI meta option ends autologin
    EXPECT_FALSE(co->creds_locked());
}

// Follows settings from the application and the profile to the places where they are used: the tun
// settings, the protocol configuration, the push base and each attempt's session configuration.
TEST_F(ClientOptionsTest, UdpProfileSettings)
{
    // These four are checked at different ends: the first three in what the tun factory was
    // handed, and `echo` in the session configuration. They have to be set before build().
    config.clientconf.google_dns_fallback = true;
    // The tun side knows this setting under another name, dhcp_search_domains_as_split_domains,
    // which is expected to be false below.
    config.clientconf.dhcp_domains_as_dns_domains = false;
    config.clientconf.tun_persist = true;
    config.clientconf.echo = true;
    test::LogCapture log;
    const ClientOptions::Ptr co = build("udp-tls-crypt.crvn");

    // One build asks for one tun factory. The sessions made further down reuse it, as the pointer
    // check on s1->tun_factory shows.
    EXPECT_EQ(tun.calls, 1);
    const TunProp::Config& tp = tun.settings.tun_prop;
    // Without a "tun-mtu" line this would be 0, as NumericSettingsEdges shows, so 1500 proves that
    // the profile's value arrived. The 1600 on the next line is also what a profile without
    // "tun-mtu-max" gets.
    EXPECT_EQ(tp.mtu, 1500);
    EXPECT_EQ(tp.mtu_max, 1600);
    EXPECT_TRUE(tp.google_dns_fallback);
    EXPECT_FALSE(tp.dhcp_search_domains_as_split_domains);
    EXPECT_EQ(tp.layer.type(), Layer::OSI_LAYER_3);
    EXPECT_TRUE(tun.settings.tun_persist);
    EXPECT_EQ(tun.settings.stats.get(), config.cli_stats.get());

    // The newline in the searched text pins the end of the last number; without it, a payload of
    // 10900 would match as well.
    EXPECT_NE(log.text().find("Frame=512/2112/512 control-channel-payload=1090\n"), std::string::npos) << log.text();
    // The values 128 and 7 differ from the 64 and 10 that NumericSettingsEdges gets when the
    // profile is silent, so falling back to the defaults would fail here.
    EXPECT_EQ(co->tcp_queue_limit(), 128u);
    EXPECT_EQ(co->server_poll_timeout(), 7u);
    EXPECT_TRUE(co->server_addr_float());
    // The proxy profile in TransportFactoriesCarryTheConnectSettings expects the opposite under
    // the same tun_persist setting, because there the proxy resolves the servers.
    EXPECT_TRUE(co->remote_list()->enable_cache());

    // Peer information: autologin sessions announced, no host details without push-peer-info.
    EXPECT_EQ(co->proto_config()->client_peer_info->render(), "IV_AUTO_SESS=1\n");
    EXPECT_FALSE(co->proto_config()->push_peer_info);
    // Keys and nonces come from the strong source, shuffles from the weak one.
    EXPECT_EQ(co->proto_config()->strong_rng.get(), co->rng().get());
    EXPECT_EQ(co->proto_config()->weak_rng.get(), co->prng().get());
    // Compares addresses: the protocol configuration must look at the same time object that the
    // options return. A copied time would stop following it.
    EXPECT_EQ(co->proto_config()->now, &co->now());
    EXPECT_TRUE(co->proto_config()->tls_prf_factory);
    EXPECT_TRUE(co->proto_config()->metadata_factory);

    const PushOptionsBase& pb = *co->push_base();
    // The size is asserted fatally because the lines below index the list; a shorter list ends the
    // test here instead of being read past its end. The indexes also fix the order of the
    // directives.
    ASSERT_EQ(pb.multi.size(), 3u);
    EXPECT_EQ(pb.multi[0].ref(0), "route");
    EXPECT_EQ(pb.multi[1].ref(0), "redirect-gateway");
    EXPECT_EQ(pb.multi[2].ref(0), "dhcp-option");
    ASSERT_EQ(pb.merge.size(), 1u);
    EXPECT_EQ(pb.merge[0].ref(0), "dns");
    EXPECT_TRUE(pb.singleton.empty());  // IPv6 setting "default"

    // Each attempt gets its own copy of the protocol configuration and the shared parts.
    const ClientProto::SessionConfig::Ptr s1 = co->session_config(false);
    const ClientProto::SessionConfig::Ptr s2 = co->session_config(true);  // no relay: the main one
    // Three distinct objects are required: the options' own configuration and one for each
    // session. Together with the next line this rules out two sessions sharing a copy.
    EXPECT_NE(s1->proto_context_config.get(), co->proto_config().get());
    EXPECT_NE(s1->proto_context_config.get(), s2->proto_context_config.get());
    EXPECT_FALSE(s2->proto_context_config->relay_mode);
    // From here to the statistics the pointers must be equal: these parts belong to the options
    // and are shared between sessions, not copied.
    EXPECT_EQ(s1->tun_factory.get(), co->tun_factory().get());
    EXPECT_EQ(s1->push_base.get(), co->push_base().get());
    EXPECT_EQ(s1->pushed_options_filter.get(), co->pushed_options_filter().get());
    EXPECT_EQ(s1->creds.get(), co->creds().get());
    EXPECT_EQ(s1->cli_stats.get(), config.cli_stats.get());
    EXPECT_EQ(s1->tcp_queue_limit, 128u);
    EXPECT_TRUE(s1->echo);
    EXPECT_FALSE(s1->info);
    EXPECT_EQ(s1->push_limits.max_bytes, 786432u);
    EXPECT_EQ(s1->push_limits.extra_bytes_per_opt, 64u);
    EXPECT_EQ(s1->push_limits.extra_bytes_per_term, 16u);
    EXPECT_EQ(s1->push_limits.max_line_len, 0u);
    EXPECT_EQ(s1->push_limits.max_directive_len, 64u);
    EXPECT_EQ(s1->push_limits.bytes, 0u);
    EXPECT_EQ(s1->push_limits.err, "server-pushed options data too large");
    s1->proto_context_config->tun_mtu = 1234;  // a session's change stays in its copy
    // A third session is made from the options' configuration after s1 was changed. Had s1 only
    // pointed at that configuration, its 1234 would turn up here.
    EXPECT_NE(co->session_config(false)->proto_context_config->tun_mtu, 1234u);
}

TEST_F(ClientOptionsTest, RelayAndTransportKinds)
{
    // The flag passed to session_config() selects the configuration: with this profile true gives
    // the relay one and false the main one. UdpProfileSettings covers true with no relay
    // configured.
    const ClientOptions::Ptr relay = build("relay-mode.crvn");
    EXPECT_TRUE(relay->session_config(true)->proto_context_config->relay_mode);
    EXPECT_FALSE(relay->session_config(false)->proto_context_config->relay_mode);

    // The chosen kind follows the current server as the driver moves on.
    const ClientOptions::Ptr multi = build("multi-remote.crvn");
    // Fatal, because the loop below takes its number of passes from this size, and an empty list
    // would let it pass without checking anything.
    ASSERT_EQ(multi->remote_list()->size(), 4u);
    EXPECT_TRUE(multi->remote_list()->random());
    EXPECT_EQ(multi->remote_list()->item_index(), 0u);
    // `i` only counts the passes; the server itself comes from item_index(), which advance()
    // moves. Every lookup asks for the index again for that reason.
    for (std::size_t i = 0; i < multi->remote_list()->size(); ++i) {
        // Read before the factory is made, so the expected kind comes from the list itself and not
        // from the choice being tested.
        const Protocol p = multi->remote_list()->get_item(multi->remote_list()->item_index())->transport_protocol;
        const std::string host = multi->make_transport_factory();
        // Class 0 stands for UDP and anything else for TCP here, as this profile brings in neither
        // TLS nor a proxy.
        EXPECT_EQ(multi->transport_kind(), ClientOptions::transport_class(p) == 0 ? Kind::UDP : Kind::TCP);
        // Random host prefixes: the host as contacted carries a label in front.
        EXPECT_NE(host, multi->remote_list()->get_item(multi->remote_list()->item_index())->server_host);
        // Has to come last in the pass: the checks above compare the host returned by
        // make_transport_factory() with the entry it was made for, and moving earlier would
        // compare it with the next server.
        multi->remote_list()->advance(RemoteList::Advance::Remote);
    }

    const ClientOptions::Ptr tls = build("tls-over-tcp.crvn");
    EXPECT_EQ(tls->tls_ca(), test::read_data("profiles/keys/ca.crt"));
}

TEST_F(ClientOptionsTest, TransportFactoriesCarryTheConnectSettings)
{
    // `config` keeps only the address of this object. It is declared before the options built
    // below, so it is destroyed after them.
    test::TestSocketProtect protect(true);
    config.socket_protect = &protect;
    config.clientconf.tun_persist = true;

    const ClientOptions::Ptr udp = build("udp-tls-crypt.crvn");
    // The cast both checks the chosen kind, since it gives null for another factory class, and
    // opens the settings to the checks. `u` owns nothing, so `udp` has to stay alive while it is
    // used.
    auto* u = dynamic_cast<UDPTransport::ClientConfig*>(udp->transport_factory().get());
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->server_list.get(), udp->remote_list().get());
    EXPECT_EQ(u->frame.get(), udp->frame().get());
    EXPECT_EQ(u->stats.get(), config.cli_stats.get());
    EXPECT_EQ(u->socket_protector, &protect);
    EXPECT_TRUE(u->accept_any_source);  // the profile has "float"

    const ClientOptions::Ptr tls = build("tls-over-tcp.crvn");
    auto* t = dynamic_cast<TCPTransport::ClientConfig*>(tls->transport_factory().get());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->server_list.get(), tls->remote_list().get());
    EXPECT_EQ(t->socket_protector, &protect);
    // TLS has no factory class of its own: it is the TCP configuration with this flag set and the
    // CA text filled in.
    EXPECT_TRUE(t->tls_mode);
    EXPECT_EQ(t->tls_ca_pem, test::read_data("profiles/keys/ca.crt"));

    // The profile's proxy: its options, the strong source for client nonces, and resolution caching on
    // the proxy's list only (the servers are resolved by the proxy).
    const ClientOptions::Ptr proxied = build("tcp-http-proxy.crvn");
    auto* p = dynamic_cast<HTTPProxyTransport::ClientConfig*>(proxied->transport_factory().get());
    ASSERT_NE(p, nullptr);
    // A reference into the options held by `proxied`. The next line compares addresses, so the
    // transport must use this very object; that is how proxy credentials submitted later can reach
    // it.
    const HTTPProxyTransport::Options& po = *proxied->http_proxy_options();
    EXPECT_EQ(p->http_proxy_options.get(), &po);
    EXPECT_EQ(p->server_list.get(), proxied->remote_list().get());
    EXPECT_EQ(p->rng.get(), proxied->rng().get());
    EXPECT_TRUE(p->digest_factory);
    EXPECT_EQ(p->socket_protector, &protect);
    EXPECT_EQ(po.proxy_list->get_item(0)->server_host, "127.0.0.1");
    EXPECT_EQ(po.proxy_list->get_item(0)->server_port, "3128");
    EXPECT_EQ(po.username, "proxyuser");
    EXPECT_EQ(po.password, "proxypass");
    EXPECT_EQ(po.auth_method, HTTPProxyTransport::ANY);
    EXPECT_EQ(po.user_agent, "corpus");
    EXPECT_TRUE(po.proxy_list->enable_cache());
    EXPECT_FALSE(proxied->remote_list()->enable_cache());

    // The application's proxy replaces the profile's, whose directives are then read by nothing but
    // must not be reported.
    config.http_proxy_options.reset(new HTTPProxyTransport::Options());
    // The replacement stays in `config` and would apply to any later build. `proxied` was built
    // earlier and keeps the profile's proxy.
    config.http_proxy_options->set_proxy_server("proxy.example.net", "8080");
    const ClientOptions::Ptr app = build("tcp-http-proxy.crvn");
    EXPECT_EQ(app->http_proxy_options().get(), config.http_proxy_options.get());
    // The profile names "proxyuser", so an empty name shows that the application's options replace
    // the profile's as a whole and are not merged with them.
    EXPECT_EQ(app->http_proxy_options()->username, "");
    for (const Option& o : profile)
        EXPECT_EQ(o.touched(), Option::TOUCHED) << o.render(0);
}

// The lock covers the tunnel credentials only. With it, "alice" reaches the proxy options while
// creds() keeps its old object; without it, creds() becomes the submitted one as well.
TEST_F(ClientOptionsTest, ProxyCredentialsAreTakenEvenWhenLocked)
{
    struct Case {
        const char* extra;  // appended to the proxy profile
        bool locked;
    };
    // The added "auth-user-pass" line is all that differs between the cases, and it is what opens
    // the lock.
    for (const Case& c : {Case{"", true}, Case{"auth-user-pass\n", false}}) {
        SCOPED_TRACE(c.extra);
        const ClientOptions::Ptr co = build_text(test::read_data("profiles/tcp-http-proxy.crvn") + c.extra);
        ASSERT_EQ(co->creds_locked(), c.locked);
        // Taken before the submission so that the locked case can be compared by pointer
        // afterwards; this also works if nothing is held.
        const ClientCreds::Ptr held = co->creds();
        ClientCreds::Ptr submitted(new ClientCreds());
        // Tunnel and proxy names travel in the same object, so the test shows that one submission
        // can be partly taken and partly ignored.
        submitted->set_username("tunnel-user");
        submitted->set_http_proxy_username("alice");
        submitted->set_http_proxy_password(SecretString(std::string_view("s3cret")));
        co->submit_creds(submitted);
        EXPECT_EQ(co->http_proxy_options()->username, "alice");
        EXPECT_EQ(co->http_proxy_options()->password, "s3cret");
        EXPECT_EQ(co->creds().get(), c.locked ? held.get() : submitted.get());

        // Empty proxy credentials leave the held ones.
        co->submit_creds(ClientCreds::Ptr(new ClientCreds()));
        EXPECT_EQ(co->http_proxy_options()->username, "alice");
        EXPECT_EQ(co->http_proxy_options()->password, "s3cret");
    }
}

TEST_F(ClientOptionsTest, PeerInfoWithPushPeerInfo)
{
    config.clientconf.gui_version = "corpus 1";
    config.extra_peer_info.reset(new PeerInfo::Set());
    // The application's own entry, expected to appear after the UV_ASSET_ID line, which this test
    // does not set itself, and before the GUI version.
    config.extra_peer_info->append("UV_DEPARTMENT", "engineering");
    const ClientOptions::Ptr co = build("push-peer-info.crvn");
    const std::string pi = co->proto_config()->client_peer_info->render();
    // rfind() with position 0 can match only at the very start, so this is a prefix check: IV_SSL
    // has to be the first line.
    EXPECT_EQ(pi.rfind("IV_SSL=", 0), 0u) << pi;  // not autologin: no IV_AUTO_SESS
    // One search across three lines fixes their order and that nothing stands between them. The
    // leading newline makes UV_ASSET_ID start a line of its own.
    EXPECT_NE(pi.find("\nUV_ASSET_ID=4711\nUV_DEPARTMENT=engineering\nIV_GUI_VER=corpus 1\n"), std::string::npos) << pi;
    EXPECT_TRUE(co->proto_config()->push_peer_info);
    EXPECT_TRUE(co->proto_config()->send_credentials);
}

TEST_F(ClientOptionsTest, CredentialsLockAndSubmission)
{
    // The key in this profile is encrypted, so the password is needed for the build itself; it is
    // unrelated to the user name and password checked below.
    config.clientconf.private_key_password = SecretString(std::string_view("corpus-pass"));
    const ClientOptions::Ptr locked = build("embedded-password.crvn");
    ASSERT_TRUE(locked->creds());
    EXPECT_EQ(locked->creds()->username(), "embedded-user");
    EXPECT_EQ(locked->creds()->password(), "embedded-secret");
    EXPECT_TRUE(locked->creds()->password_given());
    EXPECT_TRUE(locked->creds_locked());
    ClientCreds::Ptr later(new ClientCreds());
    later->set_username("someone");
    // No error is raised for a locked profile: the submission is dropped and the embedded user
    // name stays.
    locked->submit_creds(later);
    EXPECT_EQ(locked->creds()->username(), "embedded-user");

    // Not locked: a submission without a user name takes the profile's; a session token forces the
    // credentials out even where the profile would not send them.
    config.clientconf.private_key_password = SecretString();
    const ClientOptions::Ptr open = build_text(test::read_data("profiles/push-peer-info.crvn") + "setenv USERNAME fixed\n");
    EXPECT_FALSE(open->creds_locked());
    ClientCreds::Ptr submitted(new ClientCreds());
    // The submitted object is held, not copied, and the missing name is written into it: the
    // caller's own `submitted` reads "fixed" afterwards.
    open->submit_creds(submitted);
    open->submit_creds(ClientCreds::Ptr());  // ignored
    EXPECT_EQ(open->creds().get(), submitted.get());
    EXPECT_EQ(submitted->username(), "fixed");
    // Set on the object that `open` already holds, so the token counts without a second
    // submission.
    submitted->set_session_token(SecretString(std::string_view("token")), "");
    // Switched off by hand so that the true expected on the next line can come only from the
    // session token.
    open->proto_config()->send_credentials = false;
    EXPECT_TRUE(open->session_config(false)->proto_context_config->send_credentials);
}

TEST_F(ClientOptionsTest, PushBaseBlocksIpv6WhenSwitchedOff)
{
    config.ipv6 = ClientOptions::IPV6_NO;
    const ClientOptions::Ptr co = build("udp-tls-crypt.crvn");
    ASSERT_EQ(co->push_base()->singleton.size(), 1u);
    // A size of one means the directive's name alone, without arguments.
    EXPECT_EQ(co->push_base()->singleton[0].size(), 1u);
    EXPECT_EQ(co->push_base()->singleton[0].ref(0), "block-ipv6");

    // IPv6 is still switched off in `config`, so this build would hold three entries if the
    // blocking directive were added without looking for the profile's own.
    const ClientOptions::Ptr own = build_text(test::read_data("profiles/udp-tls-crypt.crvn") + "block-ipv6\nblock-ipv4\n");
    ASSERT_EQ(own->push_base()->singleton.size(), 2u);  // the profile's own, no second one, no bare block-ipv4
    EXPECT_EQ(own->push_base()->singleton[0].ref(0), "block-ipv6");
    EXPECT_EQ(own->push_base()->singleton[1].ref(0), "block-ipv4");
}

// The refusal needs both conditions: compression without offload builds, offload without
// compression builds, and only the two together throw.
TEST_F(ClientOptionsTest, OffloadGate)
{
    const std::string compress = test::read_data("profiles/udp-tls-crypt.crvn") + "compress stub-v2\n";
    EXPECT_NO_THROW(build_text(compress));  // not asked for: only reported
    config.clientconf.dco = true;
    EXPECT_NO_THROW(build("udp-tls-crypt.crvn"));
    test::expect_what<option_error>([&] { build_text(compress); },
                                    "ERR_INVALID_CONFIG: option_error: dco_compatibility: config/options are not "
                                    "compatible with dco");
}

// The client API's remote override that never offers a server.
class NoServer : public RemoteList::RemoteOverride {
public:
    // An empty item stands for "no server"; the last refusal in the test below relies on it to
    // reach its message.
    RemoteList::Item::Ptr get() override { return {}; }
};

TEST_F(ClientOptionsTest, RefusalsGiveTheirTextAndType)
{
    struct Case {
        const char* file;
        const char* what;
        // Also selects the handler a row has to reach: a value other than SUCCESS requires an
        // ErrorCode, while SUCCESS goes with a plain exception.
        Error::Type code;  // SUCCESS: not an ErrorCode
    };
    const Case cases[] = {
        {"refuse/secret.crvn",
         "ERR_INVALID_OPTION_CRYPTO: option_error: sorry, static key encryption mode (non-SSL/TLS) is not supported",
         Error::SUCCESS},
        {"refuse/fragment.crvn",
         "ERR_INVALID_OPTION_VAL: option_error: sorry, 'fragment' directive is not supported, nor is connecting to a "
         "server that uses 'fragment' directive",
         Error::SUCCESS},
        {"refuse/no-client.crvn",
         "ERR_INVALID_CONFIG: option_error: Neither 'client' nor both 'tls-client' and 'pull' options declared. "
         "Corvane3 client only supports --client mode.",
         Error::SUCCESS},
        {"refuse/mode-server.crvn", "ERR_INVALID_CONFIG: option_error: Only 'mode p2p' supported", Error::SUCCESS},
        {"refuse/key-method.crvn", "ERR_INVALID_OPTION_VAL: option_error: Only 'key-method 2' is supported: 2",
         Error::SUCCESS},
        {"refuse/tun-mtu.crvn", "ERR_INVALID_OPTION_VAL: option_error: option 'tun-mtu'[1] must be in the range [576,65535]",
         Error::SUCCESS},
        {"refuse/mssfix-ctrl.crvn",
         "ERR_INVALID_OPTION_VAL: option_error: option 'mssfix-ctrl'[1] must be in the range [256,65535]", Error::SUCCESS},
        {"refuse/tcp-queue-limit.crvn",
         "ERR_INVALID_OPTION_VAL: option_error: option 'tcp-queue-limit'[1] must be in the range [1,65536]",
         Error::SUCCESS},
        {"refuse/server-poll-timeout.crvn", "number_parse_exception: server-poll-timeout", Error::SUCCESS},
        // The protocol configuration refuses TAP before the layer is looked at.
        {"refuse/tap.crvn", "ERR_INVALID_CONFIG: option_error: TAP mode is not supported", Error::SUCCESS},
        {"refuse/unknown-option.crvn", "UNKNOWN/UNSUPPORTED OPTIONS: daemon\n", Error::UNUSED_OPTIONS_ERROR},
        {"refuse/server-only.crvn", "Server only option: client-to-client\n", Error::UNUSED_OPTIONS_ERROR},
        {"refuse/server-locked.crvn",
         "ERR_PROFILE_SERVER_LOCKED_UNSUPPORTED: server locked profiles are currently unsupported", Error::SUCCESS},
        {"refuse/no-remote.crvn", "ERR_INVALID_CONFIG: option_error: remote option not specified", Error::SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        try {
            build(c.file);
            // Not fatal, so a profile that builds by mistake is reported under its file name and
            // the remaining rows still run.
            ADD_FAILURE() << "built";
        } catch (const ErrorCode& e) {
            // The ErrorCode handler stands before the general one, which would otherwise catch
            // these exceptions too and leave the code and the fatal flag unchecked.
            EXPECT_EQ(e.what(), std::string(c.what));
            EXPECT_EQ(e.code(), c.code);
            EXPECT_TRUE(e.fatal());
        } catch (const std::exception& e) {
            EXPECT_EQ(e.what(), std::string(c.what));
            // Catches a row that names an error code but got an exception without one:
            // "refuse/unknown-option.crvn" would fail here even if its text were right.
            EXPECT_EQ(c.code, Error::SUCCESS);
            // Only texts starting with ERR_INVALID are tied to option_error. The rows for
            // server-poll-timeout and the server-locked profile start differently and are checked
            // by text alone.
            if (std::string(c.what).rfind("ERR_INVALID", 0) == 0) {
                EXPECT_NE(dynamic_cast<const option_error*>(&e), nullptr);
            }
        }
    }

    // A proxy needs a stream server; the proxy's own settings are checked as they are read.
    const std::string udp = test::read_data("profiles/udp-tls-crypt.crvn");
    test::expect_what<option_error>([&] { build_text(udp + "http-proxy 127.0.0.1 3128\n"); },
                                    "ERR_INVALID_CONFIG: option_error: cannot connect via TCP-based proxy because no "
                                    "TCP server entries exist in profile");
    // This profile has no TCP server either, yet the bad port is what gets reported, as is the
    // unknown method below. The proxy line is thus checked before the need for a stream server,
    // and swapping the two would change these messages.
    test::expect_what<HostPort::host_port_error>([&] { build_text(udp + "http-proxy 127.0.0.1 99999\n"); },
                                                 "host_port_error: bad http proxy port port number: 99999");
    test::expect_what<Exception>([&] { build_text(udp + "http-proxy 127.0.0.1 3128 kerberos\n"); },
                                 "Unsupported HTTP proxy auth method: kerberos");

    // Makes RecordingTunFactory return an empty factory, which the options must turn into an error
    // during construction.
    tun.give = false;
    test::expect_what<option_error>([&] { build("udp-tls-crypt.crvn"); },
                                    "ERR_INVALID_CONFIG: option_error: CORVANE_EXTERNAL_TUN_FACTORY: no tun factory");
    // Restored so that the next build can fail for its own reason, the missing server, and not for
    // the tun factory again.
    tun.give = true;
    NoServer none;
    // Only the address is stored, so `none` has to outlive the build below. The override stays
    // set, which is why this case comes last.
    config.remote_override = &none;
    test::expect_what<option_error>([&] { build("udp-tls-crypt.crvn"); },
                                    "ERR_INVALID_CONFIG: option_error: no remote option specified");
}

// Pairs each numeric directive with its result, including what applies when the line is absent or
// carries no value.
TEST_F(ClientOptionsTest, NumericSettingsEdges)
{
    struct Case {
        const char* lines;
        std::int32_t tun_mtu;
        std::int32_t mtu_max;
        std::uint32_t queue;
        std::uint32_t poll;
    };
    // A "tun-mtu" above the usual maximum raises it: 9000 lifts mtu_max from 1600 to 9000.
    // "tun-mtu-max 2000" alone leaves the MTU at 0. The queue limit accepts its upper bound of
    // 65536, a poll timeout of 0 is allowed, and a bare "tcp-queue-limit" counts as absent and
    // gives 64.
    const Case cases[] = {
        {"", 0, 1600, 64, 10},
        {"tun-mtu 9000\n", 9000, 9000, 64, 10},
        {"tun-mtu-max 2000\ntcp-queue-limit 65536\nserver-poll-timeout 0\n", 0, 2000, 65536, 0},
        {"tcp-queue-limit\n", 0, 1600, 64, 10},
    };
    // The smallest profile that builds here, so that no other line influences the numbers.
    // "client-cert-not-required" stands in for the certificate and key, whose absence would
    // otherwise be refused.
    const std::string base = "client\ndev tun\nremote 127.0.0.1 1194 udp\n<ca>\n" +
                             test::read_data("profiles/keys/ca.crt") + "</ca>\nclient-cert-not-required\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        const ClientOptions::Ptr co = build_text(base + c.lines);
        // Zero is handed on as it is and means that the profile named no MTU; no default is filled
        // in at this point.
        EXPECT_EQ(tun.settings.tun_prop.mtu, c.tun_mtu);
        EXPECT_EQ(tun.settings.tun_prop.mtu_max, c.mtu_max);
        EXPECT_EQ(co->tcp_queue_limit(), c.queue);
        EXPECT_EQ(co->server_poll_timeout(), c.poll);
    }
    // One below the allowed range, the counterpart of the accepted 65536 above. Zero is refused
    // here, although it is valid for server-poll-timeout.
    test::expect_what<option_error>([&] { build_text(base + "tcp-queue-limit 0\n"); },
                                    "ERR_INVALID_OPTION_VAL: option_error: option 'tcp-queue-limit'[1] must be in the "
                                    "range [1,65536]");
}

}  // namespace
}  // namespace corvane
