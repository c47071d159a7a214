// Proxy authentication computed against published vectors: Basic (RFC 7617), Digest (RFC 2617 3.5,
// RFC 7616 3.9.1, MD5-sess), NTLMv2 (MS-NLMP 4.2.4), and the challenge parsing they start from.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/corvane/foundation/base64.hpp"
#include "core/corvane/foundation/hex.hpp"
#include "core/corvane/foundation/numeric_cast.hpp"
#include "core/corvane/openssl/crypto/openssl_crypto_api.hpp"
#include "core/corvane/openssl/ssl/ssl_config.hpp"
#include "core/corvane/transport/http_proxy_auth.hpp"
#include "tests/support/expect_what.hpp"

namespace corvane {
namespace {

using namespace HTTPProxy;
using HTTPProxyTransport::ReplyHeader;
using test::what_of;

// Digests from a library context with the legacy provider (MD4), as NTLM needs.
class HTTPProxyAuth : public ::testing::Test {
protected:
    void SetUp() override { base64_init_static(); }

    OpenSSLContext::Config::LibContext libctx{OpenSSLContext::Config::LIBCTX_LEGACY};
    CryptoDigestFactory<OpenSSLCryptoAPI> digests{libctx.ctx()};
};

TEST_F(HTTPProxyAuth, BasicLine)
{
    EXPECT_EQ(basic_auth_line("Aladdin", "open sesame"),
              std::string_view("Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"));
}

TEST_F(HTTPProxyAuth, DigestVectors)
{
    // RFC 2617 section 3.5.
    SecretString ha1 = digest_session_key(digests, "", "Mufasa", "testrealm@host.com", "Circle Of Life",
                                          "dcd98b7102dd2f0e8b11d0f600bfb0c093", "0a4f113b");
    EXPECT_EQ(digest_response(digests, ha1, "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b", "auth",
                              "GET", "/dir/index.html"),
              "6629fae49393a05397450978507c4ef1");
    // RFC 7616 section 3.9.1 (MD5).
    const char* nonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
    const char* cnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
    ha1 = digest_session_key(digests, "MD5", "Mufasa", "http-auth@example.org", "Circle of Life", nonce, cnonce);
    EXPECT_EQ(digest_response(digests, ha1, nonce, "00000001", cnonce, "auth", "GET", "/dir/index.html"),
              "8ca523f5e9506fed4657c9700eebdbec");
    // MD5-sess in any case: the session key hashes the raw first digest (values from Python's hashlib).
    ha1 = digest_session_key(digests, "mD5-SeSS", "Mufasa", "testrealm@host.com", "Circle Of Life",
                             "dcd98b7102dd2f0e8b11d0f600bfb0c093", "0a4f113b");
    EXPECT_EQ(ha1, std::string_view("71f45625a6e5fcdd072ce44e8e101a01"));
}

TEST_F(HTTPProxyAuth, DigestLineFields)
{
    const ProxyAuthenticate plain("Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
                                  "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\"");
    const std::string response_md5 =
        digest_response(digests,
                        digest_session_key(digests, "", "Mufasa", "testrealm@host.com", "Circle Of Life",
                                           "dcd98b7102dd2f0e8b11d0f600bfb0c093", "0a4f113b"),
                        "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b", "auth", "CONNECT",
                        "vpn.example:443");
    EXPECT_EQ(digest_auth_line(digests, plain, "Mufasa", "Circle Of Life", "vpn.example:443", "0a4f113b"),
              std::string_view("Proxy-Authorization: Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
                               "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"vpn.example:443\", qop=auth, "
                               "nc=00000001, cnonce=\"0a4f113b\", response=\"" +
                               response_md5 + "\"\r\n"));

    const ProxyAuthenticate sess("Digest realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
                                 "algorithm=MD5-sess, opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
    EXPECT_EQ(digest_auth_line(digests, sess, "Mufasa", "Circle Of Life", "vpn.example:443", "0a4f113b"),
              std::string_view("Proxy-Authorization: Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
                               "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"vpn.example:443\", qop=auth, "
                               "nc=00000001, cnonce=\"0a4f113b\", response=\"8744a392b0623ba42211b9d33edfefa8\", "
                               "algorithm=MD5-sess, opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"\r\n"));
}

TEST(HTTPProxyChallenge, ParsesQuotedParameters)
{
    const ProxyAuthenticate pa("Digest realm=\"a, b\", nonce='x\"y', qop=\"auth\", stale=false, junk, e=\"q\\\"z\"");
    EXPECT_EQ(pa.method, "Digest");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"realm", "a, b"}, {"nonce", "x\"y"}, {"qop", "auth"}, {"stale", "false"}, {"e", "q\"z"}};
    EXPECT_EQ(pa.parameters, expected);
    EXPECT_EQ(pa.parameter("REALM"), "a, b");
    EXPECT_EQ(pa.parameter("opaque"), "");
    EXPECT_EQ(ProxyAuthenticate("Basic").parameters.size(), 0u);
    EXPECT_EQ(ProxyAuthenticate("Basic realm=\"x\"").to_string(),
              "Proxy-Authenticate header\nmethod=Basic\n[0] realm=x\n");
    EXPECT_EQ(split_quoted("a 'b c' \"d e\" f", ' ', 0, 2), (std::vector<std::string>{"a", "'b c'", "\"d e\" f"}));
}

TEST(HTTPProxyChallenge, HeaderLookups)
{
    const std::vector<ReplyHeader> headers = {
        {"Content-Length", "  12 "},
        {"proxy-authenticate", "Basic realm=\"b\""},
        {"Proxy-Authenticate", "NTLM"},
        {"PROXY-AUTHENTICATE", "digest realm=\"d\""},
        {"Proxy-Authenticate", "NTLM TlRMTVNTUAACAAAA"},
    };
    EXPECT_EQ(reply_header_value(headers, "content-length"), "12");
    EXPECT_EQ(reply_header_value(headers, "x-missing"), "");
    ASSERT_TRUE(find_proxy_authenticate(headers, "DIGEST"));
    EXPECT_EQ(find_proxy_authenticate(headers, "DIGEST")->parameter("realm"), "d");
    EXPECT_TRUE(find_proxy_authenticate(headers, "ntlm"));
    EXPECT_FALSE(find_proxy_authenticate(headers, "negotiate"));
    EXPECT_EQ(ntlm_challenge(headers), "TlRMTVNTUAACAAAA");
    EXPECT_EQ(ntlm_challenge({{"Proxy-Authenticate", "NTLM"}}), "");
}

TEST(HTTPProxyChallenge, SplitDomainUsername)
{
    std::string domain, user;
    split_domain_username("DOM\\ alice", domain, user);
    EXPECT_EQ(domain, "DOM");
    EXPECT_EQ(user, "alice");
    split_domain_username("bob", domain, user);
    EXPECT_EQ(domain, "");
    EXPECT_EQ(user, "bob");
    EXPECT_EQ(what_of([&] { split_domain_username("a\\b\\c", domain, user); }), "split_domain_username failed");
}

// A CHALLENGE message: server challenge 0123456789abcdef and, with `flags` carrying 0x00800000, a
// target-information field of `len` bytes at `offset` (the message itself ends after `total` bytes).
std::string type2(std::uint32_t flags, std::uint16_t len, std::uint32_t offset, const std::string& tail)
{
    std::string m("NTLMSSP\0", 8);
    const auto le = [&m](std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i)
            m.push_back(static_cast<char>(v >> (8 * i)));
    };
    le(2, 4);          // type
    le(0, 8);          // target name
    le(flags, 4);      // 20
    m += std::string("\x01\x23\x45\x67\x89\xab\xcd\xef", 8);  // 24
    le(0, 8);          // 32 reserved
    le(len, 2);        // 40
    le(len, 2);
    le(offset, 4);     // 44
    return m + tail;
}

// MS-NLMP 4.2.4's AV pairs: NetBIOS domain "Domain", NetBIOS computer "Server", end of list.
const std::string av_pairs("\x02\x00\x0c\x00" "D\0o\0m\0a\0i\0n\0" "\x01\x00\x0c\x00" "S\0e\0r\0v\0e\0r\0" "\0\0\0\0", 36);

struct Type3 {
    std::string raw;
    std::uint32_t le(std::size_t off, int n) const
    {
        std::uint32_t v = 0;
        for (int i = n - 1; i >= 0; --i)
            v = (v << 8) | static_cast<unsigned char>(raw.at(off + i));
        return v;
    }
    std::string field(std::size_t off) const { return raw.substr(le(off + 4, 4), le(off, 2)); }
};

Type3 decode(const SecretString& b64) { return Type3{base64->decode(b64.view())}; }

TEST_F(HTTPProxyAuth, NtlmV2ResponseMatchesThePublishedVector)
{
    const unsigned char nonce[8] = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
    const std::string challenge = base64->encode(type2(0x00800000 | 0x202, 36, 48, av_pairs));
    const Type3 m = decode(ntlm_type3_message(digests, challenge, "Domain\\User", "Password", 0, nonce));

    EXPECT_EQ(m.raw.substr(0, 8), std::string("NTLMSSP\0", 8));
    EXPECT_EQ(m.le(8, 4), 3u);
    const std::string nt = m.field(20);
    ASSERT_EQ(nt.size(), 48u + 36u);
    EXPECT_EQ(render_hex(reinterpret_cast<const unsigned char*>(nt.data()), 16), "68cd0ab851e51c96aabc927bebef6a1c");
    EXPECT_EQ(nt.substr(16 + 28, 36), av_pairs);
    EXPECT_EQ(m.le(24, 4), 64u);
    EXPECT_EQ(m.field(36), "User");
    EXPECT_EQ(m.field(28), "Domain");
    EXPECT_EQ(m.le(36 + 4, 4), 64u + 84u);       // user right after the NT response
    EXPECT_EQ(m.le(28 + 4, 4), 64u + 84u + 4u);  // domain after the user
    for (std::size_t empty : {12u, 44u, 52u}) {
        EXPECT_EQ(m.le(empty, 2), 0u);
        EXPECT_EQ(m.le(empty + 4, 4), m.raw.size());
    }
    EXPECT_EQ(m.le(60, 4), 0x202u);
}

TEST_F(HTTPProxyAuth, NtlmTargetInformationBounds)
{
    const unsigned char nonce[8] = {};
    const auto nt_size = [&](const std::string& msg) {
        return decode(ntlm_type3_message(digests, base64->encode(msg), "u", "p", 0, nonce)).field(20).size();
    };
    const std::string info(200, 'i');
    EXPECT_EQ(nt_size(type2(0x00800000, 36, 48, av_pairs)), 84u);         // ends exactly at the end
    EXPECT_EQ(nt_size(type2(0x00800000, 37, 48, av_pairs)), 48u);         // one byte past: not used
    EXPECT_EQ(nt_size(type2(0x00800000, 200, 48, info)), 48u + 96u);      // cut to 96
    EXPECT_EQ(nt_size(type2(0x00800000, 10, 0xffffffff, info)), 48u);     // offset far outside
    EXPECT_EQ(nt_size(type2(0, 36, 48, av_pairs)), 48u);                  // flag not set
    // Flag set, but the message ends before the target-information fields.
    const std::string short_msg = type2(0x00800000, 0, 0, "").substr(0, 40);
    EXPECT_EQ(what_of([&] { nt_size(short_msg); }), BufferException(BufferException::buffer_const_index).what());
}

TEST_F(HTTPProxyAuth, NtlmInputErrors)
{
    const unsigned char nonce[8] = {};
    const std::string good = base64->encode(type2(0, 0, 0, ""));
    const auto run = [&](std::string_view challenge, std::string_view user, std::string_view pass) {
        return what_of([&] { ntlm_type3_message(digests, challenge, user, pass, 0, nonce); });
    };
    EXPECT_EQ(run(good, "", "p"), "username is blank");
    EXPECT_EQ(run(good, "u", ""), "password is blank");
    EXPECT_EQ(run(good.substr(0, 31), "u", "p"), "phase2 base64 response from server too short (31)");
    EXPECT_EQ(run(base64->encode(std::string(30, 'x')), "u", "p"), "phase2 decoded response from server too short (30)");
    EXPECT_EQ(run(good, "a\\b\\c", "p"), "split_domain_username failed");
    EXPECT_EQ(run(good, std::string(256, 'u'), "p"), "numeric_out_of_range: Range exceeded for integer conversion");
    EXPECT_EQ(run(good, std::string(255, 'u'), "p"), "(no throw)");
}

TEST_F(HTTPProxyAuth, NtlmWithoutTheLegacyProviderFailsWithTheDigestError)
{
    OpenSSLContext::Config::LibContext plain{0};
    CryptoDigestFactory<OpenSSLCryptoAPI> no_md4{plain.ctx()};
    const unsigned char nonce[8] = {};
    const std::string what = what_of([&] {
        ntlm_type3_message(no_md4, base64->encode(type2(0, 0, 0, "")), "u", "p", 0, nonce);
    });
    EXPECT_NE(what.find("openssl_digest_error"), std::string::npos) << what;
}

}  // namespace
}  // namespace corvane
