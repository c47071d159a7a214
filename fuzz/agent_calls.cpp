// Feeds arbitrary calls to the agent's service as its connections deliver them: the first byte picks
// a selector, the rest is the call's archive. A call whose arguments do not decode is refused before
// the service sees it; every other call must be answered by the service itself, exactly once, within a
// deadline, never by the dropped-reply failure. Runs in the platform's sandbox (memory keychain,
// temporary home), so nothing outside is touched.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "agent/user_agent_service.hpp"
#include "platform/testing/sandbox.hpp"
#include "platform/xpc/archive.hpp"
#include "platform/xpc/frame.hpp"

namespace {

class CountingSink final : public platform::xpc::detail::ReplySink {
public:
    void sendReply(std::uint64_t, platform::xpc::OutgoingFrame) override { record(true); }
    void sendFailure(std::uint64_t, std::int64_t) override { record(false); }

    // Waits for the one answer; aborts when none comes or when it is the dropped-reply failure.
    void expectOneReply()
    {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return answers_ > 0; }) || !replied_)
            std::abort();
    }

private:
    void record(bool replied)
    {
        std::lock_guard lock(mutex_);
        if (++answers_ > 1)
            std::abort();
        replied_ = replied;
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    int answers_ = 0;
    bool replied_ = false;
};

struct World {
    platform::testing::Sandbox sandbox;
    std::shared_ptr<companion::UserAgentService> service = std::make_shared<companion::UserAgentService>();
};

World& world()
{
    static World* const instance = new World;  // kept for the run: queue threads outlive the input
    return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    World& w = world();
    w.sandbox.log().clear();  // the sandbox keeps every line: drop the last input's
    const auto& methods = xpcProtocol(static_cast<CRVNUserAgentXPC*>(nullptr)).methods();
    const platform::xpc::Method& method = methods[data[0] % methods.size()];
    std::vector<platform::xpc::ArchiveNode> arguments;
    if (!platform::xpc::parseArchive(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), arguments))
        return 0;

    auto sink = std::make_shared<CountingSink>();
    std::function<void()> run;
    {
        auto reply = std::make_shared<platform::xpc::detail::ReplyState>(sink, 1);
        try {
            run = method.invoke(static_cast<CRVNUserAgentXPC*>(w.service.get()), arguments, method.argumentClasses,
                                std::move(reply));
        } catch (const platform::xpc::DecodeError&) {
            return 0;  // refused before delivery, as the connection refuses it
        }
    }
    run();
    run = nullptr;  // the service holds its own copy of the reply while it works
    sink->expectOneReply();
    return 0;
}
