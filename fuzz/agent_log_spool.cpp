// Random core log records through the spool's formatting and its files: every record becomes one line
// of text, a record without a TAB is written as it came (its line breaks spelled \n and \r), a dated
// record keeps its text after the TAB (spelled the same way), and the batch is the records' texts in
// order. The bytes are split into records at NUL; a record's first byte picks, now and then, an element
// that is not a string.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "agent/core_log_spool.hpp"
#include "platform/testing/sandbox.hpp"

namespace {

namespace fd = platform::foundation;

struct World {
    platform::testing::Sandbox sandbox;
    std::shared_ptr<companion::CoreLogSpool> spool = std::make_shared<companion::CoreLogSpool>(sandbox.home() / "log");
};

World& world()
{
    static World* const instance = new World;  // kept for the run: the spool's queue outlives the input
    return *instance;
}

void check(bool ok)
{
    if (!ok)
        std::abort();
}

// A record's text as the spool writes it: one line, whatever line breaks it held.
std::string oneLine(std::string_view text)
{
    std::string line;
    for (const char c : text)
        line += c == '\n' ? std::string("\\n") : c == '\r' ? std::string("\\r") : std::string(1, c);
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    World& w = world();
    w.sandbox.log().clear();  // the sandbox keeps every line: drop the last input's
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    fd::Array records;
    std::string expected;
    const auto now = platform::testing::ManualClock::kStart;
    for (std::size_t start = 0; start <= input.size();) {
        const std::size_t end = std::min(input.find('\0', start), input.size());
        const std::string record(input.substr(start, end - start));
        start = end + 1;
        if (!record.empty() && static_cast<unsigned char>(record[0]) % 17 == 0) {
            records.emplace_back(static_cast<std::int64_t>(record.size()));  // skipped: not a string
            continue;
        }
        records.emplace_back(record);
        const std::string alone = companion::formatCoreLogRecords(fd::Array{fd::Value(record)}, now);
        if (record.empty()) {
            check(alone.empty());
            continue;
        }
        check(!alone.empty() && alone.back() == '\n' && alone.find('\n') == alone.size() - 1 &&
              alone.find('\r') == std::string::npos);
        const std::size_t tab = record.find('\t');
        if (tab == std::string::npos) {
            check(alone == oneLine(record) + "\n");
        } else {
            const std::string text = " " + oneLine(record.substr(tab + 1)) + "\n";
            check(alone.front() == '[' && alone.size() >= text.size() &&
                  alone.compare(alone.size() - text.size(), text.size(), text) == 0);
        }
        expected += alone;
    }
    check(companion::formatCoreLogRecords(records, now) == expected);

    // And through the files (appends, rotations), which must take anything.
    w.spool->appendLines(records);
    w.spool->drain();
    return 0;
}
