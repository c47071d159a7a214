/*
 * Finds directives by name through an index from name to positions, and copies options from one
 * list to another. Lookups start at find(); those that pick one option go through get_ptr(), which
 * also does the marking, and the duration and MTU readers build on it. add_item(), update_map()
 * and clear() keep the index in step with the vector, but both forms of extend() do not, so
 * update_map() has to run before the copied options can be found.
 */
#include "core/corvane/foundation/option_list.hpp"

#include <algorithm>

#include "core/corvane/foundation/number_parse.hpp"
#include "core/corvane/foundation/string_util.hpp"

namespace corvane {

void OptionList::Limits::add_bytes(std::uint64_t n)
{
    // Saturate rather than wrap, so that no sequence of charges can bring the count back under the limit.
    bytes = n > UINT64_MAX - bytes ? UINT64_MAX : bytes + n;
    // The total is stored before this test, so once a charge has failed, later charges on the same
    // budget fail as well. With max_bytes 100, charges of 60 and 39 pass and one more byte throws.
    if (bytes >= max_bytes)
        throw option_error(ERR_INVALID_CONFIG, err);
}

void OptionList::Limits::validate_directive(const Option& option) const
{
    // An option without strings passes, and a max_directive_len of 0 turns off the line break
    // check together with the length check.
    option.validate_arg(0, static_cast<std::size_t>(max_directive_len));
}

void OptionList::add_item(const Option& option)
{
    if (option.empty())
        return;
    const auto pos = static_cast<std::uint32_t>(size());
    push_back(option);
    map_[option.ref(0)].push_back(pos);
}

void OptionList::update_map()
{
    // Starting from an empty map keeps positions from being listed twice. Options without strings
    // stay in the vector but get no entry, and the ascending walk puts the last occurrence at the
    // back of each position list.
    map_.clear();
    for (std::size_t i = 0; i < size(); ++i) {
        const Option& o = (*this)[i];
        if (!o.empty())
            map_[o.ref(0)].push_back(static_cast<std::uint32_t>(i));
    }
}

// Hides the vector's own clear(), which is not virtual: a call through a std::vector<Option>
// reference would empty the options and leave the index filled.
void OptionList::clear()
{
    std::vector<Option>::clear();
    map_.clear();
}

const OptionList::IndexList* OptionList::find(std::string_view name) const
{
    const auto it = map_.find(name);
    if (it == map_.end() || it->second.empty())
        return nullptr;
    return &it->second;
}

const OptionList::IndexList* OptionList::get_index_ptr(std::string_view name) const
{
    return find(name);
}

const OptionList::IndexList& OptionList::get_index(std::string_view name) const
{
    if (const IndexList* idx = find(name))
        return *idx;
    throw option_error(ERR_INVALID_CONFIG, "option '" + std::string(name) + "' not found");
}

const Option* OptionList::get_ptr(std::string_view name)
{
    const IndexList* idx = find(name);
    if (!idx)
        return nullptr;
    // With the name at positions 0 and 3, both are marked looked at and then 3 is marked used. A
    // light touch never lowers a used option, so repeating the lookup changes nothing. The
    // returned pointer is into the vector, so an append that reallocates invalidates it.
    Option* last = nullptr;
    // A stale index (the vector shrunk without update_map) must not reach past the end.
    for (const std::uint32_t pos : *idx) {
        if (pos < size()) {
            last = &(*this)[pos];
            last->touch(true);
        }
    }
    if (last)
        last->touch();
    return last;
}

const Option& OptionList::get(std::string_view name)
{
    if (const Option* o = get_ptr(name))
        return *o;
    throw option_error(ERR_INVALID_CONFIG, "option '" + std::string(name) + "' not found");
}

std::string OptionList::get_optional(std::string_view name, std::size_t i, std::size_t limit)
{
    const Option* o = get_ptr(name);
    if (!o)
        return {};
    o->min_args(i + 1);
    o->validate_arg(i, limit);
    return o->ref(i);
}

std::string OptionList::cat(std::string_view name)
{
    std::string out;
    const IndexList* idx = find(name);
    if (!idx)
        return out;
    // The first pass checks every occurrence before the second marks or copies anything, so a bad
    // one throws with all marks unchanged. It also sums the sizes, one line feed each included,
    // for a single allocation.
    std::size_t total = 0;
    for (const std::uint32_t pos : *idx) {
        if (pos >= size())
            continue;
        const Option& o = (*this)[pos];
        if (o.size() != 2)
            throw option_error(ERR_INVALID_OPTION_VAL, "option '" + std::string(name) + "' (" +
                                                           std::to_string(o.size()) +
                                                           ") must have exactly one parameter");
        total += o.ref(1).size() + 1;
    }
    out.reserve(total);
    for (const std::uint32_t pos : *idx) {
        if (pos >= size())
            continue;
        Option& o = (*this)[pos];
        o.touch();
        out += o.ref(1);
        string::add_trailing(out, '\n');
    }
    return out;
}

std::size_t OptionList::extend(OptionList& other, std::string_view name)
{
    // push_back changes the vector and not the index, so `idx` stays valid and the new copies are
    // not visited even when `other` is this list.
    const IndexList* idx = other.find(name);
    if (!idx)
        return 0;
    std::size_t n = 0;
    for (const std::uint32_t pos : *idx) {
        if (pos >= other.size())
            continue;
        // Copy before marking (the copy keeps the state of that moment), and before appending, which
        // may move `other`'s options when both lists are the same.
        Option copy = other[pos];
        other[pos].touch();
        push_back(std::move(copy));
        ++n;
    }
    return n;
}

void OptionList::extend(OptionList& other, const FilterBase* filter)
{
    // Grow geometrically: a push arrives as many messages, each appended here.
    const std::size_t need = size() + other.size();
    // Reserving just `need` could reallocate on every message. With capacity 10, 8 options held
    // and 4 arriving, `need` is 12 and room for 20 is reserved.
    if (need > capacity())
        reserve(std::max(need, 2 * capacity()));
    // By index: `other` may be this list, whose own appends must not be visited.
    const std::size_t n = other.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (filter && !filter->filter(other[i]))
            continue;
        Option copy = other[i];
        other[i].touch();
        push_back(std::move(copy));
    }
}

