// Application verification with random input. The first byte picks the mode:
// - even: the rest is a profile (its block, if any, is Base64 of random rules) and, after a NUL, the
//   helper's answer with the installed applications; the result must be the cleaned profile, with no
//   answer line of its own left, followed only by "setenv UV_APPVER_" lines, one per rule;
// - odd: a pattern and a key of printable ASCII (at most 12 bytes each, split at the first NUL); where
//   both engines take the pattern, RE2's answer must equal std::regex's ECMAScript search without case.
#include <cstdint>
#include <cstdlib>
#include <string>

// libstdc++ 12's regex compiler trips gcc's false -Wmaybe-uninitialized inside its own headers.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#pragma GCC diagnostic pop

#include "extension/ipc/app_verify.hpp"
#include "tests/extension/ipc/helper_test_support.hpp"

namespace {

struct World {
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

bool printable(std::string_view text)
{
    for (const char c : text)
        if (c < 0x20 || c > 0x7e)
            return false;
    return true;
}

void compareEngines(std::string_view input)
{
    const std::size_t nul = input.find('\0');
    const std::string pattern(input.substr(0, nul));
    const std::string key(nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1));
    if (pattern.size() > 12 || key.size() > 12 || !printable(pattern) || !printable(key))
        return;
    const auto ours = app_verify::searchIgnoringCase(pattern, key);
    if (!ours)
        return;
    bool expected = false;
    try {
        expected = std::regex_search(key, std::regex(pattern, std::regex::ECMAScript | std::regex::icase));
    } catch (const std::regex_error&) {
        return;
    }
    check(*ours == expected);
}

void processProfile(std::string_view input)
{
    const std::size_t nul = input.find('\0');
    const std::string profile(input.substr(0, nul));
    const std::string answer(nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1));
    world().helper->answer(answer);

    const std::string cleaned = app_verify::cleanProfile(profile);
    const std::string result = processAppVerifyBlock(profile);
    check(result.starts_with(cleaned));
    std::size_t lines = 0;
    for (std::size_t at = cleaned.size(); at < result.size(); ++lines) {
        constexpr std::string_view kLine = "\nsetenv UV_APPVER_";
        check(std::string_view(result).substr(at).starts_with(kLine));
        const std::size_t next = result.find('\n', at + 1);
        at = next == std::string::npos ? result.size() : next;
    }
    check(lines == 0 || lines == app_verify::blockRules(profile, nullptr).size());
    if (cleaned != profile) {
        std::size_t at = 0;
        while (at <= cleaned.size()) {
            const std::size_t end = std::min(cleaned.find('\n', at), cleaned.size());
            check(!app_verify::isInjectedAnswer(std::string_view(cleaned).substr(at, end - at)));
            at = end + 1;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    world().sandbox.log().clear();  // the sandbox keeps every line: drop the last input's
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] % 2)
        compareEngines(rest);
    else
        processProfile(rest);
    world().helper->forgetRequests();
    return 0;
}
