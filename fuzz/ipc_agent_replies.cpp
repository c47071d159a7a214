// Random answers of the user agent to the extension's six synchronous requests, over a real connection
// in the platform's sandbox: the first byte picks the request, the rest becomes what the agent answers
// (fields and result code, profile text, certificate or signature text, an error). Whatever comes back,
// a request returns, a credential load returns fields only with result 0 and only non-empty string
// values, and a certificate or signature request either returns text and leaves the error text alone
// or returns nothing with an error text.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "extension/ipc/keychain_helper.hpp"
#include "platform/testing/sandbox.hpp"
#include "platform/xpc/listener.hpp"
#include "shared/user_agent_xpc.hpp"
#include "tests/support/recording_user_agent.hpp"

namespace {

namespace fd = platform::foundation;
namespace xpc = platform::xpc;
using Error = CRVNUserAgentXPC::Error;

// Hands out the input's bytes as the agent's answers.
class Script {
public:
    void reset(const std::uint8_t* data, std::size_t size)
    {
        data_ = data;
        size_ = size;
    }
    std::uint8_t byte() { return size_ ? (--size_, *data_++) : 0; }
    std::string text()
    {
        // The length byte is taken first: the arguments of a call are evaluated in no fixed order.
        const std::size_t wanted = byte() % 24;
        const std::size_t n = std::min<std::size_t>(wanted, size_);
        std::string out(reinterpret_cast<const char*>(data_), n);
        data_ += n;
        size_ -= n;
        return out;
    }
    Error error()
    {
        if (byte() % 3 != 0)
            return std::nullopt;
        return fd::Error{"corvane.client.app.companiond", static_cast<std::int8_t>(byte()), text()};
    }
    fd::Value value()
    {
        switch (byte() % 5) {
        case 0:
            return fd::Value();
        case 1:
            return fd::Value(text());
        case 2:
            return fd::Value(static_cast<std::int64_t>(static_cast<std::int8_t>(byte())));
        case 3:
            return fd::Value(fd::Array{fd::Value(text())});
        default: {
            fd::Dictionary fields;
            for (int i = byte() % 4; i > 0; --i) {
                std::string key = text();
                fields.set(std::move(key), byte() % 2 ? fd::Value(text()) : fd::Value(std::int64_t{1}));
            }
            return fd::Value(fields);
        }
        }
    }

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// The requests under test answer from the script; every other method answers at once with nothing.
class ScriptedAgent final : public corvane::test::RecordingUserAgent {
public:
    explicit ScriptedAgent(Script& script) : script_(script) {}

    void loadCredsForProfile(std::string, std::function<void(fd::Value, std::int64_t, Error)> reply) override
    {
        auto payload = script_.value();
        const std::int64_t code = script_.byte() % 6;
        reply(std::move(payload), code, script_.error());
    }
    void loadProfileBodyForProfile(std::string, std::function<void(fd::Data, Error)> reply) override
    {
        auto body = fd::Data::fromString(script_.text());
        reply(std::move(body), script_.error());
    }
    void getCertToken(std::string, TextReply reply) override { answer(reply); }
    void getCertSystemStorage(std::string, TextReply reply) override { answer(reply); }
    void signWithToken(std::string, std::string, std::string, std::string, TextReply reply) override { answer(reply); }
    void signWithSystemStorage(std::string, std::string, std::string, std::string, TextReply reply) override
    {
        answer(reply);
    }

private:
    void answer(const TextReply& reply)
    {
        std::optional<std::string> text;
        if (script_.byte() % 2)
            text = script_.text();
        reply(std::move(text), script_.error());
    }
    Script& script_;
};

class Service final : public xpc::ListenerDelegate {
public:
    explicit Service(std::shared_ptr<ScriptedAgent> agent) : agent_(std::move(agent)) {}
    bool shouldAcceptNewConnection(xpc::Listener&, std::shared_ptr<xpc::Connection> c) override
    {
        c->setExportedInterface(xpc::Interface::of<CRVNUserAgentXPC>());
        c->setExportedObject<CRVNUserAgentXPC>(agent_);
        c->resume();
        connections_.push_back(c);
        return true;
    }

private:
    const std::shared_ptr<ScriptedAgent> agent_;
    std::vector<std::shared_ptr<xpc::Connection>> connections_;
};

struct World {
    World()
    {
        listener->setDelegate(service);
        listener->resume();
        connection->setRemoteObjectInterface(xpc::Interface::of<CRVNUserAgentXPC>());
        connection->resume();
    }
    platform::testing::Sandbox sandbox;
    Script script;
    std::shared_ptr<Service> service = std::make_shared<Service>(std::make_shared<ScriptedAgent>(script));
    std::shared_ptr<xpc::Listener> listener = xpc::Listener::create("fuzz.agent");
    std::shared_ptr<xpc::Connection> connection = xpc::Connection::create("fuzz.agent");
};

World& world()
{
    static World* const instance = new World;  // kept for the run: queue threads outlive the input
    return *instance;
}

void check(bool holds)
{
    if (!holds)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    World& w = world();
    w.sandbox.log().clear();  // the sandbox keeps every line: drop the last input's
    w.script.reset(data + 1, size - 1);
    const auto& c = w.connection;
    bool failed = false;
    // No answer can carry this text: it is not UTF-8.
    const std::string untouched(1, '\xff');
    std::string error = untouched;
    std::optional<std::string> text;
    switch (data[0] % 6) {
    case 0: {
        std::int64_t result = -1;
        const auto fields = CRVNKeychainHelper::loadCredentialsForProfile("work", c, &result, &failed);
        check(fields ? result == 0 && !fields->empty() : result != 0);
        if (fields)
            for (const auto& [name, value] : *fields)
                check(value.asString() && !value.asString()->empty());
        return 0;
    }
    case 1: {
        const auto body = CRVNKeychainHelper::loadProfileBodyForProfile("work", c, &failed);
        check(!body || !body->empty());
        return 0;
    }
    case 2:
        text = CRVNKeychainHelper::tokenCertForKeyid("k", c, &failed, &error);
        break;
    case 3:
        text = CRVNKeychainHelper::keychainCertForAlias("a", c, &failed, &error);
        break;
    case 4:
        text = CRVNKeychainHelper::signTokenForKeyid("k", "ZA==", "ECDSA", "SHA256", c, &failed, &error);
        break;
    default:
        text = CRVNKeychainHelper::keychainSignForAlias("a", "ZA==", "ECDSA", "SHA256", c, &failed, &error);
        break;
    }
    check(text ? error == untouched : error != untouched);
    return 0;
}
