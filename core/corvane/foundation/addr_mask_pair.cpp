/*
 * Splits address text at slashes, builds an address and a netmask from the terms, and reports
 * failures together with the text that caused them. The from_string overloads differ only in how
 * they obtain the terms; all of them end in parse(), which throws the bare cause. They catch that
 * cause and rethrow it through throw_parse_error(), so code calling parse() directly gets the
 * inner exception without title or text.
 */
#include "core/corvane/foundation/addr_mask_pair.hpp"

#include <cstdint>

#include "core/corvane/foundation/number_parse.hpp"

namespace corvane::IP {

namespace {

// True for an empty string as well, so parse() rules out an empty term before asking.
bool all_digits(const std::string& s)
{
    for (const char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

AddrMaskPair::StringPair split(std::string_view text)
{
    AddrMaskPair::StringPair pair;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = text.find('/', start);
        // Without a further slash the count is npos minus start, which substr cuts to the rest of
        // the text. "a/b" gives "a" and "b"; "a/" gives "a" and an empty term.
        pair.push_back(std::string(text.substr(start, slash - start)));
        if (slash == std::string_view::npos)
            return pair;
        start = slash + 1;
    }
}

}  // namespace

void AddrMaskPair::StringPair::push_back(std::string term)
{
    if (size_ >= 2)
        throw addr_pair_string_error();
    data_[size_++] = std::move(term);
}

std::string AddrMaskPair::StringPair::render() const
{
    switch (size_) {
    case 1:
        return data_[0];
    case 2:
        return data_[0] + "/" + data_[1];
    default:
        return {};
    }
}

AddrMaskPair AddrMaskPair::from_string(std::string_view text, const char* title)
{
    try {
        return parse(split(text));
    } catch (const std::exception& e) {
        throw_parse_error(e, text, title);
    }
}

AddrMaskPair AddrMaskPair::from_string(std::string_view text, const std::string& title)
{
    return from_string(text, title.c_str());
}

AddrMaskPair AddrMaskPair::from_string(const std::string& addr_text, const std::string& netmask_text,
                                       const char* title)
{
    try {
        if (netmask_text.empty())
            return parse(split(addr_text));
        StringPair pair;
        pair.push_back(addr_text);
        pair.push_back(netmask_text);
        return parse(pair);
    } catch (const std::exception& e) {
        throw_parse_error(e, addr_text + "/" + netmask_text, title);
    }
}

AddrMaskPair AddrMaskPair::from_string(const std::string& addr_text, const std::string& netmask_text,
                                       const std::string& title)
{
    return from_string(addr_text, netmask_text, title.c_str());
}

AddrMaskPair AddrMaskPair::parse(const StringPair& pair)
{
    if (pair.size() != 1 && pair.size() != 2)
        throw addr_pair_mask_parse_error("only one or two address terms allowed");
    AddrMaskPair r;
    r.addr = Addr::from_string(pair[0]);
    if (pair.size() == 2 && !pair[1].empty()) {
        if (all_digits(pair[1])) {
            r.netmask = Addr::netmask_from_prefix_len(r.addr.version(), parse_number_throw<std::uint32_t>(pair[1], "prefix length"));
        } else {
            r.netmask = Addr::from_string(pair[1]);
            // Computed only to reject a mask whose ones are not contiguous.
            (void)r.netmask.prefix_len();
        }
    } else {
        r.netmask = Addr::from_zero_complement(r.addr.version());
    }
    // The prefix and host masks are built from the address's own version, so this matters for a
    // netmask written as an address, such as an IPv6 mask after an IPv4 address.
    r.verify_version_consistency();
    return r;
}

void AddrMaskPair::throw_parse_error(const std::exception& cause, std::string_view text, const char* title)
{
    std::string detail = "AddrMaskPair parse error '";
    if (title)
        detail += title;
    detail += "': ";
    detail += text;
    detail += " : ";
    detail += cause.what();
    throw addr_pair_mask_parse_error(detail);
}

void AddrMaskPair::verify_version_consistency() const
{
    if (addr.version() != netmask.version())
        throw ip_exception("verify_version_consistency: version inconsistency");
}

}  // namespace corvane::IP
