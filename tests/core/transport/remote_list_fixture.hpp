#pragma once
// Building server lists for the transport tests: from profile text, and with resolved addresses given
// directly.

#include <initializer_list>
#include <string>

#include "core/corvane/transport/remote_list.hpp"

namespace corvane::test {

inline OptionList profile_options(const std::string& text)
{
    OptionList opt;
    OptionList::parse_from_config(opt, text, nullptr);
    opt.update_map();
    return opt;
}

inline RemoteList::Ptr list_from_profile(const std::string& text, RandomAPI::Ptr rng = {}, bool warn = false)
{
    OptionList opt = profile_options(text);
    return RemoteList::Ptr(new RemoteList(opt, "", warn, std::move(rng)));
}

// Replaces the item's addresses by these, in order.
inline void give_addresses(RemoteList::Item& item, std::initializer_list<const char*> addresses)
{
    item.res_addr_list.reset(new RemoteList::ResolvedAddrList());
    for (const char* a : addresses)
        item.res_addr_list->emplace_back(new RemoteList::ResolvedAddr(IP::Addr::from_string(a)));
}

// The item's addresses as texts joined by blanks; "-" when it has no list.
inline std::string addresses_of(const RemoteList::Item& item)
{
    if (!item.res_addr_list)
        return "-";
    std::string s;
    for (const auto& a : *item.res_addr_list)
        s += (s.empty() ? "" : " ") + a->addr.to_string();
    return s;
}

// The hosts of the list in order, joined by blanks.
inline std::string hosts_of(const RemoteList& list)
{
    std::string s;
    for (std::size_t i = 0; i < list.size(); ++i)
        s += (s.empty() ? "" : " ") + list.get_item(i)->server_host;
    return s;
}

}  // namespace corvane::test
