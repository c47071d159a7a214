// Each measured path names its raw ceiling in its label ("ceiling=<benchmark>"); scripts/bench prints
// the ratio of the two.
// A whole profile parse (text, meta comments, index) of a 256 KiB profile: directives, comments and
// certificate blocks. The ceiling is a plain walk over the same text's lines with memchr.
#include "core/corvane/foundation/profile_parser.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>

using namespace corvane;

namespace {

// A profile of exactly `size` bytes, no line over 512 bytes with its line feed.
std::string make_profile(std::size_t size)
{
    std::string text;
    for (std::size_t n = 0;; ++n) {
        std::string s = "# client profile section " + std::to_string(n) + "\n";
        s += "remote \"vpn" + std::to_string(n) + ".example.net\" 1194 udp\n";
        s += "route 10." + std::to_string(n % 256) + ".0.0 255.255.0.0 ; via tunnel\n";
        s += "setenv opt block-outside-dns\n";
        s += "# CRVN_PORTWAY_USERNAME=user" + std::to_string(n) + "\n";
        s += "<ca>\n-----BEGIN CERTIFICATE-----\n";
        for (int i = 0; i < 12; ++i)
            s += std::string(64, static_cast<char>('A' + i)) + "\n";
        s += "-----END CERTIFICATE-----\n</ca>\n";
        if (text.size() + s.size() + 2 > size)
            break;
        text += s;
    }
    // Pad with comment lines.
    while (text.size() < size) {
        const std::size_t len = std::min<std::size_t>(size - text.size(), 256);
        text += '#';
        text.append(len - 1, 'x');
        text.back() = '\n';
    }
    return text;
}

const std::string& profile()
{
    static const std::string text = make_profile(256 * 1024);
    return text;
}

void BM_LineWalk(benchmark::State& state)
{
    const std::string& text = profile();
    for (auto _ : state) {
        std::size_t lines = 0;
        const char* p = text.data();
        const char* end = p + text.size();
        while (p < end) {
            const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
            p = lf ? static_cast<const char*>(lf) + 1 : end;
            ++lines;
        }
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LineWalk);

void BM_ParseProfile256K(benchmark::State& state)
{
    const std::string& text = profile();
    state.SetLabel("ceiling=BM_LineWalk");
    for (auto _ : state) {
        // The client API's budget, with room for a 256 KiB text and its charges.
        OptionList::Limits limits("profile is too large", 1024 * 1024, 64, 16, 512, 64);
        OptionList list;
        OptionList::parse_from_config(list, text, &limits);
        OptionList::parse_meta_from_config(list, text, "CRVN_PORTWAY", &limits);
        OptionList::unwrap_setenv_opt(list);
        list.update_map();
        benchmark::DoNotOptimize(list.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseProfile256K)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
