// Feeds arbitrary profile text to the profile summary and to the client options, parsed as the client
// API parses a profile. The summary never throws; building the client options either succeeds or
// throws one of the failures of the parts it builds (exceptions of the standard family that are not
// logic errors: an out-of-range index or a bad argument would be a fault here, as would anything else).
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "core/corvane/config/client_options.hpp"
#include "core/corvane/config/profile_summary.hpp"
#include "core/corvane/foundation/profile_parser.hpp"
#include "tests/support/null_tun_factory.hpp"

using namespace corvane;

namespace {

// The profile as the client API parses it; false when the text is not a profile at all.
bool parse(std::string_view text, OptionList& opt)
{
    try {
        OptionList::Limits limits("profile is too large", 262144, 64, 16, 512, 64);
        OptionList::parse_from_config(opt, text, &limits);
        OptionList::parse_meta_from_config(opt, text, "CRVN_PORTWAY", &limits);
        OptionList::unwrap_setenv_opt(opt);
        opt.update_map();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    OptionList for_summary;
    if (!parse(text, for_summary))
        return 0;
    try {
        const ProfileSummary summary(for_summary);
        if (summary.error && summary.message.empty() && !summary.failure)
            std::abort();
    } catch (...) {
        std::abort();
    }

    OptionList profile;
    parse(text, profile);
    test::NullExternalTun tun;
    ClientOptions::Config config;
    config.cli_stats.reset(new SessionStats());
    config.extern_tun_factory = &tun;
    try {
        const ClientOptions::Ptr co(new ClientOptions(profile, config));
        co->session_config(false);
        co->session_config(true);
    } catch (const std::logic_error&) {
        std::abort();
    } catch (const std::exception&) {
    } catch (...) {
        std::abort();
    }
    return 0;
}
