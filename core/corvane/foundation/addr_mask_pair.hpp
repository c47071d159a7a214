#pragma once
// An address with its netmask, read from "addr", "addr/prefix-length" or "addr/netmask" (routes and
// interface addresses pushed by the server). Every failure comes out as addr_pair_mask_parse_error
// carrying the whole text and the inner cause, so the user sees which directive value was wrong.

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

#include "core/corvane/foundation/exception.hpp"
#include "core/corvane/foundation/ip_addr.hpp"

namespace corvane::IP {

class AddrMaskPair {
public:
    CRVN_EXCEPTION(addr_pair_mask_parse_error);

    // The terms of a text split at "/": at most two.
    class StringPair {
    public:
        CRVN_SIMPLE_EXCEPTION(addr_pair_string_error);

        // Adds a term; a third throws addr_pair_string_error.
        void push_back(std::string term);
        const std::string& operator[](std::size_t i) const { return data_[i]; }
        std::size_t size() const noexcept { return size_; }
        // The terms joined by "/"; empty for none.
        std::string render() const;

    private:
        std::string data_[2];
        std::size_t size_ = 0;
    };

    // "addr[/prefix-length-or-netmask]"; a missing mask gives the host mask (/32 or /128).
    static AddrMaskPair from_string(std::string_view text, const char* title = nullptr);
    static AddrMaskPair from_string(std::string_view text, const std::string& title);
    // Address and netmask given apart; an empty netmask text means the address text may hold "/mask".
    static AddrMaskPair from_string(const std::string& addr_text, const std::string& netmask_text,
                                    const char* title);
    static AddrMaskPair from_string(const std::string& addr_text, const std::string& netmask_text,
                                    const std::string& title);

    // Address from the first term, netmask from the second (prefix length when all digits, else a
    // netmask address that must be contiguous); both must be of one version.
    static AddrMaskPair parse(const StringPair& pair);

    // Throws addr_pair_mask_parse_error "AddrMaskPair parse error '<title>': <text> : <cause>".
    [[noreturn]] static void throw_parse_error(const std::exception& cause, std::string_view text,
                                               const char* title);

    // Throws ip_exception "verify_version_consistency: version inconsistency" unless the address and
    // netmask are of one version.
    void verify_version_consistency() const;

    Addr addr;
    Addr netmask;
};

}  // namespace corvane::IP
