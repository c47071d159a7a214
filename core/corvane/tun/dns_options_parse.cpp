// Reading DnsOptions from the "dns" directive and from the DNS types of "dhcp-option". Both are pushed by
// the server, so every occurrence is read on its own: a bad one adds a line to the error text and the
// next one is read, so that the user sees every problem at once. Any problem drops the whole
// configuration (DnsOptions::parse throws), since half a DNS setup can leak queries outside the tunnel;
// only a server address or a domain that cannot be read may go alone, where the caller takes note of it.
#include "core/corvane/tun/dns_options.hpp"

#include <exception>
#include <map>

#include "core/corvane/foundation/option_list.hpp"
#include "core/corvane/foundation/profile_parser.hpp"
#include "core/corvane/tun/dns_name.hpp"

namespace corvane {

namespace {

[[noreturn]] void dns_error(const std::string& detail)
{
    throw option_error(ERR_INVALID_OPTION_DNS, detail);
}

class DnsReader {
public:
    DnsReader(const OptionList& options, DnsOptions& dns, std::vector<std::string>* left_out)
        : options_(options), dns_(dns), left_out_(left_out)
    {
    }

    // Runs `read` on every occurrence of `name`, in list order; a standard exception adds a line feed and
    // its text to the error text, and the next occurrence follows.
    template <typename Read>
    void each(const char* name, Read&& read)
    {
        options_.for_each_occurrence(name, [&](const Option& o) {
            try {
                read(o);
            } catch (const std::exception& e) {
                add_error(e.what());
            }
        });
    }

    void add_error(std::string_view text)
    {
        errors_ += '\n';
        errors_ += text;
    }
    const std::string& errors() const noexcept { return errors_; }

    void read_dns(const Option& o);
    // Drops the "dns" servers left without an address, failing the parse, and fails it when a server
    // meant for some domains lost every one of them.
    void drop_unsound_servers();
    void read_dhcp(const Option& o, bool split_domains);
    void finish_dhcp(bool split_domains);

    bool servers_from_dns = false;

private:
    // Why each of what went alone from one server went (of an address, what was wrong with it; of a
    // domain, its reason), in case what it leaves behind fails the parse after all: a server without
    // an address, or one meant for some domains without any (it would answer for every domain, which
    // nothing asked for).
    struct Gone {
        std::vector<std::string> addresses;
        std::vector<std::string> domains;
    };

    void read_server_setting(const Option& o);

    // Adds pushed address `text` to the server of `priority`. One that is no address fails the parse
    // (with `error_prefix` before the reason) or, with left_out_, goes alone.
    void add_address(std::int32_t priority, std::string_view text, const std::string& error_prefix);
    // Whether pushed domain `name` may be set. One that is no DNS name fails the parse or, with
    // left_out_, goes alone, its reason kept in `gone` too when given.
    bool name_usable(std::string_view name, std::vector<std::string>* gone);
    // Argument `i` of a DHCP option, a `what`: false when it cannot be read (longer than any name or
    // address, several lines) and goes alone, its error kept in `gone`; without left_out_ it throws.
    bool argument_readable(const Option& o, std::size_t i, const char* what, std::vector<std::string>& gone);
    // Leaves out what `reason` says (with left_out_; else fails the parse with `error`), keeping `why`
    // in `gone` (the reason when empty).
    void leave_out(std::string reason, std::vector<std::string>* gone, std::string error, std::string why = {});
    // The line that fails the parse for a server left without an address: `none` where none was
    // pushed, else `unusable` with why each pushed one went, in one sentence.
    void add_no_address_error(const std::string& none, const std::string& unusable, const std::vector<std::string>& gone);

