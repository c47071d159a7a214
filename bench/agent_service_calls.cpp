// The agent's service over an in-process XPC connection, against a bare platform call of the same
// size on the same kind of connection, in one run: a credential load (the call, the service's hop to
// its work queue, the keychain read, the entry's parse, the reply's dictionary) against an echo of a
// dictionary of the same size; and a P-256 token signature (the call, the hop, the identity query, the
// key choice and SecKeyCreateSignature) against that echo plus a raw EVP_DigestSign with the same key.
// Runs in the platform's sandbox: the memory keychain and a token folder holding the test PKI's P-256
// client identity.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>

#include "agent/credential_store.hpp"
#include "agent/user_agent_service.hpp"
#include "bench/support/packet_bench.hpp"
#include "bench/support/xpc_loopback.hpp"
#include "platform/foundation/base64.hpp"
#include "platform/runtime/layout.hpp"
#include "platform/security/keychain.hpp"
#include "platform/xpc/listener.hpp"
#include "shared/code_requirement.hpp"
#include "platform/testing/sandbox.hpp"
#include "shared/cf_wrap.hpp"

namespace {

namespace fd = platform::foundation;
namespace sec = platform::security;
using Error = CRVNUserAgentXPC::Error;

const char* const kProgram = "agent_service_calls";
constexpr std::uint32_t kAppLabel = 7;

// The profile whose value has `size` bytes. (Appending, not "p" + to_string: g++ 12 warns falsely there.)
std::string profileFor(std::size_t size)
{
    std::string name = "p";
    name.append(std::to_string(size));
    return name;
}

// The bare call: one dictionary there and back, answered at once on the connection's queue.
class BenchEcho {
public:
    virtual ~BenchEcho() = default;
    virtual void echo(fd::Value value, std::function<void(fd::Value)> reply) = 0;
};
const platform::xpc::Protocol& xpcProtocol(BenchEcho*);

class BenchEchoProxy final : public platform::xpc::Proxy<BenchEcho> {
public:
    using Proxy::Proxy;
    void echo(fd::Value value, std::function<void(fd::Value)> reply) override
    {
        call<&BenchEcho::echo>(std::move(value), std::move(reply));
    }
};

class EchoServer final : public BenchEcho {
public:
    void echo(fd::Value value, std::function<void(fd::Value)> reply) override { reply(std::move(value)); }
};

template <typename P>
std::shared_ptr<P> dial(const char* service)
{
    platform::xpc::Connection::Options options;
    options.testSessionLabel = kAppLabel;
    auto connection = platform::xpc::Connection::create(service, options);
    connection->setRemoteObjectInterface(platform::xpc::Interface::of<P>());
    connection->resume();
    return connection->remoteObjectProxyWithErrorHandler<P>(
        [](const fd::Error& e) { corvane::bench::die(kProgram, e.description.c_str()); });
}

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const platform::xpc::Protocol& xpcProtocol(BenchEcho*)
{
    static const auto protocol = platform::xpc::Protocol::make<BenchEcho, BenchEchoProxy>({
        platform::xpc::method<&BenchEcho::echo>("echo:reply:"),
    });
    return protocol;
}

}  // namespace

