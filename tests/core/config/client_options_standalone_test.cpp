// What the client options build apart from a whole connect: the frame, the peer information, the
// data-channel-offload check, the refusal of unsupported profiles and the narrowing of the server list.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/corvane/config/client_options.hpp"
#include "core/corvane/config/profile_summary.hpp"
#include "tests/support/expect_what.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/profile_options.hpp"

namespace corvane {
namespace {

using test::profile_of;

TEST(FrameInit, PayloadFloorControlChannelAndEqualCapacity)
{
    // p is the expected payload, mtu_max + 512 but at least 2048: 1500 gives 2012 and is raised to
    // 2048, 1537 gives 2049, 9000 gives 9512. cc is the smaller of cc_payload and p, so the
    // request for 65535 - 110 = 65425 bytes ends at 2112.
    struct Case {
        std::size_t mtu_max;
        std::size_t cc_payload;
        std::size_t p;
        std::size_t cc;
    };
    for (const Case& c : {Case{1500, 1170, 2048, 1170}, Case{1537, 1170, 2049, 1170}, Case{1600, 146, 2112, 146},
                          Case{1600, 65535 - 110, 2112, 2112}, Case{9000, 1170, 9512, 1170}}) {
        SCOPED_TRACE(c.mtu_max);
        const Frame::Ptr f = ClientOptions::frame_init(true, c.mtu_max, c.cc_payload, false);
        for (std::size_t i = 0; i < Frame::N_ALIGN_CONTEXTS; ++i) {
            const FrameContext& ctx = f->context(i);
            EXPECT_EQ(ctx.headroom(), 512u);
            EXPECT_EQ(ctx.tailroom(), 512u);
            EXPECT_EQ(ctx.align_size(), 16u);
            // One context alone takes the control channel size; the others share p.
            EXPECT_EQ(ctx.payload(), i == Frame::WRITE_SSL_CIPHERTEXT ? c.cc : c.p);
            // Headroom 512, tailroom 512 and alignment 16 add up to 1040. The ciphertext context
            // has the same capacity although its payload is smaller, so the buffers of all
            // contexts are equally large.
            EXPECT_EQ(ctx.capacity(), c.p + 1040) << "context " << i;
            EXPECT_EQ(ctx.buffer_flags(), i == Frame::WRITE_SSL_CLEARTEXT ? BufAllocFlags::MAY_GROW : 0u);
        }
        EXPECT_EQ(f->context(Frame::READ_LINK_UDP).align_offset(), 1u);
        EXPECT_EQ(f->context(Frame::READ_LINK_TCP).align_offset(), 3u);
    }
    // The first argument decides the TCP offset: 3 above with true, 0 here with false.
    EXPECT_EQ(ClientOptions::frame_init(false, 1600, 1170, false)->context(Frame::READ_LINK_TCP).align_offset(), 0u);
}

TEST(FrameInit, LogsItsLayout)
{
    test::LogCapture log;
    // The last argument switches the log line on. The second call passes false and must stay
    // silent, hence a single line. Its 2112 is 1600 + 512, and 1280 - 110 is the 1170.
    ClientOptions::frame_init(true, 1600, 1280 - 110, true);
    ClientOptions::frame_init(true, 1600, 1280 - 110, false);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "Frame=512/2112/512 control-channel-payload=1170\n");
}

// What `openssl version` prints, up to " (Library:".
std::string openssl_cli_version()
{
    std::string out;
    // If the command cannot be started the result stays empty, and the comparison in the test
    // fails with a readable difference. The tool has to report the same version as build_peer_info
    // does.
    if (FILE* p = popen("openssl version", "r")) {
        char buf[256];
        // Appending in a loop copes with output longer than the 256-byte buffer.
        while (fgets(buf, sizeof(buf), p))
            out += buf;
        pclose(p);
    }
    // Without a " (Library:" part, find returns npos and substr keeps the whole text, including
    // its line end; the loop below removes that.
    const std::size_t cut = out.find(" (Library:");
    out = out.substr(0, cut);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

TEST(BuildPeerInfo, OrderAndSources)
{
    // UV_SITE is set here and again by the application below, so the result shows which one wins;
    // UV_ONLY shows that a value from the profile alone is kept.
    OptionList opt = profile_of(
        "client\ndev tun\nremote h 1194\npush-peer-info\nsetenv UV_SITE profile\nsetenv UV_ONLY profile\n");
    const ProfileSummary pushed(opt);
    ASSERT_FALSE(pushed.error) << pushed.message;
    // The same kind of profile without push-peer-info, for the shorter result.
    OptionList plain_opt = profile_of("client\ndev tun\nremote h 1194\nsetenv UV_SITE profile\n");
    const ProfileSummary plain(plain_opt);

    ClientOptions::Config config;
    config.clientconf.gui_version = "gui 1";
    config.clientconf.sso_methods = "webauth,crtext";
    config.clientconf.app_custom_protocols = "cck1:dpc1";
    config.clientconf.hw_addr_override = "02:00:00:00:00:01";
    config.clientconf.platform_version = "14.1";
    config.extra_peer_info.reset(new PeerInfo::Set());
    config.extra_peer_info->append("UV_SITE", "application");

    const std::string ssl = "IV_SSL=" + openssl_cli_version() + "\n";
    // The order is part of the check. The application's UV_SITE replaces the profile's, and in
    // IV_ACC "2048,6:A" is put before the configured protocols.
    EXPECT_EQ(ClientOptions::build_peer_info(config, pushed, true)->render(),
              "IV_AUTO_SESS=1\nIV_HWADDR=02:00:00:00:00:01\n" + ssl +
                  "IV_PLAT_VER=14.1\nUV_ONLY=profile\nUV_SITE=application\n"
                  "IV_GUI_VER=gui 1\nIV_SSO=webauth,crtext\nIV_ACC=2048,6:A,cck1:dpc1\n");
    // Without push-peer-info neither the application's pairs nor the host details are sent.
    EXPECT_EQ(ClientOptions::build_peer_info(config, plain, false)->render(),
              "IV_GUI_VER=gui 1\nIV_SSO=webauth,crtext\nIV_ACC=2048,6:A,cck1:dpc1\n");
    // With nothing configured not even IV_ACC is sent, so its fixed beginning depends on
    // app_custom_protocols being set.
    EXPECT_TRUE(ClientOptions::build_peer_info(ClientOptions::Config(), plain, false)->empty());
}

TEST(DcoCompatibility, ReasonsAndMarks)
{
    OptionList opt = profile_of("comp-lzo\nhttp-proxy p 3128\nremote h\n");
    ClientAPI::ConfigBase config;
    auto [ok, reasons] = ClientOptions::check_dco_compatibility(config, opt);
    EXPECT_FALSE(ok);
    const std::string a = "option comp-lzo is not compatible with dco";
    const std::string b = "option http-proxy is not compatible with dco";
    // The order of reasons that come from options is left open, so both are accepted. They are
    // joined by a line feed, with none at the end.
    EXPECT_TRUE(reasons == a + "\n" + b || reasons == b + "\n" + a) << reasons;
    EXPECT_EQ(opt[0].touched(), Option::TOUCHED);
    EXPECT_EQ(opt[1].touched(), Option::TOUCHED);
    // The options that caused a refusal are marked as touched, while an unrelated one keeps its
    // state.
    EXPECT_EQ(opt[2].touched(), Option::NOT_TOUCHED);

    config.enable_legacy_algorithms = true;
    config.enable_nonpreferred_dc_algorithms = true;
    config.proxy_host = "proxy";
    // This profile holds no offending option, so the reasons below come from the settings alone,
    // and their order is fixed.
    OptionList clean = profile_of("remote h\n");
    // Assigns the new result to the names bound above; the old reasons are overwritten, not
    // extended.
    std::tie(ok, reasons) = ClientOptions::check_dco_compatibility(config, clean);
    EXPECT_FALSE(ok);
    EXPECT_EQ(reasons, "legacy algorithms are not compatible with dco\n"
                       "non-preferred data channel algorithms are not compatible with dco\n"
                       "proxyHost config setting is not compatible with dco");

    std::tie(ok, reasons) = ClientOptions::check_dco_compatibility(ClientAPI::ConfigBase(), clean);
    EXPECT_TRUE(ok);
    EXPECT_EQ(reasons, "");
}

TEST(RejectUnsupportedOptions, RefusalsAndPasses)
{
    struct Case {
        const char* profile;
        const char* what;  // nullptr: passes
    };
    // The accepted values must stand alone: "mode p2p extra" and "key-method 2 3" are refused
    // although their first argument is right. The key-method message quotes that first argument,
    // which is why it ends in ": 2" there. A bare "mode" gets the same message as a wrong mode,
    // but a bare "key-method" gets the one about missing arguments.
    const Case cases[] = {
        {"client\n", nullptr},
        {"client\nmode p2p\nkey-method 2\n", nullptr},
        {"client\nsecret k\n",
         "ERR_INVALID_OPTION_CRYPTO: option_error: sorry, static key encryption mode (non-SSL/TLS) is not supported"},
        {"client\nfragment 1300\n",
         "ERR_INVALID_OPTION_VAL: option_error: sorry, 'fragment' directive is not supported, nor is connecting to a "
         "server that uses 'fragment' directive"},
        {"tls-client\npull\n",
         "ERR_INVALID_CONFIG: option_error: Neither 'client' nor both 'tls-client' and 'pull' options declared. "
         "Corvane3 client only supports --client mode."},
        {"client\nmode server\n", "ERR_INVALID_CONFIG: option_error: Only 'mode p2p' supported"},
        {"client\nmode\n", "ERR_INVALID_CONFIG: option_error: Only 'mode p2p' supported"},
        {"client\nmode p2p extra\n", "ERR_INVALID_CONFIG: option_error: Only 'mode p2p' supported"},
        {"client\nkey-method 2 3\n", "ERR_INVALID_OPTION_VAL: option_error: Only 'key-method 2' is supported: 2"},
        {"client\nkey-method 1\n", "ERR_INVALID_OPTION_VAL: option_error: Only 'key-method 2' is supported: 1"},
        {"client\nkey-method\n", "ERR_INVALID_OPTION_VAL: option_error: option 'key-method' must have at least 1 arguments"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        OptionList opt = profile_of(c.profile);
        // what_of returns the message or "(no throw)", so passing and refused profiles share one
        // comparison.
        EXPECT_EQ(test::what_of<option_error>([&] { ClientOptions::reject_unsupported_options(opt); }),
                  c.what ? c.what : "(no throw)");
    }
    // Kept out of the table because its text is built at run time, while the rows hold C strings.
    // The length is reported, not the wrong mode, so it is checked before the value is compared.
    OptionList long_mode = profile_of("client\nmode " + std::string(129, 'p') + "\n");
    EXPECT_EQ(test::what_of<option_error>([&] { ClientOptions::reject_unsupported_options(long_mode); }),
              "ERR_INVALID_OPTION_VAL: option_error: option 'mode' is too long");
}

// Joins the hosts in list order, so one string shows both which servers were kept and their
// sequence. An empty list gives "".
std::string hosts_of(const RemoteList& rl)
{
    std::string out;
    for (std::size_t i = 0; i < rl.size(); ++i)
        out += rl.get_item(i)->server_host + (i + 1 < rl.size() ? "," : "");
    return out;
}

TEST(RequireTcpForProxy, NarrowsOrRefuses)
{
    struct Case {
        const char* remotes;
        Protocol override;
        bool proxy;
        const char* kept;  // nullptr: refused
        // Whether the call filters the list at all. Rows that leave it out take true.
        bool filtered = true;
    };
    // A proxy keeps the plain TCP class, v4 and v6 alike; TLS entries are a class of their own and
    // do not count, so a profile with TLS alone is refused. An override is matched by class and
    // not by exact type: UDPv4 keeps the udp6 server too. If no server has its class, the list
    // stays as it was.
    const Case cases[] = {
        {"remote u 1 udp\nremote t 2 tcp\nremote s 3 tls\nremote t6 4 tcp6\n", Protocol(), true, "t,t6"},
        {"remote s 3 tls\n", Protocol(), true, nullptr},
        {"remote u 1 udp\n", Protocol(), true, nullptr},
        // The override applies only without a proxy, and only when some server has its class.
        {"remote u 1 udp\nremote t 2 tcp\n", Protocol(Protocol::UDP), true, "t"},
        {"remote u 1 udp\nremote t 2 tcp\nremote u6 3 udp6\n", Protocol(Protocol::UDPv4), false, "u,u6"},
        {"remote t 2 tcp\nremote s 3 tls\n", Protocol(Protocol::UDP), false, "t,s", false},
        {"remote t 2 tcp\nremote s 3 tls4\n", Protocol(Protocol::TLS), false, "s"},
        {"remote u 1 udp\nremote t 2 tcp\n", Protocol(), false, "u,t", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.remotes);
        OptionList opt = profile_of(c.remotes);
        RemoteList rl(opt, "", false, RandomAPI::Ptr());
        // Moves the position to the second server first, so that a return to 0 can be told from a
        // position left at 1.
        rl.advance(RemoteList::Advance::Remote);
        const std::string what = test::what_of<option_error>(
            [&] { ClientOptions::require_tcp_for_proxy(rl, c.override, c.proxy); });
        if (!c.kept) {
            EXPECT_EQ(what, "ERR_INVALID_CONFIG: option_error: cannot connect via TCP-based proxy because no TCP "
                            "server entries exist in profile");
            // After a refusal the state of the list is not checked.
            continue;
        }
        EXPECT_EQ(what, "(no throw)");
        EXPECT_EQ(hosts_of(rl), c.kept);
        // Filtering always starts over, even when it removed nothing; no filtering leaves the position.
        EXPECT_EQ(rl.item_index(), c.filtered ? 0u : 1u);
    }
}

TEST(TransportClass, Table)
{
    struct Case {
        Protocol::Type type;
        int cls;
    };
    // The v4, v6 and unspecified forms of a transport share a class, which is what lets an
    // override of UDPv4 match a udp6 server. NONE and the raw value 13 belong to no class and give
    // -1.
    for (const Case& c : {Case{Protocol::UDPv4, 0}, Case{Protocol::UDPv6, 0}, Case{Protocol::UDP, 0},
                          Case{Protocol::TCPv4, 1}, Case{Protocol::TCPv6, 1}, Case{Protocol::TCP, 1},
                          Case{Protocol::UnixDGram, 2}, Case{Protocol::UnixStream, 3}, Case{Protocol::NamedPipe, 4},
                          Case{Protocol::TLSv4, 5}, Case{Protocol::TLSv6, 5}, Case{Protocol::TLS, 5},
                          Case{Protocol::NONE, -1}, Case{static_cast<Protocol::Type>(13), -1}})
        EXPECT_EQ(ClientOptions::transport_class(Protocol(c.type)), c.cls) << c.type;
}

}  // namespace
}  // namespace corvane
