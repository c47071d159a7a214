// The core log tee, in one run against its ceilings:
// - 10,000 lines from logCore to the agent's replies (buffering, the sends of 200 records over an
//   in-process XPC connection, the agent's answers; a flush delay, when one is due, passes on the manual
//   clock) against
//   bare appendCoreLogLines calls with the same arrays on the same kind of connection;
// - logCore alone (the record, the buffer and its limits; the unified log keeps nothing) against a push
//   of a string of the same size onto a locked deque with the same cap.
// Runs in the platform's sandbox.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "bench/support/packet_bench.hpp"
#include "bench/support/xpc_echo.hpp"
#include "extension/ipc/core_log_tee.hpp"
#include "extension/tun/tunnel_log.hpp"
#include "platform/log/sink.hpp"
#include "platform/testing/sandbox.hpp"
#include "tests/support/recording_user_agent.hpp"

namespace {

namespace fd = platform::foundation;
namespace xpc = platform::xpc;
using namespace std::chrono_literals;

const char* const kProgram = "ipc_core_log_tee";
constexpr std::size_t kLines = 10000;
constexpr std::size_t kLineSize = 100;

class NoSink final : public platform::log::Sink {
public:
    bool accepts(platform::log::Level) const override { return false; }
    void write(const platform::log::Record&) override {}
};

// Counts the records it gets and answers YES.
class CountingAgent final : public corvane::test::RecordingUserAgent {
public:
    void appendCoreLogLines(fd::Value lines, std::function<void(bool, Error)> reply) override
    {
        {
            std::lock_guard<std::mutex> g(mutex_);
            records_ += lines.asArray() ? lines.asArray()->size() : 0;
            changed_.notify_all();
        }
        reply(true, std::nullopt);
    }
    std::size_t records()
    {
        std::lock_guard<std::mutex> g(mutex_);
        return records_;
    }
    // Waits a little for the count to pass `seen`.
    void waitPast(std::size_t seen)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, 2ms, [&] { return records_ > seen; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t records_ = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    platform::testing::Sandbox sandbox;
    platform::log::installSink(std::make_shared<NoSink>());

    const auto agent = std::make_shared<CountingAgent>();
    auto listener = xpc::Listener::create("corvane.bench.agent");
    // The listener holds its delegate weakly.
    const auto agentDelegate = std::make_shared<corvane::bench::ExportingDelegate<CRVNUserAgentXPC>>(agent);
    listener->setDelegate(agentDelegate);
    listener->resume();
    const auto connection = xpc::Connection::create("corvane.bench.agent");
    connection->setRemoteObjectInterface(xpc::Interface::of<CRVNUserAgentXPC>());
    connection->resume();
    const auto fail = [](const fd::Error& e) { corvane::bench::die(kProgram, e.description.c_str()); };
    const auto proxy = connection->remoteObjectProxyWithErrorHandler<CRVNUserAgentXPC>(fail);

    const auto tee = CoreLogTee::create(
        [&](std::uint32_t, auto onError) -> std::shared_ptr<CRVNUserAgentXPC> {
            return connection->remoteObjectProxyWithErrorHandler<CRVNUserAgentXPC>(std::move(onError));
        });
    tee->setCoreLogSessionOwner(1);
    tee->installAsLogSinks();
    sandbox.clock().settle();

    const std::string line(kLineSize - 1, 'l');
    const std::string text = line + "\n";
    // Lines come in bursts of one send each (faster, the buffer would drop the oldest): the 200th line
    // of a burst sends it at once, and the next burst follows the agent's answer.
    const auto teeToAgent = [&](std::size_t) {
        for (std::size_t sent = 0; sent < kLines; sent += CoreLogTee::kMaxRecordsPerSend) {
            const std::size_t target = agent->records() + CoreLogTee::kMaxRecordsPerSend;
            for (std::size_t i = 0; i < CoreLogTee::kMaxRecordsPerSend; ++i)
                logCore(text);
            for (std::size_t seen = agent->records(); seen < target; seen = agent->records()) {
                agent->waitPast(seen);
                // A burst that came while the previous send was still in flight waits for the flush
                // delay, which passes on the manual clock.
                if (agent->records() == seen)
                    sandbox.clock().advance(CoreLogTee::kFlushDelay);
            }
        }
        return true;
    };

    // The same arrays, sent one after the other.
    std::vector<fd::Value> arrays;
    for (std::size_t sent = 0; sent < kLines; sent += CoreLogTee::kMaxRecordsPerSend)
        arrays.emplace_back(fd::Array(CoreLogTee::kMaxRecordsPerSend, fd::Value("1735689600000\t" + line)));
    const auto bareCalls = [&](std::size_t) {
        for (const auto& array : arrays) {
            std::promise<bool> done;
            proxy->appendCoreLogLines(array, [&](bool accepted, CRVNUserAgentXPC::Error) { done.set_value(accepted); });
            if (!done.get_future().get())
                return false;
        }
        return true;
    };

    // logCore alone: a send stays in flight (the agent holds it), so no flush takes the records away.
    const auto holding = std::make_shared<corvane::test::RecordingUserAgent>();
    holding->setAnswer(corvane::test::RecordingUserAgent::Answer::Hold);
    const auto bufferOnly = CoreLogTee::create(
        [holding](std::uint32_t, auto) -> std::shared_ptr<CRVNUserAgentXPC> { return holding; });
    bufferOnly->setCoreLogSessionOwner(1);
    const auto& coreLogger = platform::log::Logger::get("corvane.connect", "ne.core");
    const auto logAlone = [&](std::size_t) {
        bufferOnly->logAndBufferLines(coreLogger, text);
        return true;
    };
    std::mutex dequeMutex;
    std::deque<std::string> deque;
    const auto dequePush = [&](std::size_t) {
        std::string record = "1735689600000\t" + line;
        std::lock_guard<std::mutex> g(dequeMutex);
        deque.push_back(std::move(record));
        if (deque.size() > CoreLogTee::kMaxRecords)
            deque.pop_front();
        return true;
    };

    std::vector<corvane::bench::Case> cases;
    cases.push_back({"10,000 lines to the agent", kLineSize,
                     {{"logCore -> tee -> agent", teeToAgent}, {"bare calls, same arrays", bareCalls}}, kLines, true});
    cases.push_back({"logCore alone", kLineSize, {{"logCore", logAlone}, {"locked deque push", dequePush}}, 1, false});
    const int status = corvane::bench::run_cases(kProgram, cases, argc, argv);
    setCoreLogSink(nullptr);
    setTunnelLogSink(nullptr, false);
    return status;
}
