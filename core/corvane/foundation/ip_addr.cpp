/*
 * Holds an IPv4 or an IPv6 address behind one type, with a version tag that tells which member
 * counts. Operations switch on the tag and hand the work to the class of that version. With an
 * unspecified tag, conversions to asio, prefix lengths and masking throw ip_exception, while
 * to_string and comparison accept it.
 */
#include "core/corvane/foundation/ip_addr.hpp"

#include <asio/ip/address.hpp>

#include <system_error>

namespace corvane::IP {

Addr Addr::from_string(std::string_view text, const char* title)
{
    // IPv6 is tried first and its failure is dropped without a report. Text that fits neither form
    // is therefore reported with the IPv4 parser's error, even when it looks like a broken IPv6
    // address.
    IPv6::Addr a6;
    if (IPv6::Addr::parse(text, a6) == 0)
        return Addr(a6);
    IPv4::Addr a4;
    // A non-zero result is an error number, which the system category turns into words for the
    // message.
    if (const int err = IPv4::Addr::parse(text, a4))
        throw ip_exception(error_text("", title, text, std::system_category().message(err)));
    return Addr(a4);
}

Addr Addr::from_string(std::string_view text, const std::string& title)
{
    return from_string(text, title.c_str());
}

std::string Addr::error_text(std::string_view version_name, const char* title, std::string_view text,
                             std::string_view detail)
{
    std::string s = "error parsing";
    // A null or empty title adds neither text nor a space. Title "dns", version name "v4" and text
    // "1.2" give "error parsing dns IPv4 address '1.2'", followed by " : " and the detail if there
    // is one.
    if (title && *title) {
        s += ' ';
        s += title;
    }
    s += " IP";
    s += version_name;
    s += " address '";
    s += text;
    s += '\'';
    if (!detail.empty()) {
        s += " : ";
        s += detail;
    }
    return s;
}

std::string Addr::to_string() const
{
    switch (version_) {
    case V4:
        return v4_.to_string();
    case V6:
        return v6_.to_string();
    case UNSPEC:
        break;
    }
    return "UNSPEC";
}

const char* Addr::version_string_static(Version v) noexcept
{
    switch (v) {
    case V4:
        return "v4";
    case V6:
        return "v6";
    case UNSPEC:
        break;
    }
    return "UNSPEC";
}

const IPv4::Addr& Addr::to_ipv4() const
{
    // The tag is checked before the member is handed out, so a caller never gets the member of the
    // other version. The reference points into this object and is valid only as long as it lives.
    if (version_ != V4)
        throw ip_exception("to_ipv4: address is not IPv4");
    return v4_;
}

const IPv6::Addr& Addr::to_ipv6() const
{
    if (version_ != V6)
        throw ip_exception("to_ipv6: address is not IPv6");
    return v6_;
}

asio::ip::address Addr::to_asio() const
{
    switch (version_) {
    case V4:
        return asio::ip::address_v4(v4_.to_uint32());
    case V6: {
        asio::ip::address_v6::bytes_type bytes;
        v6_.to_bytes(bytes.data());
        // The scope id travels beside the 16 address bytes, here and in from_asio, so a scoped
        // address keeps its zone both ways.
        return asio::ip::address_v6(bytes, v6_.scope_id());
    }
    case UNSPEC:
        break;
    }
    throw ip_exception("to_asio: address unspecified");
}

Addr Addr::from_asio(const asio::ip::address& a)
{
    if (a.is_v6()) {
        const asio::ip::address_v6 a6 = a.to_v6();
        // The temporary byte array lives until the end of the full expression, so its pointer
        // stays valid during the from_bytes call.
        return Addr(IPv6::Addr::from_bytes(a6.to_bytes().data(), static_cast<std::uint32_t>(a6.scope_id())));
    }
    if (a.is_v4())
        return Addr(IPv4::Addr::from_uint32(a.to_v4().to_uint()));
    throw ip_exception("from_asio: address unspecified");
}

unsigned int Addr::prefix_len() const
{
    switch (version_) {
    case V4:
        return v4_.prefix_len();
    case V6:
        return v6_.prefix_len();
    case UNSPEC:
        break;
    }
    throw ip_exception("prefix_len: address unspecified");
}

Addr Addr::netmask_from_prefix_len(Version v, unsigned int n)
{
    switch (v) {
    case V4:
        return Addr(IPv4::Addr::netmask_from_prefix_len(n));
    case V6:
        return Addr(IPv6::Addr::netmask_from_prefix_len(n));
    case UNSPEC:
        break;
    }
    throw ip_exception("netmask_from_prefix_len: address unspecified");
}

Addr Addr::from_zero_complement(Version v)
{
    switch (v) {
    case V4:
        return Addr(IPv4::Addr::from_zero_complement());
    case V6:
        return Addr(IPv6::Addr::from_zero_complement());
    case UNSPEC:
        break;
    }
    throw ip_exception("from_zero_complement: IP version unspecified");
}

Addr operator&(const Addr& a, const Addr& b)
{
    // After this test one tag speaks for both operands. Two unspecified addresses pass it and are
    // refused after the switch.
    if (a.version_ != b.version_)
        throw ip_exception("binop: version inconsistency");
    switch (a.version_) {
    case Addr::V4:
        return Addr(a.v4_ & b.v4_);
    case Addr::V6:
        return Addr(a.v6_ & b.v6_);
    case Addr::UNSPEC:
        break;
    }
    throw ip_exception("binop: address unspecified");
}

bool Addr::operator==(const Addr& o) const noexcept
{
    if (version_ != o.version_)
        return false;
    switch (version_) {
    case V4:
        return v4_ == o.v4_;
    case V6:
        return v6_ == o.v6_;
    case UNSPEC:
        break;
    }
    // Two unspecified addresses are equal; there is no address value to compare.
    return true;
}

}  // namespace corvane::IP
