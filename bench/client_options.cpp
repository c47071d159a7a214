// The client options built from the largest profile of the test corpus (two protocol configurations,
// inline PKI, a static key): the whole construction, with the profile parse that precedes it, against
// its ceiling, the same parse and the profile's certificates and key read by OpenSSL alone (what any
// construction reads at least). Target: well under 50 ms per construction.
#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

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
    state.SetLabel("ceiling=BM_RawProfilePki");
}
BENCHMARK(BM_ClientOptions)->Unit(benchmark::kMillisecond);

// How many certificates (or, with `key`, private keys) OpenSSL reads from the PEM text.
std::size_t readPem(const std::string& text, bool key)
{
    BIO* in = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    std::size_t count = 0;
    for (;;) {
        if (key) {
            EVP_PKEY* k = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
            if (!k)
                break;
            EVP_PKEY_free(k);
        } else {
            X509* c = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
            if (!c)
                break;
            X509_free(c);
        }
        ++count;
    }
    BIO_free(in);
    return count;
}

// The ceiling: the profile parsed, then its inline certificates and key read by OpenSSL.
void BM_RawProfilePki(benchmark::State& state)
{
    for (auto _ : state) {
        OptionList opt = parse();
        std::size_t read = readPem(opt.cat("key"), true);
        for (const char* name : {"ca", "cert", "relay-extra-ca"})
            read += readPem(opt.cat(name), false);
        if (read != 4)
            state.SkipWithError("the profile's PKI did not read");
    }
}
BENCHMARK(BM_RawProfilePki)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
