// Our data-channel packets against an independent implementation: tests/data/protocol/dc_oracle.py
// builds every layout with python3-cryptography from the same keys, ids, IVs and headers (after checking
// itself on published vectors). Our packets must equal its bytes, it must open ours, and we must open
// its packets: CBC+HMAC for each CBC cipher, each digest and the "none" variants; AEAD with and without
// the data-packet header; epoch keys, including a packet of a later epoch that moves our receiver and
// sender to it.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/corvane/protocol/crypto_aead_epoch.hpp"
#include "tests/core/openssl/crypto/crypto_test_util.hpp"
#include "tests/core/protocol/data_channel_fixture.hpp"
#include "tests/support/data_files.hpp"
#include "tests/support/peer_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane {
namespace {

using namespace test;
namespace CA = CryptoAlgs;
constexpr std::time_t NOW = 1700000000;

struct OracleResult {
    Bytes packet;
    Bytes opened;  // what it found in ours; empty when we gave none
};

// Runs the script on the case lines and returns its answers by case name. The Debian interpreter is
// named on purpose: it is the one that scripts/bootstrap gives python3-cryptography.
std::map<std::string, OracleResult> run_oracle(const std::string& cases)
{
    TempDir dir;
    const std::string out =
        run_tool({"/usr/bin/python3", data_path("protocol/dc_oracle.py"), dir.write("cases.txt", cases).string()});
    std::map<std::string, OracleResult> results;
    std::istringstream lines(out);
    std::string name, packet, opened;
    while (lines >> name && name != "done") {
        lines >> packet >> opened;
        results[name] = {from_hex(packet.substr(7)), opened == "opened=-" ? Bytes{} : from_hex(opened.substr(7))};
    }
    EXPECT_EQ(name, "done") << out;
    return results;
}

struct Case {
    std::string name;
    Bytes payload;
    Bytes ours;
    const unsigned char* header;
};

std::string slot_hex(const Bytes& block, std::size_t n)
{
    return to_hex(block.data() + 64 * n, 64);
}

class DataChannelOracle : public ::testing::Test {
protected:
    void SetUp() override { allow_all_dc_algs(); }

    // Seals `payload` with our client, adds the case line, and keeps what to check.
    // `sealed_with` names inputs that only the sealing fixed (the IV drawn).
    void add(Side& client, const std::string& name, const std::string& line, const Bytes& payload,
             const unsigned char* header, const std::function<std::string()>& sealed_with = {})
    {
        BufferAllocated buf = packet(*frame, payload);
        client.dc->encrypt(buf, header);
        cases_.push_back({name, payload, bytes_of(buf), header});
        text_ << name << ' ' << line << (sealed_with ? sealed_with() : "") << " payload=" << to_hex(payload)
              << " ours=" << to_hex(bytes_of(buf)) << (header ? " header=" + to_hex(header, 4) : "") << '\n';
    }

    // Compares our packets with the oracle's and opens the oracle's with the server side.
    void check(std::map<std::string, Side>& servers)
    {
        const auto results = run_oracle(text_.str());
        for (const Case& c : cases_) {
            SCOPED_TRACE(c.name);
            const auto it = results.find(c.name);
            ASSERT_NE(it, results.end());
            EXPECT_EQ(to_hex(it->second.packet), to_hex(c.ours));
            EXPECT_EQ(it->second.opened, c.payload);
            BufferAllocated theirs = packet(*frame, it->second.packet);
            Side& server = servers.at(c.name.substr(0, c.name.rfind('#')));
            ASSERT_EQ(server.dc->decrypt(theirs, NOW, c.header), Error::SUCCESS);
            EXPECT_EQ(bytes_of(theirs), c.payload);
        }
        cases_.clear();
        text_.str("");
    }

