#include <openssl/bio.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <functional>
#include <numeric>

#include "core/corvane/openssl/crypto/static_key.hpp"
#include "tests/support/expect_what.hpp"
#include "tests/support/log_capture.hpp"

namespace corvane {
namespace {

std::string hex_lines(std::size_t bytes, bool upper = false, std::size_t per_line = 16, unsigned char start = 0)
{
    static const char* lo = "0123456789abcdef";
    static const char* up = "0123456789ABCDEF";
    const char* digits = upper ? up : lo;
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i) {
        const auto b = static_cast<unsigned char>(start + i);
        out += digits[b >> 4];
        out += digits[b & 15];
        if ((i + 1) % per_line == 0 || i + 1 == bytes)
            out += '\n';
    }
    return out;
}

const std::string BEGIN = "-----BEGIN Corvane Static key V1-----\n";
const std::string END = "-----END Corvane Static key V1-----\n";

std::string what_of(const std::function<void()>& fn)
{
    return test::what_of(fn, "ok");
}

TEST(CorvaneStaticKey, ParseTable)
{
    const std::string key = hex_lines(256);
    std::string crlf;
    for (char c : BEGIN + key + END)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    struct Case {
        const char* name;
        std::string text;
        const char* result;
    };
    const Case cases[] = {
        {"plain", BEGIN + key + END, "ok"},
        {"comments outside", "#\n# 2048 bit static key\n\n" + BEGIN + key + END + "# trailer\n", "ok"},
        {"crlf", crlf, "ok"},
        {"upper case", BEGIN + hex_lines(256, true) + END, "ok"},
        {"two blocks of 128", BEGIN + hex_lines(128) + END + BEGIN + hex_lines(128, false, 16, 128) + END, "ok"},
        {"no end line at the end of text", BEGIN + key, "static_key_parse_error"},
        {"begin line with trailing blank", "-----BEGIN Corvane Static key V1----- \n" + key + END,
         "static_key_parse_error"},
        {"255 bytes", BEGIN + hex_lines(255) + END, "static_key_parse_error"},
        {"257 bytes", BEGIN + hex_lines(257) + END, "buffer_full : allocated=1 size=256 offset=0 capacity=256 newcap=512"},
        {"comment inside", BEGIN + "# comment\n" + key + END, "parse_hex_error"},
        {"odd line", BEGIN + "abc\n" + key + END, "parse_hex_error"},
        {"blank inside line", BEGIN + "ab cd\n" + END, "parse_hex_error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CorvaneStaticKey k;
        EXPECT_EQ(what_of([&] { k.parse(c.text); }), c.result);
        if (std::string(c.result) == "ok") {
            ASSERT_EQ(k.key().size(), 256u);
            for (std::size_t i = 0; i < 256; ++i)
                ASSERT_EQ(k.key()[i], static_cast<unsigned char>(i));
            EXPECT_TRUE(k.key().flags() & BufAllocFlags::ZERO_ON_FREE);
            EXPECT_FALSE(k.key().flags() & BufAllocFlags::MAY_GROW);
        }
    }
}

TEST(CorvaneStaticKey, FailedParseKeepsPreviousKey)
{
    CorvaneStaticKey k;
    k.parse(BEGIN + hex_lines(256) + END);
    EXPECT_THROW(k.parse(BEGIN + hex_lines(100) + END), CorvaneStaticKey::static_key_parse_error);
    ASSERT_EQ(k.key().size(), 256u);
    EXPECT_EQ(k.key()[255], 255);
}

std::string pem_block(const char* name, std::size_t bytes)
{
    std::vector<unsigned char> data(bytes);
    std::iota(data.begin(), data.end(), 0);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio(bio, name, "", data.data(), static_cast<long>(data.size()));
    char* p = nullptr;
    const long n = BIO_get_mem_data(bio, &p);
    std::string out(p, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

TEST(TLSCryptV2Keys, ClientKeySizes)
{
    struct Case {
        const char* name;
        std::string text;
        const char* result;
    };
    const char* client = TLSCryptV2ClientKey::PEM_NAME;
    const Case cases[] = {
        {"288 bytes", "comment before\n" + pem_block(client, 288), "ok"},
        {"287 bytes", pem_block(client, 287), "tls_crypt_v2_client_key_bad_size"},
        {"1281 bytes", pem_block(client, 1281), "buffer_full : allocated=1 size=0 offset=0 capacity=1280 newcap=2560"},
        {"no block", "nothing here", "tls_crypt_v2_client_key_parse_error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TLSCryptV2ClientKey k(256, 32);
        EXPECT_EQ(what_of([&] { k.parse(c.text); }), c.result);
        if (std::string(c.result) == "ok") {
            ASSERT_EQ(k.key().size(), 256u);
            ASSERT_EQ(k.wrapped_key().size(), 32u);
            EXPECT_EQ(k.key()[1], 1);
            EXPECT_EQ(k.wrapped_key()[0], static_cast<unsigned char>(256 % 256));
            EXPECT_TRUE(k.wrapped_key().flags() & BufAllocFlags::ZERO_ON_FREE);
        }
    }
}

TEST(TLSCryptV2Keys, WrongNameIsLogged)
{
    test::LogCapture log;
    TLSCryptV2ClientKey k(256, 32);
    EXPECT_THROW(k.parse(pem_block(TLSCryptV2ServerKey::PEM_NAME, 288)),
                 TLSCryptV2ClientKey::tls_crypt_v2_client_key_parse_error);
    EXPECT_EQ(log.text(),
              "unexpected PEM name (got 'Corvane tls-crypt-v2 server key', expected 'Corvane tls-crypt-v2 client key')\n");
    log.lines.clear();
    EXPECT_THROW(k.parse("-----BEGIN X-----\n@@@@\n-----END X-----\n"),
                 TLSCryptV2ClientKey::tls_crypt_v2_client_key_parse_error);
    EXPECT_EQ(log.text(), "PEM decode failed\n");
}

TEST(TLSCryptV2Keys, ServerKeySizesKeepOldKeyOnFailure)
{
    const char* server = TLSCryptV2ServerKey::PEM_NAME;
    TLSCryptV2ServerKey k(128);
    k.parse(pem_block(server, 128));
    ASSERT_EQ(k.key().size(), 128u);
    EXPECT_EQ(what_of([&] { k.parse(pem_block(server, 127)); }), "tls_crypt_v2_server_key_bad_size");
    EXPECT_EQ(what_of([&] { k.parse(pem_block(server, 129)); }),
              "buffer_full : allocated=1 size=0 offset=0 capacity=128 newcap=256");
    EXPECT_EQ(what_of([&] { k.parse(pem_block(TLSCryptV2ClientKey::PEM_NAME, 128)); }),
              "tls_crypt_v2_server_key_parse_error");
    ASSERT_EQ(k.key().size(), 128u);
    EXPECT_EQ(k.key()[127], 127);
}

}  // namespace
}  // namespace corvane
