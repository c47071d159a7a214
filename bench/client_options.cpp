// The client options built from the largest profile of the test corpus (two protocol configurations,
// inline PKI, a static key): the whole construction, with the profile parse that precedes it, against
// the parse alone. Target: well under 50 ms per construction.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/corvane/config/client_options.hpp"
#include "core/corvane/foundation/profile_parser.hpp"
#include "tests/support/null_tun_factory.hpp"

using namespace corvane;

namespace {

const std::string& profile_text()
{
    static const std::string text = [] {
        std::ifstream in(std::string(CRVN_SOURCE_DIR) + "/tests/data/profiles/relay-mode.crvn");
        if (!in)
            throw std::runtime_error("cannot read the corpus profile");
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }();
    return text;
}

OptionList parse()
{
    OptionList opt;
    OptionList::Limits limits("profile is too large", 262144, 64, 16, 512, 64);
    OptionList::parse_from_config(opt, profile_text(), &limits);
    OptionList::parse_meta_from_config(opt, profile_text(), "CRVN_PORTWAY", &limits);
    opt.update_map();
    return opt;
}

void BM_ProfileParse(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(parse());
}
BENCHMARK(BM_ProfileParse)->Unit(benchmark::kMillisecond);

void BM_ClientOptions(benchmark::State& state)
{
    test::NullExternalTun tun;
    ClientOptions::Config config;
    config.cli_stats.reset(new SessionStats());
    config.extern_tun_factory = &tun;
    for (auto _ : state) {
        OptionList opt = parse();
        ClientOptions::Ptr co(new ClientOptions(opt, config));
        benchmark::DoNotOptimize(co.get());
    }
}
BENCHMARK(BM_ClientOptions)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