    Frame::Ptr frame{new Frame};
    Bytes block = key_block(7);
    std::vector<Case> cases_;
    std::ostringstream text_;
};

TEST_F(DataChannelOracle, CbcHmacLayouts)
{
    std::map<std::string, Side> servers;
    for (CA::Type cipher : {CA::AES_128_CBC, CA::AES_192_CBC, CA::AES_256_CBC, CA::DES_EDE3_CBC, CA::NONE}) {
        for (CA::Type digest : {CA::NONE, CA::MD5, CA::SHA1, CA::SHA224, CA::SHA256, CA::SHA384, CA::SHA512}) {
            const CryptoDCChoice choice(cipher, digest, KeyDerivation::CRVN_PRF, false);
            const RCPtr<CountingRandom> rng(new CountingRandom(static_cast<unsigned char>(cipher * 16 + digest)));
            Side client = make_side(choice, true, block, frame, rng);
            const std::string key = std::string("chm/") + CA::name(cipher) + "/" + CA::name(digest);
            servers[key] = make_side(choice, false, block, frame);
            unsigned id = 0;
            for (std::size_t size : {1, 15, 16, 100}) {
                std::ostringstream line;
                line << "chm cipher=" << CA::name(cipher) << " digest=" << CA::name(digest)
                     << " ckey=" << slot_hex(block, 0) << " hkey=" << slot_hex(block, 1) << " id=" << ++id;
                const Bytes payload = payload_of(size, static_cast<unsigned char>(size));
                // The IV is what the source handed out last.
                add(client, key + "#" + std::to_string(size), line.str(), payload, nullptr,
                    [&] { return " iv=" + (cipher == CA::NONE ? std::string() : to_hex(rng->last())); });
            }
        }
    }
    check(servers);
}

TEST_F(DataChannelOracle, AeadLayouts)
{
    std::map<std::string, Side> servers;
    for (CA::Type cipher : {CA::AES_128_GCM, CA::AES_192_GCM, CA::AES_256_GCM, CA::CHACHA20_POLY1305}) {
        for (const unsigned char* header : {v2_header(), static_cast<const unsigned char*>(nullptr)}) {
            const CryptoDCChoice choice(cipher, CA::NONE, KeyDerivation::CRVN_PRF, false);
            Side client = make_side(choice, true, block, frame);
            const std::string key = std::string("aead/") + CA::name(cipher) + (header ? "/v2" : "/v1");
            servers[key] = make_side(choice, false, block, frame);
            unsigned id = 0;
            for (std::size_t size : {1, 16, 1000}) {
                std::ostringstream line;
                line << "aead cipher=" << CA::name(cipher) << " ckey=" << slot_hex(block, 0)
                     << " hkey=" << slot_hex(block, 1) << " id=" << ++id;
                add(client, key + "#" + std::to_string(size), line.str(), payload_of(size, 3), header);
            }
        }
    }
    check(servers);
}

TEST_F(DataChannelOracle, EpochLayoutsAndAPeerThatMovesOn)
{
    std::map<std::string, Side> servers;
    std::map<std::string, Side> clients;
    for (CA::Type cipher : {CA::AES_128_GCM, CA::AES_192_GCM, CA::AES_256_GCM, CA::CHACHA20_POLY1305}) {
        const CryptoDCChoice choice(cipher, CA::NONE, KeyDerivation::TLS_EKM, true);
        const std::string key = std::string("epoch/") + CA::name(cipher);
        Side& client = clients[key] = make_side(choice, true, block, frame);
        servers[key] = make_side(choice, false, block, frame);
        for (unsigned counter = 1; counter <= 2; ++counter) {
            std::ostringstream line;
            line << "epoch cipher=" << CA::name(cipher) << " secret=" << slot_hex(block, 0)
                 << " epoch=1 counter=" << counter;
            add(client, key + "#" + std::to_string(counter), line.str(), payload_of(40 * counter, 9), v2_header());
        }
    }
    check(servers);

    // The oracle, as the server, sends from epoch 5 (its send secret is our receive slot); our client
    // opens that, which moves its receiver and its sender to epoch 5, and its answer must be what the
    // oracle makes for epoch 5.
    std::ostringstream peer;
    for (const auto& [key, client] : clients)
        peer << key << "#peer epoch cipher=" << key.substr(key.find('/') + 1) << " secret=" << slot_hex(block, 2)
             << " epoch=5 counter=1 header=" << to_hex(v2_header(), 4) << " payload=" << to_hex(payload_of(77))
             << '\n';
    const auto from_peer = run_oracle(peer.str());
    for (auto& [key, client] : clients) {
        SCOPED_TRACE(key);
        BufferAllocated buf = packet(*frame, from_peer.at(key + "#peer").packet);
        ASSERT_EQ(client.dc->decrypt(buf, NOW, v2_header()), Error::SUCCESS);
        EXPECT_EQ(bytes_of(buf), payload_of(77));
        std::ostringstream line;
        line << "epoch cipher=" << key.substr(key.find('/') + 1) << " secret=" << slot_hex(block, 0)
             << " epoch=5 counter=1";
        add(client, key + "#5", line.str(), payload_of(33), v2_header());
    }
    check(servers);
}

}  // namespace
}  // namespace corvane
