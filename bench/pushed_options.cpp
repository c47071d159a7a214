// The pushed-option path after parsing: a 768 KiB push, split into messages as a server sends them,
// through the pull-filter rules into the accumulating list with a push base; and an update that replaces
// every route of a complete list. The update runs at three sizes, so that its growth shows it is one pass.
// The push's ceiling is the plain copy of its messages' options into one vector, which any accumulation
// does at least.
#include "core/corvane/config/option_list_continuation.hpp"
#include "core/corvane/config/pushed_options_filter.hpp"
#include "core/corvane/foundation/profile_parser.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

using namespace corvane;

namespace {

std::string route(std::size_t i)
{
    return "route 10." + std::to_string((i >> 16) & 0xff) + "." + std::to_string((i >> 8) & 0xff) + "." +
           std::to_string(i & 0xff) + " 255.255.255.255 vpn_gateway " + std::to_string(i % 100);
}

// Pushed messages of about 1500 bytes holding `total` bytes of options in all, each but the last
// marked to be continued.
std::vector<OptionList> push_messages(std::size_t total)
{
    std::vector<std::string> texts;
    std::string current;
    std::size_t bytes = 0;
    for (std::size_t i = 0; bytes < total; ++i) {
        std::string opt;
        switch (i % 8) {
        case 0:
            opt = "dhcp-option DOMAIN-SEARCH d" + std::to_string(i) + ".example.net";
            break;
        case 1:
            opt = "dns server " + std::to_string(i % 100) + " address 10.0." + std::to_string(i % 250) + ".1";
            break;
        default:
            opt = route(i);
        }
        if (current.size() + opt.size() > 1500) {
            texts.push_back(current + ",push-continuation 2");
            current.clear();
        }
        if (!current.empty())
            current += ',';
        current += opt;
        bytes += opt.size() + 1;
    }
    texts.push_back(current + ",push-continuation 1");
    std::vector<OptionList> messages;
    for (const std::string& t : texts)
        messages.push_back(OptionList::parse_pushed_text(t, nullptr));
    return messages;
}

OptionList profile_of(const std::string& text)
{
    OptionList list;
    OptionList::parse_from_config(list, text, nullptr);
    list.update_map();
    return list;
}

void BM_Push768KiB(benchmark::State& state)
{
    const std::vector<OptionList> messages = push_messages(768 * 1024);
    OptionList profile = profile_of(
        "pull-filter ignore \"route 10.200.\"\npull-filter accept route\npull-filter ignore ping\n"
        "pull-filter reject echo\nroute 172.16.0.0 255.240.0.0\nroute-metric 5\nblock-ipv6\n");
    const PushedOptionsFilter::Ptr filter = make_rc<PushedOptionsFilter>(profile);
    auto base = make_rc<PushOptionsBase>();
    base->multi.extend(profile, "route");
    base->singleton.extend(profile, "route-metric");
    base->singleton.extend(profile, "block-ipv6");

    std::size_t options = 0;
    for (auto _ : state) {
        OptionListContinuation list(base);
        for (const OptionList& m : messages)
            list.add(m, filter.get());  // the copy a by-value argument makes is counted in
        if (!list.complete())
            state.SkipWithError("push did not complete");
        options = list.size();
        benchmark::DoNotOptimize(list.data());
    }
    state.counters["messages"] = static_cast<double>(messages.size());
    state.counters["options"] = static_cast<double>(options);
    state.SetLabel("ceiling=BM_RawPush768KiB");
}
BENCHMARK(BM_Push768KiB)->Unit(benchmark::kMillisecond);

// The ceiling: every option of every message copied into one vector, no rule, no base, no check.
void BM_RawPush768KiB(benchmark::State& state)
{
    const std::vector<OptionList> messages = push_messages(768 * 1024);
    for (auto _ : state) {
        std::vector<Option> list;
        for (const OptionList& m : messages)
            list.insert(list.end(), m.begin(), m.end());
        benchmark::DoNotOptimize(list.data());
    }
}
BENCHMARK(BM_RawPush768KiB)->Unit(benchmark::kMillisecond);

void BM_UpdateReplacingRoutes(benchmark::State& state)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    std::string initial = "ifconfig 10.8.0.2 255.255.255.0,topology subnet,ping 10,dns server 0 address 10.8.0.1";
    std::string update = "ifconfig 10.8.0.3 255.255.255.0";
    for (std::size_t i = 0; i < n; ++i) {
        initial += ',';
        initial += route(i);
        update += ',';
        update += route(i + n);
    }
    OptionListContinuation complete;
    complete.add(OptionList::parse_pushed_text(initial, nullptr), nullptr);
    const OptionList update_message = OptionList::parse_pushed_text(update, nullptr);

    for (auto _ : state) {
        state.PauseTiming();
        OptionListContinuation list = complete;
        OptionList message = update_message;
        state.ResumeTiming();
        list.reset_completion();
        list.add(std::move(message), nullptr, true);
        if (!list.complete() || list.size() != n + 4)
            state.SkipWithError("update did not replace the routes");
        benchmark::DoNotOptimize(list.data());
    }
}
BENCHMARK(BM_UpdateReplacingRoutes)->Arg(10000)->Arg(20000)->Arg(80000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