const Option* parse_duration_option(OptionList& list, std::string_view name, std::uint32_t minimum,
                                    unsigned shift, bool allow_ms, Time& result)
{
    const auto read = [&](const Option& o, std::uint32_t min, bool ms) {
        o.min_args(2);
        o.validate_arg(1, 16);
        // Assigned last, so a failed check leaves `result` as it was.
        result = Time::from_raw(
            static_cast<Time::base_type>(parse_duration_value(o.ref(1), name, min, shift, ms)));
        return &o;
    };
    if (allow_ms) {
        // When this form is found, the plain name is neither looked up nor marked.
        if (const Option* o = list.get_ptr(std::string(name) + "-ms"))
            return read(*o, minimum, true);
    }
    // `minimum` counts milliseconds when those are allowed, so it cannot be applied to a value in
    // seconds.
    if (const Option* o = list.get_ptr(name))
        return read(*o, allow_ms ? 1 : minimum, false);
    return nullptr;
}

namespace {
std::uint32_t parse_num_default(OptionList& list, std::string_view name, std::uint32_t default_value,
                                std::uint32_t minimum, std::uint32_t maximum)
{
    const Option* o = list.get_ptr(name);
    // A directive without an argument is already marked used here, although the default is
    // returned.
    if (!o || o->size() < 2)
        return default_value;
    const auto v = o->get_num<std::uint32_t>(1);
    // The default may lie outside the range: with a default of 0, "tun-mtu 0" returns 0 while
    // "tun-mtu 100" throws.
    if (v != default_value && (v < minimum || v > maximum))
        o->range_error<std::uint32_t>(1, minimum, maximum);
    return v;
}
}  // namespace

std::uint32_t parse_tun_mtu(OptionList& list, std::uint32_t default_value)
{
    return parse_num_default(list, "tun-mtu", default_value, 576, 65535);
}

std::uint32_t parse_tun_mtu_max(OptionList& list, std::uint32_t default_value)
{
    return parse_num_default(list, "tun-mtu-max", default_value, 576, 65535);
}

std::uint32_t parse_mssfix_ctrl(OptionList& list)
{
    return parse_num_default(list, "mssfix-ctrl", 1280, 256, 65535);
}

}  // namespace corvane
