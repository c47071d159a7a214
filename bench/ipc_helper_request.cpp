// A request to the privileged helper as the extension makes it (a new pinned connection per request:
// dial, the peer's code-identity check, the call, the invalidation) against the same call on a
// connection kept open. The answer is a posture answer of a few hundred bytes. Target: at most 10
// times the call on an open connection.

#include <benchmark/benchmark.h>

#include <future>
#include <string>

#include "bench/support/packet_bench.hpp"
#include "extension/ipc/helper_client.hpp"
#include "platform/testing/sandbox.hpp"
#include "platform/xpc/constants.hpp"
#include "tests/extension/ipc/helper_test_support.hpp"

namespace {

const char* const kProgram = "ipc_helper_request";

}  // namespace

int main(int argc, char** argv)
{
    platform::testing::Sandbox sandbox;
    const auto helper = ipc_test::ScriptedHelper::start(sandbox);
    std::vector<corvane::bench::Case> cases;
    const std::string request = R"({"dpc_request":{"correlation_id":"c-1","user_id":"501","ver":"1.0"}})";
    helper->answer(R"({"dpc_response":{"certificate":{"status":true},"errors":[],"posture":")" + std::string(256, 'p') +
                   R"("}})");

    platform::xpc::Connection::Options options;
    options.flags = platform::xpc::kConnectionPrivileged;
    const auto open = platform::xpc::Connection::create(kHelperServiceName, options);
    open->setRemoteObjectInterface(platform::xpc::Interface::of<CRVNHelperXPCProtocol>());
    open->setCodeSigningRequirement(crvn_shared::requirementText(kHelperIdentifier));
    open->resume();
    const auto proxy = open->remoteObjectProxyWithErrorHandler<CRVNHelperXPCProtocol>(
        [](const platform::foundation::Error& e) { corvane::bench::die(kProgram, e.description.c_str()); });

    const auto newConnection = [&](std::size_t) {
        const std::string answer = callHelperService(
            [&](CRVNHelperXPCProtocol& h, HelperCompletion completion) {
                h.processDpcRequestJSON(request, std::move(completion));
            },
            30);
        return !answer.empty();
    };
    const auto openConnection = [&](std::size_t) {
        std::promise<bool> done;
        proxy->processDpcRequestJSON(request, [&](std::optional<std::string> answer, auto) {
            done.set_value(answer && !answer->empty());
        });
        return done.get_future().get();
    };
    cases.push_back({"posture request", request.size(),
                     {{"callHelperService", newConnection}, {"call on an open connection", openConnection}}, 1, true});
    const int status = corvane::bench::run_cases(kProgram, cases, argc, argv);
    open->invalidate();
    helper->stop();
    return status;
}
