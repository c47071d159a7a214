/*
 * Gathers pushed options message by message until one without a continuation mark closes the list.
 * add() drives the work: an update first goes through merge_update, which rewrites the message and
 * erases the names it replaces, then the message is appended through the filter, and the last one
 * brings in the profile's missing singletons. complete_ gates add(), and update_list_ carries the
 * replaced names from one update message to the next.
 */
#include "core/corvane/config/option_list_continuation.hpp"

#include <string>
#include <utility>
#include <vector>

#include "core/corvane/foundation/log.hpp"
#include "core/corvane/foundation/string_util.hpp"

namespace corvane {

const OptionNameSet& OptionListContinuation::updatable_options()
{
    static const OptionNameSet names = option_name_set({
        "block-ipv4", "block-ipv6", "block-outside-dns", "dhcp-option", "dns", "ifconfig", "ifconfig-ipv6",
        "push-continuation", "redirect-gateway", "redirect-private", "route", "route-gateway", "route-ipv6",
        "route-metric", "topology", "tun-mtu",
    });
    return names;
}

OptionListContinuation::OptionListContinuation(PushOptionsBase::Ptr push_base) : push_base_(std::move(push_base))
{
    update_list_.max_load_factor(1.0f);
    if (push_base_)
        extend(push_base_->multi, nullptr);
}

void OptionListContinuation::add(OptionList message, const FilterBase* filter, bool update)
{
    if (complete_)
        throw olc_complete();
    if (update)
        merge_update(message);
    // Set after merge_update, so a refused update does not count as an added message.
    partial_ = true;
    try {
        extend(message, filter);
    } catch (const Option::RejectedException&) {
        clear();
        if (push_base_)
            extend(push_base_->multi, nullptr);
        throw;
    }
    if (is_more_to_come(message))
        return;
    if (push_base_) {
        // extend_nonexistent looks names up in the index, so the options just appended must be
        // indexed first; otherwise a pushed singleton could be missed and the profile's value
        // added beside it. The second rebuild below covers what that call appends.
        update_map();
        extend_nonexistent(push_base_->singleton);
    }
    update_map();
    complete_ = true;
}

bool OptionListContinuation::is_more_to_come(OptionList& message)
{
    const Option* o = message.get_ptr("push-continuation");
    return o && o->size() >= 2 && o->ref(1) == "2";
}

void OptionListContinuation::extend_nonexistent(OptionList& other)
{
    for (Option& o : other) {
        if (!o.empty() && !map().contains(std::string_view(o.ref(0)))) {
            push_back(o);
            o.touch();
        }
    }
}

// With `-route`, `?dns x` and `topology subnet`, the old route, dns and topology options leave
// this list, and the message keeps the last two without prefixes. '-' is stripped before '?', so
// an optional removal is written "-?name".
void OptionListContinuation::merge_update(OptionList& update)
{
    OptionNameSet remove;
    std::vector<std::string> unsupported;  // mandatory names, first occurrence order
    OptionNameSet unsupported_seen;
    std::vector<std::string> unsupported_optional;
    OptionNameSet optional_seen;

    const OptionNameSet& updatable = updatable_options();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < update.size(); ++i) {
        Option& o = update[i];
        bool removal = false;
        if (!o.empty()) {
            std::string& name = o.ref(0);
            bool optional = false;
            if (name.starts_with('-')) {
                name.erase(0, 1);
                removal = true;
            }
            if (name.starts_with('?')) {
                name.erase(0, 1);
                optional = true;
            }
            if (!updatable.contains(std::string_view(name))) {
                if (optional) {
                    if (optional_seen.insert(name).second)
                        unsupported_optional.push_back(name);
                } else if (unsupported_seen.insert(name).second) {
                    unsupported.push_back(name);
                }
            }
            // A name replaced earlier in the sequence is not erased again: `route A` in one
            // message and `route B` in the next both stay. A removal erases the name regardless.
            if (removal || !update_list_.contains(std::string_view(name)))
                remove.insert(name);
        }
        if (!removal) {
            // Survivors move to the front in their order; the test avoids moving an option onto
            // itself.
            if (kept != i)
                update[kept] = std::move(o);
            ++kept;
        }
    }
    update.resize(kept);
    // Names and positions have changed, and is_more_to_come later looks the message up by name.
    update.update_map();

    // Refuse before this list changes, so that a refused update leaves the pushed options as they were.
    if (!unsupported.empty())
        throw push_update_unsupported_option(string::join(unsupported, ","));

    if (!remove.empty()) {
        std::erase_if(static_cast<std::vector<Option>&>(*this),
                      [&remove](const Option& o) { return has_name_in(o, remove); });
        update_map();
        for (const std::string& name : remove)
            update_list_.insert(name);
    }
    if (!unsupported_optional.empty())
        CRVN_LOG("Unsupported optional options: " << string::join(unsupported_optional, ","));
}

}  // namespace corvane
