// The client key files the test server makes from its server key equal those of an independent
// reference (python3-cryptography) for the same inputs, and read back through the client's own key
// reader as the key and the wrapped key.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/corvane/foundation/hex.hpp"
#include "core/corvane/openssl/crypto/static_key.hpp"
#include "tests/peer/tls_crypt_v2_wrap.hpp"
#include "tests/support/data_files.hpp"
#include "tests/support/peer_process.hpp"

namespace corvane {
namespace {

// Keys and metadata go to the reference as command-line arguments, which cannot hold zero bytes,
// hence the hex form.
std::string hex(const std::string& s)
{
    return render_hex(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

TEST(TlsCryptV2Wrap, EqualsTheReferenceAndReadsBack)
{
    std::string client_key(256, '\0');
    // As 7 is odd, i * 7 + 3 modulo 256 takes each byte value exactly once (3, 10, 17, ...), so a
    // shifted or swapped part of the key cannot go unnoticed.
    for (std::size_t i = 0; i < client_key.size(); ++i)
        client_key[i] = static_cast<char>(i * 7 + 3);
    // The type byte is built with an explicit length because "\x00" as a plain C string would be
    // empty. Key id 7 has three leading zero bytes, which must be kept.
    struct Case {
        const char* name;
        std::string metadata;
        std::optional<std::uint32_t> key_id;
    } cases[] = {
        {"plain", "", std::nullopt},
        {"metadata", std::string("\x01", 1) + "user-42 time", std::nullopt},
        {"key id", "", 0x00AB12CDu},
        {"both", std::string("\x00", 1) + std::string(300, 'm'), 7u},
    };
    const std::string server_file = test::data_path("keys/v2-server.key");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const peer::V2ClientKeyInput in{
            ConstBuffer(reinterpret_cast<const unsigned char*>(client_key.data()), client_key.size(), true), c.metadata,
            c.key_id};
        const std::string ours = peer::make_v2_client_key_file(test::read_data("keys/v2-server.key"), in);
        // The reference opens the server key file itself and takes "-" to mean no key id.
        const std::string reference =
            test::run_tool({"python3", "v2_wrap_oracle.py", server_file, hex(client_key), hex(c.metadata),
                            c.key_id ? std::to_string(*c.key_id) : "-"});
        EXPECT_EQ(ours, reference);

        TLSCryptV2ClientKey read(256, 32);
        read.parse(ours);
        EXPECT_EQ(read.key().to_string(), client_key);
        // Tag, client key, metadata, then 2 bytes of length, preceded by 4 of key id if there is
        // one: 290 bytes for "plain" and 32 + 256 + 301 + 6 = 595 for "both".
        const std::size_t wrapped = 32 + 256 + c.metadata.size() + (c.key_id ? 6 : 2);
        ASSERT_EQ(read.wrapped_key().size(), wrapped);
        // The last two bytes hold the total, themselves included, high byte first: 290 is 0x01
        // 0x22.
        EXPECT_EQ(read.wrapped_key()[wrapped - 2] << 8 | read.wrapped_key()[wrapped - 1], static_cast<int>(wrapped));
    }
}

// Each refused call has one bad size. For the metadata, 32 + 256 + 65535 + 2 = 65825 does not fit
// in 16 bits; without a key id the longest that fits is 65245 bytes.
TEST(TlsCryptV2Wrap, RefusesBadSizes)
{
    const std::string key(256, 'k');
    const std::string server(128, 's');
    const auto cb = [](const std::string& s) {
        return ConstBuffer(reinterpret_cast<const unsigned char*>(s.data()), s.size(), true);
    };
    const std::string short_key(255, 'k');
    const std::string short_server(127, 's');
    EXPECT_THROW(peer::wrap_v2_client_key(cb(server), {cb(short_key), "", std::nullopt}), std::invalid_argument);
    EXPECT_THROW(peer::wrap_v2_client_key(cb(short_server), {cb(key), "", std::nullopt}), std::invalid_argument);
    EXPECT_THROW(peer::wrap_v2_client_key(cb(server), {cb(key), std::string(65535, 'm'), std::nullopt}),
                 std::invalid_argument);
    EXPECT_EQ(peer::wrap_v2_client_key(cb(server), {cb(key), "", std::nullopt}).size(), 32u + 256 + 2);
}

}  // namespace
}  // namespace corvane
