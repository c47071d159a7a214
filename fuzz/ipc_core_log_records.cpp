// Logs arbitrary texts through the core log tee and sends what it buffered to an agent stand-in that
// checks every line it gets: valid UTF-8, a time stamp and a TAB first, and no line of a record ending
// in a carriage return. Nothing may crash.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "extension/ipc/core_log_tee.hpp"
#include "platform/foundation/unicode.hpp"
#include "platform/log/sink.hpp"
#include "tests/support/recording_user_agent.hpp"

namespace {

// Keeps the unified log quiet: nothing is formatted.
class NoSink final : public platform::log::Sink {
public:
    bool accepts(platform::log::Level) const override { return false; }
    void write(const platform::log::Record&) override {}
};

void checkLine(const std::string& line)
{
    if (!platform::foundation::isValidUTF8(line))
        std::abort();
    const auto tab = line.find('\t');
    if (tab == 0 || tab == std::string::npos || line.find_first_not_of("0123456789") != tab)
        std::abort();
    std::string_view text(line);
    text.remove_prefix(tab + 1);
    std::size_t at = 0;
    while ((at = text.find('\n')) != std::string_view::npos) {
        if (at > 0 && text[at - 1] == '\r')
            std::abort();
        text.remove_prefix(at + 1);
    }
    if (!text.empty() && text.back() == '\r')
        std::abort();
}

// Checks every line it gets and answers YES, keeping nothing.
class CheckingAgent final : public corvane::test::RecordingUserAgent {
public:
    void appendCoreLogLines(platform::foundation::Value lines, std::function<void(bool, Error)> reply) override
    {
        const auto* array = lines.asArray();
        if (!array)
            std::abort();
        for (const auto& line : *array) {
            if (!line.asString())
                std::abort();
            checkLine(*line.asString());
        }
        reply(true, std::nullopt);
    }
};

struct Fixture {
    Fixture()
    {
        platform::log::installSink(std::make_shared<NoSink>());
        tee = CoreLogTee::create([this](std::uint32_t, auto) -> std::shared_ptr<CRVNUserAgentXPC> { return agent; });
        tee->setCoreLogSessionOwner(1);
    }
    std::shared_ptr<CheckingAgent> agent = std::make_shared<CheckingAgent>();
    std::shared_ptr<CoreLogTee> tee;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Fixture* const fixture = new Fixture();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    fixture->tee->logAndBufferLines(platform::log::Logger::get("corvane.connect", "ne.core"), text);
    // The agent answers at once, so the send is settled when this returns.
    fixture->tee->flushCoreLogToAgent();
    return 0;
}
