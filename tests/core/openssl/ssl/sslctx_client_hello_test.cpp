// The ClientHello callback: reading the server_name extension and the SNI handler's outcomes as alerts.

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/corvane/foundation/buffer.hpp"
#include "core/corvane/foundation/exception.hpp"
#include "tests/core/openssl/ssl/sslctx_test_util.hpp"
#include "tests/support/expect_what.hpp"
#include "tests/support/log_capture.hpp"

namespace corvane {
namespace {

using test::Config;
using test::LogCapture;
using test::server_config;
using test::server_session;
using test::SSLPtr;
using test::tls_context;

// Takes ints so that a row can mix numbers, characters and values above 0x7f without narrowing
// errors.
std::vector<unsigned char> bytes(std::initializer_list<int> b)
{
    std::vector<unsigned char> v;
    for (int x : b)
        v.push_back(static_cast<unsigned char>(x));
    return v;
}

TEST(ClientHelloSni, ParsesTheFirstHostNameAndRejectsEveryMalformedForm)
{
    // Taken from the exception itself, so the rows follow its wording.
    const std::string buf_err = BufferException(BufferException::buffer_underflow).what();
    // The bytes are a two-byte list size, a type byte, a two-byte name size and the name. For
    // vpn01 the list size is 1 + 2 + 5 = 8. The mismatch row claims 9 with 8 bytes left, while the
    // list size zero row agrees with its empty rest and fails only when the type byte is read.
    const struct {
        const char* name;
        std::vector<unsigned char> ext;
        // The parsed name when ok is true, otherwise the exception's exact text.
        std::string result_or_error;
        bool ok;
    } cases[] = {
        {"host name", bytes({0, 8, 0, 0, 5, 'v', 'p', 'n', '0', '1'}), "vpn01", true},
        {"empty name", bytes({0, 3, 0, 0, 0}), "", true},
        {"second name ignored", bytes({0, 9, 0, 0, 1, 'a', 0, 0, 2, 'b', 'c'}), "a", true},
        {"name shorter than the rest", bytes({0, 5, 0, 0, 1, 'a', 'x'}), "a", true},
        {"length 0", bytes({}), buf_err, false},
        {"length 1", bytes({0}), buf_err, false},
        {"list size mismatch", bytes({0, 9, 0, 0, 5, 'v', 'p', 'n', '0', '1'}), "bad name list size", false},
        {"list size zero", bytes({0, 0}), buf_err, false},
        {"name type", bytes({0, 3, 1, 0, 0}), "expecting TLSEXT_NAMETYPE_host_name", false},
        {"length 3", bytes({0, 1, 0}), buf_err, false},
        {"length 4", bytes({0, 2, 0, 0}), buf_err, false},
        {"name size", bytes({0, 5, 0, 0, 3, 'a', 'b'}), "bad name size", false},
        {"control char", bytes({0, 5, 0, 0, 2, 'a', 0x1b}), "invalid UTF-8", false},
        {"NUL", bytes({0, 5, 0, 0, 2, 'a', 0}), "invalid UTF-8", false},
        {"broken UTF-8", bytes({0, 5, 0, 0, 2, 0xc3, 0x28}), "invalid UTF-8", false},
        {"UTF-8", bytes({0, 6, 0, 0, 3, 'x', 0xc3, 0xa9}), "x\xc3\xa9", true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        try {
            const std::string name = OpenSSLContext::parse_sni_extension(tc.ext.data(), tc.ext.size());
            // Reached only when nothing was thrown, so a malformed row that parses fails here; a
            // good row that throws fails in the handler below.
            EXPECT_TRUE(tc.ok);
            EXPECT_EQ(name, tc.result_or_error);
        } catch (const std::exception& e) {
            EXPECT_FALSE(tc.ok);
            EXPECT_EQ(e.what(), tc.result_or_error);
        }
    }

    // 1024 characters pass, 1025 do not.
    for (std::size_t n : {1024u, 1025u}) {
        // Five header bytes, filled in below; the type byte ext[2] stays 0, which means host name.
        std::vector<unsigned char> ext = bytes({0, 0, 0, 0, 0});
        ext.insert(ext.end(), n, 'a');
        // The list size counts the type byte and the two size bytes besides the name: 1024 + 3 =
        // 1027 is stored as 4, 3, and the name size 1024 as 4, 0.
        ext[0] = static_cast<unsigned char>((n + 3) >> 8);
        ext[1] = static_cast<unsigned char>(n + 3);
        ext[3] = static_cast<unsigned char>(n >> 8);
        ext[4] = static_cast<unsigned char>(n);
        if (n == 1024)
            EXPECT_EQ(OpenSSLContext::parse_sni_extension(ext.data(), ext.size()).size(), n);
        else
            test::expect_what<Exception>([&] { OpenSSLContext::parse_sni_extension(ext.data(), ext.size()); },
                                         "invalid UTF-8");
    }
}

// Built while the TLS logger is off, so that no info callback adds state lines to a captured log.
OpenSSLContext::Ptr build_quiet(const Config::Ptr& c)
{
    const int saved = SSLFactoryAPI::log_.level();
    SSLFactoryAPI::log_.set_level(0);
    auto ctx = tls_context(c);
    // The finished context does not gain the info callback when the level goes up again, so tests
    // can capture the SNI lines alone.
    SSLFactoryAPI::log_.set_level(saved);
    return ctx;
}

// Records what it is asked and returns no factory, which the callback treats as an unknown name. A
// non-empty throw_text makes it throw instead.
struct FakeSni : SNI::HandlerBase {
    RCPtr<SSLFactoryAPI> sni_hello(const std::string& name, std::unique_ptr<SNI::Metadata>&,
                                   RCPtr<SSLConfigAPI> config) override
    {
        // Recorded before the throw, so a failing call is seen as well.
        names.push_back(name);
        seen_config = config.get();
        if (!throw_text.empty())
            throw Exception(throw_text);
        return {};
    }
    std::vector<std::string> names;
    // Held without a reference, for comparing identity only.
    SSLConfigAPI* seen_config = nullptr;
    std::string throw_text;
};

// The ClientHello record a client sends for `host` (none when empty).
std::vector<unsigned char> client_hello(const std::string& host)
{
    OpenSSLPtr<SSL_CTX, SSL_CTX_free> cctx(SSL_CTX_new(TLS_client_method()));
    SSLPtr cl(SSL_new(cctx.get()));
    if (!host.empty())
        SSL_set_tlsext_host_name(cl.get(), host.c_str());
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    // The session now owns both BIOs and frees them; `out` may be read only while `cl` lives.
    SSL_set_bio(cl.get(), in, out);
    // Cannot complete, as no server answers: it writes the ClientHello to `out` and stops waiting
    // for input.
    SSL_connect(cl.get());
    std::vector<unsigned char> hello(static_cast<std::size_t>(BIO_pending(out)));
    BIO_read(out, hello.data(), static_cast<int>(hello.size()));
    return hello;
}

// Feeds `hello` to a new server session of `ctx`; returns the alert it sent (-1 when none).
int server_alert_for(const OpenSSLContext::Ptr& ctx, const std::vector<unsigned char>& hello)
{
    SSLPtr s = server_session(ctx);
    // Reads straight from the caller's bytes without copying, so `hello` has to outlive the
    // session.
    BIO* in = BIO_new_mem_buf(hello.data(), static_cast<int>(hello.size()));
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(s.get(), in, out);
    SSL_do_handshake(s.get());
    // A refused hello leaves entries in the thread's error queue, which later library calls would
    // otherwise find.
    ERR_clear_error();
    // An alert record is a five-byte header, then the level in rec[5] and the description in
    // rec[6]. It can be read as it is because no keys exist yet. If the hello is accepted, the
    // first record is a handshake message and the result is -1.
    unsigned char rec[7] = {};
    if (BIO_read(out, rec, sizeof(rec)) == 7 && rec[0] == SSL3_RT_ALERT)
        return rec[6];
    return -1;
}

TEST(ClientHelloCallback, MalformedServerNameAbortsWithInternalError)
{
    InitProcess::Init init;  // registers the ex-data slots the callbacks read
    // Declared ahead of the context, so it is destroyed after it; the configuration gets only its
    // address.
    FakeSni sni;
    auto c = server_config();
    c->set_sni_handler(&sni);
    auto ctx = build_quiet(c);

    std::vector<unsigned char> hello = client_hello("vpn01");
    const auto it = std::search(hello.begin(), hello.end(), std::begin("vpn01"), std::end("vpn01") - 1);
    ASSERT_NE(it, hello.end());
    // Before the name stand the two list size bytes, the type and the two name size bytes, so it -
    // 4 turns 8 into 9. The extension's own length is unchanged, so the library still hands it
    // over and the mismatch is left for the parser to find.
    ++*(it - 4);  // low byte of the server_name list length

    LogCapture log;
    EXPECT_EQ(server_alert_for(ctx, hello), SSL_AD_INTERNAL_ERROR);
    // The name after SNI= is empty because parsing failed before one was read.
    EXPECT_EQ(log.lines, std::vector<std::string>{"SNI exception in OpenSSLContext, SNI= : bad name list size\n"});
    EXPECT_TRUE(sni.names.empty());
}

TEST(ClientHelloCallback, HandlerOutcomesDecideTheAlert)
{
    InitProcess::Init init;  // registers the ex-data slots the callbacks read
    FakeSni sni;
    auto c = server_config();
    c->set_sni_handler(&sni);
    auto ctx = build_quiet(c);
    LogCapture log;

    // Unknown name: unrecognized_name, nothing logged.
    EXPECT_EQ(server_alert_for(ctx, client_hello("vpn01")), SSL_AD_UNRECOGNIZED_NAME);
    EXPECT_EQ(sni.names, std::vector<std::string>{"vpn01"});
    // The handler is given the very configuration the context was built from.
    EXPECT_EQ(sni.seen_config, c.get());
    EXPECT_TRUE(log.lines.empty());

    // A throwing handler: its text is logged and the hello refused with internal_error.
    sni.throw_text = "boom";
    EXPECT_EQ(server_alert_for(ctx, client_hello("vpn02")), SSL_AD_INTERNAL_ERROR);
    // An exact match, so the unknown name before it added no line of its own.
    EXPECT_EQ(log.lines, std::vector<std::string>{"SNI HANDLER ERROR: boom\n"});

    // No server_name: the handler is not asked and the handshake goes on (no alert yet).
    sni.names.clear();
    EXPECT_EQ(server_alert_for(ctx, client_hello("")), -1);
    EXPECT_TRUE(sni.names.empty());
}

}  // namespace
}  // namespace corvane