    const OptionList& options_;
    DnsOptions& dns_;
    std::vector<std::string>* left_out_;  // null: nothing goes alone
    std::map<std::int32_t, Gone> gone_;   // by server priority; the DHCP types' server is 0
    std::string errors_;
    std::string adapter_domain_suffix_;
};

[[noreturn]] void unknown_dns_option(const Option& o)
{
    dns_error("dns option unknown or invalid number of parameters " +
              o.render(Option::RENDER_TRUNC_64 | Option::RENDER_BRACKET));
}

void DnsReader::read_dns(const Option& o)
{
    if (o.size() < 3)
        unknown_dns_option(o);
    if (o.ref(1) == "search-domains") {
        for (std::size_t i = 2; i < o.size(); ++i)
            if (name_usable(o.ref(i), nullptr))
                dns_.search_domains.emplace_back(o.ref(i));
        return;
    }
    if (o.size() < 5 || o.ref(1) != "server")
        unknown_dns_option(o);
    read_server_setting(o);
}

void DnsReader::read_server_setting(const Option& o)
{
    const std::int32_t priority = DnsServer::parse_priority(o.ref(2));
    // The entry exists from here on, even when the setting fails.
    DnsServer& server = dns_.servers[priority];
    const std::string& setting = o.ref(3);
    const std::size_t n = o.size();
    const std::string prefix = "dns server " + std::to_string(priority);
    if (setting == "address" && n <= 12) {
        for (std::size_t i = 4; i < n; ++i)
            add_address(priority, o.ref(i), prefix + " error: ");
        return;
    }
    if (setting == "resolve-domains") {
        for (std::size_t i = 4; i < n; ++i)
            if (name_usable(o.ref(i), &gone_[priority].domains))
                server.domains.emplace_back(o.ref(i));
        return;
    }
    try {
        if (n == 5) {
            if (setting == "dnssec") {
                server.parse_dnssec(o.ref(4));
                return;
            }
            if (setting == "transport") {
                server.parse_transport(o.ref(4));
                return;
            }
            if (setting == "sni") {
                server.sni = o.ref(4);
                return;
            }
        }
    } catch (const std::exception& e) {
        dns_error(prefix + " error: " + e.what());
    }
    dns_error(prefix + " option '" + setting + "' unknown or too many parameters");
}

void DnsReader::add_address(std::int32_t priority, std::string_view text, const std::string& error_prefix)
{
    try {
        dns_.servers[priority].addresses.emplace_back(text);
    } catch (const std::exception& e) {
        // The server's other addresses answer the same queries: the tunnel's resolvers stay whole.
        leave_out(std::string("a pushed DNS server: ") + e.what(), &gone_[priority].addresses, error_prefix + e.what(), e.what());
    }
}

bool DnsReader::name_usable(std::string_view name, std::vector<std::string>* gone)
{
    const std::string_view fault = DnsName::fault(name);
    if (fault.empty())
        return true;
    std::string reason = "a pushed domain " + DnsName::quoted(name) + ": " + std::string(fault);
    leave_out(reason, gone, reason);
    return false;
}

bool DnsReader::argument_readable(const Option& o, std::size_t i, const char* what, std::vector<std::string>& gone)
{
    if (!left_out_) {
        o.validate_arg(i, 256);
        return true;
    }
    // Longer than a DNS name or address can be (or on several lines): no query could ever match it.
    try {
        o.validate_arg(i, 256);
        return true;
    } catch (const option_error& e) {
        leave_out(std::string("a pushed ") + what + " of " + std::to_string(o.ref(i).size()) +
                      " bytes: " + std::string(option_error::detail_of(e.what())),
                  &gone, e.what());
        return false;
    }
}

void DnsReader::leave_out(std::string reason, std::vector<std::string>* gone, std::string error, std::string why)
{
    if (!left_out_)
        dns_error(error);
    if (gone)
        gone->push_back(why.empty() ? reason : std::move(why));
    left_out_->push_back(std::move(reason));
}

void DnsReader::drop_unsound_servers()
{
    for (auto it = dns_.servers.begin(); it != dns_.servers.end();) {
        const Gone& gone = gone_[it->first];
        if (it->second.addresses.empty()) {
            const std::string server = "dns server " + std::to_string(it->first);
            add_no_address_error(server + " does not have an address assigned", server + " has no address that can be used",
                                 gone.addresses);
            it = dns_.servers.erase(it);
            continue;
        }
        if (it->second.domains.empty())
            for (const std::string& e : gone.domains)
                add_error(e);
        ++it;
    }
    if (dns_.servers.empty())
        dns_.search_domains.clear();
    gone_.clear();  // the DHCP types' server 0 starts afresh
}

void DnsReader::read_dhcp(const Option& o, bool split_domains)
{
    o.min_args(2);
    o.validate_arg(1, 64);
    const std::string& type = o.ref(1);
    if (type == "DNS" || type == "DNS6") {
        o.exact_args(3);
        if (servers_from_dns)
            return;
        // The entry exists from here on: a server whose every address went is said as such.
        (void)dns_.servers[0];
        dns_.from_dhcp_options = true;
        if (argument_readable(o, 2, "DNS server", gone_[0].addresses))
            add_address(0, o.ref(2), o.render(Option::RENDER_BRACKET) + "dhcp-option DNS error: ");
    } else if (type == "DOMAIN" || type == "DOMAIN-SEARCH") {
        o.min_args(3);
        for (std::size_t i = 2; i < o.size(); ++i) {
            if (!argument_readable(o, i, "domain", gone_[0].domains))
                continue;
            if (servers_from_dns)
                continue;
            for (std::string& word : Split::by_space(o.ref(i))) {
                dns_.from_dhcp_options = true;
                if (!name_usable(word, &gone_[0].domains))
                    continue;
                if (split_domains)
                    dns_.servers[0].domains.emplace_back(std::move(word));
                else
                    dns_.search_domains.emplace_back(std::move(word));
            }
        }
    } else if (type == "ADAPTER_DOMAIN_SUFFIX") {
        o.exact_args(3);
        if (servers_from_dns)
            return;
        dns_.from_dhcp_options = true;
        if (name_usable(o.ref(2), nullptr))
            adapter_domain_suffix_ = o.ref(2);
    }
    // Other types belong to the DHCP-option step of the tun properties.
}

void DnsReader::finish_dhcp(bool split_domains)
{
    if (!adapter_domain_suffix_.empty())
        dns_.search_domains.insert(dns_.search_domains.begin(), DnsDomain(adapter_domain_suffix_));
    if (servers_from_dns || dns_.servers.empty())
        return;
    const Gone& gone = gone_[0];
    const auto server = dns_.servers.find(0);
    // A server meant to answer for split domains only, all of which went: without any it would answer
    // for every domain, which nothing asked for.
    if (split_domains && server != dns_.servers.end() && server->second.domains.empty())
        for (const std::string& e : gone.domains)
            add_error(e);
    if (server == dns_.servers.end() || server->second.addresses.empty()) {
        add_no_address_error("dns server does not have an address assigned", "no pushed DNS server can be used", gone.addresses);
        dns_.servers.clear();
    }
}

void DnsReader::add_no_address_error(const std::string& none, const std::string& unusable, const std::vector<std::string>& gone)
{
    if (gone.empty()) {
        add_error(none);
        return;
    }
    std::string why;
    for (const std::string& e : gone)
        why += (why.empty() ? "" : "; ") + e;
    add_error(unusable + " (" + why + ")");
}

}  // namespace

DnsOptions DnsOptions::parse(const OptionList& options, bool split_domains, std::vector<std::string>* left_out)
{
    DnsOptions dns;
    DnsReader reader(options, dns, left_out);
    if (options.get_index_ptr("dns")) {
        reader.each("dns", [&](const Option& o) { reader.read_dns(o); });
        reader.drop_unsound_servers();
    }
    reader.servers_from_dns = !dns.servers.empty();
    reader.each("dhcp-option", [&](const Option& o) { reader.read_dhcp(o, split_domains); });
    reader.finish_dhcp(split_domains);
    if (!reader.errors().empty())
        dns_error(reader.errors());
    return dns;
}

}  // namespace corvane
