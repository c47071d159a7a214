// Random posture payloads from the server and random helper answers, through the router and a real
// helper connection in the platform's sandbox: two bytes give the payload's length, the payload
// follows, the rest is what the helper answers (to the posture request and to both external-key
// requests). Every answer the router sends the server must parse as a JSON object holding
// "dpc_response"; the external-key requests either succeed or say why.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "extension/ipc/dpc_router.hpp"
#include "tests/extension/ipc/helper_test_support.hpp"

namespace {

struct World {
    World() { sandbox.consoleUser().set(501, "fuzzer"); }
    platform::testing::Sandbox sandbox;
    std::shared_ptr<ipc_test::ScriptedHelper> helper = ipc_test::ScriptedHelper::start(sandbox);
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
    if (size < 2)
        return 0;
    World& w = world();
    w.sandbox.log().clear();  // the sandbox keeps every line: drop the last input's
    const std::size_t length = std::min<std::size_t>((data[0] << 8 | data[1]), size - 2);
    const std::string payload(reinterpret_cast<const char*>(data + 2), length);
    const std::string answer(reinterpret_cast<const char*>(data + 2 + length), size - 2 - length);
    w.helper->answer(answer);

    const auto delegate = std::make_shared<ipc_test::RecordingRouterDelegate>();
    const auto router = DpcRouter::initWithDelegate(delegate);
    router->processDpc1Payload(payload);
    std::string cert, chain, error;
    const bool haveCert = router->processEpkiCert(&cert, &chain, &error);
    check(haveCert ? error.empty() : !error.empty());
    error.clear();
    const std::string signature = router->processEpkiSignDigestB64("ZA==", "RSA_PKCS1_PADDING", "SHA256", "-1", &error);
    check(signature.empty() != error.empty());
    w.sandbox.clock().settle();

    for (const auto& call : delegate->calls()) {
        if (call == "certcheck")
            continue;
        constexpr std::string_view kPrefix = "send dpc1 ";
        check(call.starts_with(kPrefix));
        Json::Value message;
        std::string errors;
        check(parseJson(std::string_view(call).substr(kPrefix.size()), message, errors));
        check(message.isObject() && message.isMember("dpc_response"));
    }
    w.helper->forgetRequests();
    return 0;
}
