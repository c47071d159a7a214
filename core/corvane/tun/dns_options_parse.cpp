// Reading DnsOptions from the "dns" directive and from the DNS types of "dhcp-option". Both are pushed by
// the server, so every occurrence is read on its own: a bad one adds a line to the error text and the
// next one is read, so that the user sees every problem at once. Any problem drops the whole
// configuration (DnsOptions::parse throws), since half a DNS setup can leak queries outside the tunnel;
// only a domain that cannot be read may go alone, where the caller takes note of it.
#include "core/corvane/tun/dns_options.hpp"

#include <exception>

#include "core/corvane/foundation/option_list.hpp"
#include "core/corvane/foundation/profile_parser.hpp"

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
    void drop_servers_without_address();
    void read_dhcp(const Option& o, bool split_domains);
    void finish_dhcp(bool split_domains);

    bool servers_from_dns = false;

private:
    void read_server_setting(const Option& o);

    // Argument `i` of a DOMAIN or DOMAIN-SEARCH option: false when it cannot be read and goes alone.
    bool domain_argument_readable(const Option& o, std::size_t i);

    const OptionList& options_;
    DnsOptions& dns_;
    std::vector<std::string>* left_out_;  // null: nothing goes alone
    std::vector<std::string> domain_errors_;  // of the domain arguments that went alone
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
    try {
        if (setting == "address" && n <= 12) {
            for (std::size_t i = 4; i < n; ++i)
                server.addresses.emplace_back(o.ref(i));
            return;
        }
        if (setting == "resolve-domains") {
            for (std::size_t i = 4; i < n; ++i)
                server.domains.emplace_back(o.ref(i));
            return;
        }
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

void DnsReader::drop_servers_without_address()
{
    for (auto it = dns_.servers.begin(); it != dns_.servers.end();) {
        if (it->second.addresses.empty()) {
            add_error("dns server " + std::to_string(it->first) + " does not have an address assigned");
            it = dns_.servers.erase(it);
        } else {
            ++it;
        }
    }
    if (dns_.servers.empty())
        dns_.search_domains.clear();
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
        DnsServer& server = dns_.servers[0];
        o.validate_arg(2, 256);
        try {
            server.addresses.emplace_back(o.ref(2));
        } catch (const std::exception& e) {
            dns_error(o.render(Option::RENDER_BRACKET) + "dhcp-option DNS error: " + e.what());
        }
        dns_.from_dhcp_options = true;
    } else if (type == "DOMAIN" || type == "DOMAIN-SEARCH") {
        o.min_args(3);
        for (std::size_t i = 2; i < o.size(); ++i) {
            if (!domain_argument_readable(o, i))
                continue;
            if (servers_from_dns)
                continue;
            for (std::string& word : Split::by_space(o.ref(i))) {
                dns_.from_dhcp_options = true;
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
        adapter_domain_suffix_ = o.ref(2);
        dns_.from_dhcp_options = true;
    }
    // Other types belong to the DHCP-option step of the tun properties.
}

bool DnsReader::domain_argument_readable(const Option& o, std::size_t i)
{
    if (!left_out_) {
        o.validate_arg(i, 256);
        return true;
    }
    // Longer than a DNS name can be (or on several lines): no query could ever match it, so the
    // servers and the other domains are as sound without it.
    try {
        o.validate_arg(i, 256);
        return true;
    } catch (const option_error& e) {
        left_out_->push_back("a pushed domain of " + std::to_string(o.ref(i).size()) +
                             " bytes: " + std::string(option_error::detail_of(e.what())));
        domain_errors_.emplace_back(e.what());
        return false;
    }
}

void DnsReader::finish_dhcp(bool split_domains)
{
    if (!adapter_domain_suffix_.empty())
        dns_.search_domains.insert(dns_.search_domains.begin(), DnsDomain(adapter_domain_suffix_));
    if (servers_from_dns || dns_.servers.empty())
        return;
    // A server meant to answer for split domains only, all of which went: without any it would answer
    // for every domain, which nothing asked for.
    const auto split = dns_.servers.find(0);
    if (split_domains && !domain_errors_.empty() && split != dns_.servers.end() && split->second.domains.empty())
        for (const std::string& e : domain_errors_)
            add_error(e);
    const auto first = dns_.servers.find(0);
    if (first == dns_.servers.end() || first->second.addresses.empty()) {
        add_error("dns server does not have an address assigned");
        dns_.servers.clear();
    }
}

}  // namespace

DnsOptions DnsOptions::parse(const OptionList& options, bool split_domains, std::vector<std::string>* left_out)
{
    DnsOptions dns;
    DnsReader reader(options, dns, left_out);
    if (options.get_index_ptr("dns")) {
        reader.each("dns", [&](const Option& o) { reader.read_dns(o); });
        reader.drop_servers_without_address();
    }
    reader.servers_from_dns = !dns.servers.empty();
    reader.each("dhcp-option", [&](const Option& o) { reader.read_dhcp(o, split_domains); });
    reader.finish_dhcp(split_domains);
    if (!reader.errors().empty())
        dns_error(reader.errors());
    return dns;
}

}  // namespace corvane