int main(int argc, char** argv)
{
    platform::testing::Sandbox sandbox;
    sandbox.codeSigning().setIdentity(kAppLabel, std::string(crvn_shared::kTeamId),
                                      std::string(crvn_shared::kAppIdentifier));
    auto service = std::make_shared<companion::UserAgentService>();
    auto agentListener = platform::xpc::Listener::create(kAgentServiceName);
    agentListener->setDelegate(service);
    agentListener->resume();
    auto echoDelegate = std::make_shared<corvane::bench::ExportingDelegate<BenchEcho>>(std::make_shared<EchoServer>());
    auto echoListener = platform::xpc::Listener::create("corvane.bench.echo");
    echoListener->setDelegate(echoDelegate);
    echoListener->resume();
    auto agent = dial<CRVNUserAgentXPC>(kAgentServiceName);
    auto echo = dial<BenchEcho>("corvane.bench.echo");
    const std::string pki = CRVN_SOURCE_DIR "/tests/data/pki/";
    const std::string ecKey = readFile(pki + "client-ec.key");
    const auto tokens = sandbox.layout().tokenDirectory(::getuid());
    std::filesystem::create_directories(tokens);
    std::ofstream(tokens / "ec.pem") << readFile(pki + "client-ec.crt") << ecKey;

    // The key id of the identity, as the agent names it.
    const std::string keyId = [&] {
        sec::SecItemQuery query;
        query.itemClass = sec::SecClass::Identity;
        query.accessGroup = sec::kSecAttrAccessGroupToken;
        query.matchLimit = sec::SecMatchLimit::One;
        query.returnAttributes = true;
        crvn_utils::CFWrap<fd::CFTypeRef> result;
        if (sec::SecItemCopyMatching(query, result.out()) != sec::errSecSuccess)
            corvane::bench::die(kProgram, "no token identity");
        const auto hash = static_cast<fd::CFDataRef>(
            fd::CFDictionaryGetValue(static_cast<fd::CFDictionaryRef>(result.get()), sec::kSecAttrPublicKeyHash));
        std::string hex;
        for (fd::CFIndex i = 0; i < fd::CFDataGetLength(hash); ++i) {
            static constexpr char kHex[] = "0123456789abcdef";
            hex.push_back(kHex[fd::CFDataGetBytePtr(hash)[i] >> 4]);
            hex.push_back(kHex[fd::CFDataGetBytePtr(hash)[i] & 0xf]);
        }
        return hex;
    }();

    BIO* bio = BIO_new_mem_buf(ecKey.data(), static_cast<int>(ecKey.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!key)
        corvane::bench::die(kProgram, "cannot read the P-256 key");

    const auto loadThroughService = [&](std::size_t size) {
        const std::string profile = profileFor(size);
        std::promise<bool> done;
        agent->loadCredsForProfile(profile, [&](fd::Value fields, std::int64_t result, Error) {
            done.set_value(result == 0 && fields.asDictionary() && fields.asDictionary()->size() == 1);
        });
        return done.get_future().get();
    };
    // The reply the load gives, sent there and back.
    const auto echoOfSize = [&](std::size_t size) {
        std::promise<bool> done;
        echo->echo(fd::Value(fd::Dictionary{{"password", fd::Value(std::string(size, 'v'))}}),
                   [&](fd::Value back) { done.set_value(back.asDictionary() != nullptr); });
        return done.get_future().get();
    };

    const std::string message(32, 'm');
    const std::string messageB64 = fd::base64Encode(message);
    const auto signThroughService = [&](std::size_t) {
        std::promise<bool> done;
        agent->signWithToken(keyId, messageB64, "ECDSA", "SHA256", [&](std::optional<std::string> signature, Error e) {
            done.set_value(signature && !e);
        });
        return done.get_future().get();
    };
    const auto signBare = [&](std::size_t) {
        if (!echoOfSize(96))  // a Base64 DER signature of P-256 is about that long
            return false;
        unsigned char signature[80];
        std::size_t length = sizeof signature;
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        const bool ok = EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                        EVP_DigestSign(ctx, signature, &length, reinterpret_cast<const unsigned char*>(message.data()),
                                       message.size()) == 1;
        EVP_MD_CTX_free(ctx);
        return ok;
    };

    std::vector<corvane::bench::Case> cases;
    for (const std::size_t size : {64, 1024}) {
        companion::FieldMap fields;
        fields.emplace("password", corvane::SecretString(std::string(size, 'v')));
        if (companion::saveCredentials(profileFor(size), fields) != CredStoreOk)
            corvane::bench::die(kProgram, "cannot save the credentials");
        cases.push_back({"credential load", size, {{"service load", loadThroughService}, {"echo of the same size", echoOfSize}}, 1, true});
    }
    cases.push_back({"P-256 signature", message.size(),
                     {{"service sign", signThroughService}, {"echo + EVP_DigestSign", signBare}}, 1, true});
    const int status = corvane::bench::run_cases(kProgram, cases, argc, argv);
    EVP_PKEY_free(key);
    return status;
}
