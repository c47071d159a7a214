// The core log spool as the extension feeds it: arrays of 200 core log records sent with
// appendCoreLogLines: over an in-process XPC connection to the agent's service, until the spool has
// written them (formatting on the connection's thread, the hop to the spool's queue, the folder check,
// the size check, open, append, close, and the rotations they lead to). Against, in the same run: the
// same array sent there and back as a bare platform call, and the same formatted bytes appended to a
// file with one raw write() on an O_APPEND descriptor. Runs in the platform's sandbox.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <string>

#include "agent/core_log_spool.hpp"
#include "agent/user_agent_service.hpp"
#include "bench/support/packet_bench.hpp"
#include "bench/support/xpc_echo.hpp"
#include "platform/testing/sandbox.hpp"
#include "shared/code_requirement.hpp"

namespace {

namespace fd = platform::foundation;
using Error = CRVNUserAgentXPC::Error;

const char* const kProgram = "agent_core_log_spool";
constexpr std::uint32_t kAppLabel = 7;
constexpr std::size_t kRecords = 200;

// 200 records as the core logs them: a time in milliseconds, a TAB and a line of about 100 bytes.
fd::Array records()
{
    fd::Array lines;
    for (std::size_t i = 0; i < kRecords; ++i) {
        std::string line = std::to_string(1764788709000 + i * 7);
        line += "\tSession: TCP recv 1400 bytes from [AF_INET]198.51.100.";
        line += std::to_string(i % 250);
        line += ":1194 (sequence ";
        line += std::to_string(i);
        line += ", keepalive due in 10 s)";
        lines.emplace_back(std::move(line));
    }
    return lines;
}

}  // namespace

int main(int argc, char** argv)
{
    platform::testing::Sandbox sandbox;
    sandbox.codeSigning().setIdentity(kAppLabel, std::string(crvn_shared::kTeamId), std::string(crvn_shared::kAppIdentifier));
    auto spool = std::make_shared<companion::CoreLogSpool>(sandbox.home() / "log");
    auto service = std::make_shared<companion::UserAgentService>(nullptr, spool);
    auto agentListener = platform::xpc::Listener::create(kAgentServiceName);
    agentListener->setDelegate(service);
    agentListener->resume();
    const corvane::bench::EchoService echoService("corvane.bench.echo");
    auto agent = corvane::bench::dial<CRVNUserAgentXPC>(kProgram, kAgentServiceName, kAppLabel);
    auto echo = corvane::bench::dial<corvane::bench::BenchEcho>(kProgram, "corvane.bench.echo", kAppLabel);

    const fd::Value lines(records());
    const std::string bytes = companion::formatCoreLogRecords(*lines.asArray(), platform::dispatch::wallNow());
    const auto rawPath = sandbox.root() / "raw.log";
    const int raw = ::open(rawPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (raw < 0)
        corvane::bench::die(kProgram, "cannot open the raw file");

    const auto throughService = [&](std::size_t) {
        std::promise<bool> done;
        agent->appendCoreLogLines(lines, [&](bool ok, Error e) { done.set_value(ok && !e); });
        const bool ok = done.get_future().get();
        spool->drain();
        return ok;
    };
    const auto echoOfTheArray = [&](std::size_t) {
        std::promise<bool> done;
        echo->echo(lines, [&](fd::Value back) { done.set_value(back.asArray() && back.asArray()->size() == kRecords); });
        return done.get_future().get();
    };
    const auto rawWrite = [&](std::size_t) {
        // Kept as small as the spool keeps its log, without the spool's copy.
        if (::lseek(raw, 0, SEEK_END) > static_cast<off_t>(companion::kCoreLogRotateBytes) && ::ftruncate(raw, 0) != 0)
            return false;
        return ::write(raw, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    };

    std::vector<corvane::bench::Case> cases;
    cases.push_back({"200 records vs bare call", bytes.size(),
                     {{"appendCoreLogLines until written", throughService}, {"echo of the same array", echoOfTheArray}}, 1, true});
    cases.push_back({"200 records vs raw write", bytes.size(),
                     {{"appendCoreLogLines until written", throughService}, {"O_APPEND write()", rawWrite}}, 1, true});
    const int status = corvane::bench::run_cases(kProgram, cases, argc, argv);
    ::close(raw);
    return status;
}
