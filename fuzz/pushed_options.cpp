// Feeds arbitrary text to the pushed-option path: the first line is a profile whose "pull-filter" and
// "route-nopull" lines configure the filter and whose routes and singletons form the push base; every
// further line is one pushed message, parsed under the session's budget, an update when it begins with
// '!'. The messages go through the filter into the accumulating list, which is reset for updates as the
// session does. Only the documented exceptions leave the calls, and a complete list's name index
// matches its options.
#include "core/corvane/config/option_list_continuation.hpp"
#include "core/corvane/config/pushed_options_filter.hpp"
#include "core/corvane/foundation/profile_parser.hpp"
#include "fuzz/require.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using fuzz::require;

using namespace corvane;

namespace {

void check_index(const OptionListContinuation& list)
{
    std::size_t indexed = 0;
    for (const auto& [name, positions] : list.map()) {
        for (const std::uint32_t pos : positions) {
            require(pos < list.size() && list[pos].ref(0) == name);
            ++indexed;
        }
    }
    require(indexed == list.size());
}

PushOptionsBase::Ptr push_base_of(OptionList& profile)
{
    auto base = make_rc<PushOptionsBase>();
    base->merge.extend(profile, "dns");
    for (const char* name : {"route", "route-ipv6", "redirect-gateway", "redirect-private", "dhcp-option"})
        base->multi.extend(profile, name);
    for (const char* name : {"redirect-dns", "inactive", "route-metric", "block-ipv6", "block-ipv4"})
        base->singleton.extend(profile, name);
    return base;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    SplitLinesType lines(text, 0);
    if (!lines.next_line())
        return 0;

    OptionList profile;
    PushedOptionsFilter::Ptr filter;
    try {
        OptionList::parse_from_config(profile, lines.line_ref(), nullptr);
        profile.update_map();
        filter = make_rc<PushedOptionsFilter>(profile);
    } catch (const option_error&) {
        return 0;
    }
    OptionListContinuation list(push_base_of(profile));

    while (lines.next_line()) {
        std::string_view msg = lines.line_ref();
        const bool update = msg.starts_with('!');
        if (update)
            msg.remove_prefix(1);
        OptionList::Limits limits("pushed options too large", 786432, 64, 16, 512, 64);
        try {
            OptionList options = OptionList::parse_pushed_text(msg, &limits);
            if (update)
                list.reset_completion();
            list.add(std::move(options), filter.get(), update);
        } catch (const option_error&) {
        } catch (const Option::RejectedException&) {
        } catch (const OptionListContinuation::push_update_unsupported_option&) {
        } catch (const OptionListContinuation::olc_complete&) {
        }
        if (list.complete()) {
            check_index(list);
            if (update)
                list.clear_updated_names();
        }
    }
    return 0;
}
