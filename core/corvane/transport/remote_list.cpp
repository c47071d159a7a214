/*
 * Turns parsed options, one given server or an application override into a vector of server items,
 * and walks a two-part position over it: the item index and the index into that item's resolved
 * addresses. Parsing fills the items with host, port and protocol; lookups later hang an address
 * list on them, and current_endpoint joins the current address with the item's port. Changes to
 * host, port or protocol version drop the addresses and put the position back to the start, so a
 * stale index is not applied to new data. The random source, the cache switch and the cache
 * lifetime are shared by these steps.
 */
#include "core/corvane/transport/remote_list.hpp"

#include <array>
#include <chrono>

#include "core/corvane/foundation/hex.hpp"
#include "core/corvane/foundation/host_port.hpp"
#include "core/corvane/foundation/log.hpp"
#include "core/corvane/foundation/number_parse.hpp"
#include "core/corvane/foundation/time.hpp"

namespace corvane {

namespace {

// Budget of one <connection> block's text: blocks are small, and the text is untrusted.
constexpr std::uint64_t CONNECTION_BLOCK_MAX_BYTES = 4096;

// Whether the protocol accepts an address of this family.
bool family_accepted(Protocol p, const IP::Addr& addr) noexcept
{
    if (p.is_ipv4())
        return addr.version() == IP::Addr::V4;
    if (p.is_ipv6())
        return addr.version() == IP::Addr::V6;
    // A protocol tied to neither family takes both, so a plain "udp" server keeps its IPv4 and
    // IPv6 results alike.
    return true;
}

bool is_ip_literal(std::string_view host) noexcept
{
    IPv6::Addr a6;
    IPv4::Addr a4;
    // Both parsers answer 0 on success.
    return IPv6::Addr::parse(host, a6) == 0 || IPv4::Addr::parse(host, a4) == 0;
}

bool is_local_protocol(Protocol p) noexcept
{
    return p.type() == Protocol::UnixStream || p.type() == Protocol::UnixDGram ||
           p.type() == Protocol::NamedPipe;
}

// The IPv4 (preference 1) or IPv6 (preference 2) protocol of the same kind; local protocols (their own
// variants), and every other preference, keep theirs.
Protocol proto_for_version(Protocol p, int preference) noexcept
{
    if (preference == 1)
        return p.ipv4_variant();
    if (preference == 2)
        return p.ipv6_variant();
    return p;
}

}  // namespace

std::uint32_t rand_uniform(RandomAPI& rng, std::uint32_t range)
{
    // For range 10 the limit is 4294967290, so the six values from there to 4294967295 are
    // redrawn; otherwise the remainders 0 to 5 would come up slightly more often. The sum needs 64
    // bits because a power-of-two range makes the limit 2^32 itself. A range of 0 would divide by
    // zero.
    const std::uint64_t limit = ((std::uint64_t{1} << 32) / range) * range;
    for (;;) {
        unsigned char b[4];
        rng.rand_bytes(b, sizeof(b));
        // Each byte is widened before its shift, so a high bit in b[3] cannot overflow a signed
        // int. Bytes 1, 2, 0, 0 give 1 + 512 = 513.
        const std::uint64_t v = std::uint64_t{b[0]} | std::uint64_t{b[1]} << 8 | std::uint64_t{b[2]} << 16 |
                                std::uint64_t{b[3]} << 24;
        if (v < limit)
            return static_cast<std::uint32_t>(v % range);
    }
}

std::int64_t RemoteList::now_seconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(Clock::global().now_since_epoch()).count();
}

const char* RemoteList::protocol_short_name(Protocol p) noexcept
{
    // Indexed by the numeric protocol type, so the order must follow that enumeration; a type of
    // 13 or above reads as UNDEF_PROTO.
    static constexpr std::array<const char*, 13> names = {
        "adaptive", "udp4", "tcp4",        "udp6",       "tcp6",       "tls4", "tls6",
        "unix-stream", "unix-dgram", "named-pipe", "udp", "tcp", "tls",
    };
    return p.type() < names.size() ? names[p.type()] : "UNDEF_PROTO";
}

// --- Item ---

void RemoteList::Item::set_ip_addr(const IP::Addr& addr)
{
    // The list is completed before it replaces the old one. The address is taken without the
    // family check that add_resolved makes.
    ResolvedAddrList::Ptr list(new ResolvedAddrList());
    list->emplace_back(new ResolvedAddr(addr));
    res_addr_list = std::move(list);
    decay_time = DECAY_NEVER;
}

void RemoteList::Item::add_resolved(const IP::Addr& addr)
{
    // Needs an existing list, which set_endpoint_range creates first. If every result is refused,
    // the list stays defined but empty, so has_addresses is false.
    if (!family_accepted(transport_protocol, addr)) {
        CRVN_LOG("Endpoint address family (" << (addr.version() == IP::Addr::V4 ? "IPv4" : "IPv6")
                                             << ") is incompatible with transport protocol ("
                                             << protocol_short_name(transport_protocol) << ")");
        return;
    }
    res_addr_list->emplace_back(new ResolvedAddr(addr));
}

void RemoteList::Item::shuffle_resolved(RandomAPI* rng)
{
    if (rng)
        shuffle_with(*res_addr_list, *rng);
}

// --- construction ---

RemoteList::RemoteList(OptionList& opt, const std::string& connection_tag, bool warn, RandomAPI::Ptr rng)
    : random_hostname_(opt.exists("remote-random-hostname")), rng_(std::move(rng))
{
    if (!connection_tag.empty())
        directives_.connection = connection_tag;
    set_cache_lifetime(opt);

    // Read ahead of the servers because both values serve as fallbacks, for the profile's own
    // "remote" lines and for every block.
    const Protocol default_proto = read_proto(opt, Protocol(Protocol::UDPv4));
    const std::string default_port = read_port(opt, "1194");
    parse_items(opt, default_proto, default_port);

    if (const OptionList::IndexList* blocks = opt.get_index_ptr(directives_.connection)) {
        for (const std::uint32_t pos : *blocks) {
            Option& block = opt.at(pos);
            block.touch();
            parse_connection_block(block, default_proto, default_port, warn);
        }
    }

    // Checked after the blocks, so a profile whose servers stand only inside blocks is accepted.
    if (items_.empty())
        throw option_error(ERR_INVALID_CONFIG, "remote option not specified");
}

RemoteList::RemoteList(const std::string& server_host, const std::string& server_port,
                       Protocol transport_protocol, const std::string& title)
{
    HostPort::validate_port(server_port, title);
    Item::Ptr item(new Item());
    item->server_host = server_host;
    item->server_port = server_port;
    item->transport_protocol = transport_protocol;
    items_.push_back(std::move(item));
}

RemoteList::RemoteList(RemoteOverride* remote_override) : remote_override_(remote_override)
{
    // With no server offered, the walk runs over an empty list: both indexes are raised, fail
    // their bounds and end at 0 again.
    advance(Advance::Addr);
}

Protocol RemoteList::read_proto(OptionList& opt, Protocol default_proto) const
{
    if (const Option* o = opt.get_ptr(directives_.proto))
        return Protocol::parse_with_title(o->get(1, 16), Protocol::CLIENT_SUFFIX);
    return default_proto;
}

std::string RemoteList::read_port(OptionList& opt, const std::string& default_port) const
{
    if (const Option* o = opt.get_ptr(directives_.port)) {
        const std::string& port = o->get(1, 16);
        HostPort::validate_port(port, "port");
        return port;
    }
    return default_port;
}

void RemoteList::parse_items(OptionList& opt, Protocol default_proto, const std::string& default_port)
{
    // No "remote" is not an error here: a block may add nothing, and the constructor judges the
    // finished list.
    const OptionList::IndexList* remotes = opt.get_index_ptr(directives_.remote);
    if (!remotes)
        return;
    for (const std::uint32_t pos : *remotes) {
        Option& o = opt.at(pos);
        o.touch();
        Item::Ptr item(new Item());
        item->server_host = o.get(1, 256);
        // Argument 0 is the directive itself, so "remote host 443 tcp" has its protocol at 3. With
        // "remote path unix-stream" it moves to 2 and the port stays empty.
        std::size_t proto_index = 3;
        if (o.size() >= 3) {
            const std::string& arg = o.get(2, 16);
            const char c = arg.empty() ? '\0' : arg[0];
            // The first letter screens out numeric ports before the protocol parser is asked. A
            // word such as "udp" passes the screen but is not local, so it goes on to the port
            // check.
            if ((c == 'U' || c == 'u' || c == 'N' || c == 'n') &&
                is_local_protocol(Protocol(Protocol::parse(arg, Protocol::NO_SUFFIX)))) {
                // "remote <path> unix-stream": a local socket has a path and no port.
                proto_index = 2;
            } else {
                HostPort::validate_port(arg, "port");
                item->server_port = arg;
            }
        } else {
            item->server_port = default_port;
        }
        item->transport_protocol = default_proto;
        if (o.size() > proto_index)
            item->transport_protocol =
                Protocol::parse_with_title(o.get(proto_index, 16), Protocol::CLIENT_SUFFIX);
        randomize_host(*item);
        items_.push_back(std::move(item));
    }
}

void RemoteList::parse_connection_block(const Option& option, Protocol default_proto,
                                        const std::string& default_port, bool warn)
{
    try {
        const std::string& text = option.get(1, Option::MULTILINE);
        OptionList block;
        OptionList::Limits limits("<connection> block is too large", CONNECTION_BLOCK_MAX_BYTES, 64, 16, 512,
                                  64);
        OptionList::parse_from_config(block, text, &limits);
        block.update_map();

        // The nearest setting wins: an argument on the "remote" line, then the block's directive,
        // then the profile's, then UDPv4 and 1194.
        const Protocol proto = read_proto(block, default_proto);
        const std::string port = read_port(block, default_port);
        if (warn) {
            for (const char* directive : {"http-proxy", "http-proxy-option", "http-proxy-user-pass"}) {
                // The proxy applies to the whole connect; a block cannot change it.
                if (block.exists(directive))
                    CRVN_LOG("NOTE: " << directive
                                      << " directive is not currently supported in <connection> blocks");
            }
        }
        parse_items(block, proto, port);
    } catch (Exception& e) {
        // The labels are edited on the caught object and the bare throw passes that same object
        // on, so its concrete type survives for the caller.
        e.remove_label("option_error");
        e.prepend_label("connection_block");
        throw;
    }
}

void RemoteList::set_cache_lifetime(OptionList& opt)
{
    const Option* o = opt.get_ptr("remote-cache-lifetime");
    if (!o)
        return;
    const std::int64_t old_lifetime = cache_lifetime_;
    // A directive without a number means 0, and set_endpoint_range then leaves decay times
    // untouched.
    cache_lifetime_ = o->size() >= 2 ? o->get_num<std::int32_t>(1) : 0;
    // A lifetime that arrives after the addresses (pushed by the server) starts counting now.
    if (enable_cache_ && old_lifetime == 0) {
        // One clock reading serves all servers. At 1000 with a lifetime of 60, they decay at 1060,
        // and needs_resolve is true from that second on.
        const std::int64_t now = now_seconds();
        for (const Item::Ptr& item : items_)
            if (item->has_addresses())
                item->decay_time = now + cache_lifetime_;
    }
}

// --- host prefixes, shuffles, overrides ---

void RemoteList::randomize_host(Item& item)
{
    if (!random_hostname_ || !rng_)
        return;
    // A label in front of a literal address would turn it into a host name that has to be looked
    // up.
    if (is_ip_literal(item.server_host))
        return;
    unsigned char bytes[6];
    rng_->rand_bytes(bytes, sizeof(bytes));
    // Six bytes give twelve hex digits. The name is built from server_host, not from the previous
    // random_host, so repeated calls do not stack labels.
    item.random_host = render_hex(bytes, sizeof(bytes)) + "." + item.server_host;
}

void RemoteList::unresolve(Item& item)
{
    item.drop_resolved();
    // drop_resolved keeps the decay time, and a lookup with lifetime 0 does not set one, so an old
    // expiry would otherwise carry over to the new addresses.
    item.decay_time = DECAY_NEVER;
    randomize_host(item);
}

void RemoteList::randomize()
{
    if (!rng_)
        return;
    // Remembered because set_endpoint_range reads it to decide whether later lookup results are
    // shuffled too.
    random_ = true;
    shuffle_with(items_, *rng_);
    reset_position();
}

void RemoteList::apply_server_override(const std::string& host)
{
    if (host.empty())
        return;
    for (const Item::Ptr& item : items_) {
        item->server_host = host;
        // actual_host prefers random_host, so a leftover one would hide the new host.
        item->random_host.clear();
        item->drop_resolved();
    }
    // Switched off before the next loop, so randomize_host returns at once and the given host is
    // used exactly as written, now and after later drops.
    random_hostname_ = false;
    for (const Item::Ptr& item : items_) {
        item->drop_resolved();
        randomize_host(*item);
    }
    reset_position();
}

void RemoteList::apply_port_override(const std::string& port)
{
    if (port.empty())
        return;
    for (const Item::Ptr& item : items_) {
        item->server_port = port;
        item->drop_resolved();
    }
    for (const Item::Ptr& item : items_)
        randomize_host(*item);
    reset_position();
}

void RemoteList::apply_proto_version_override(int preference)
{
    if (preference == 0)
        return;
    for (const Item::Ptr& item : items_) {
        // A tcp4 server with preference 2 becomes tcp6, and its IPv4 addresses no longer fit,
        // hence the drop. Other non-zero preferences keep the protocol but still drop the
        // addresses.
        item->transport_protocol = proto_for_version(item->transport_protocol, preference);
        item->drop_resolved();
        randomize_host(*item);
    }
    reset_position();
}

// --- position ---

std::size_t RemoteList::current_index() const
{
    // Also catches an empty list, where index 0 is already out of range; callers index items_ with
    // the result unchecked.
    if (item_index_ >= items_.size())
        throw remote_list_error("current remote server item is undefined");
    return item_index_;
}

bool RemoteList::endpoint_available(std::string* server_host, std::string* server_port,
                                    Protocol* transport_protocol) const
{
    // The outputs are filled before the address test, because on a false answer
    // SocketClientBase::start uses the host and port for its lookup.
    const Item& item = *items_[current_index()];
    if (server_host)
        *server_host = item.actual_host();
    if (server_port)
        *server_port = item.server_port;
    if (transport_protocol)
        *transport_protocol = item.transport_protocol;
    return item.res_addr_list && addr_index_ < item.res_addr_list->size();
}

const std::string& RemoteList::current_server_host() const
{
    return items_[current_index()]->actual_host();
}

Protocol RemoteList::current_transport_protocol() const
{
    return items_[current_index()]->transport_protocol;
}

void RemoteList::advance(Advance kind)
{
    if (remote_override_) {
        // An offered server replaces the whole list, whatever the kind of move. When none is
        // offered, the walk goes on over the servers already held.
        if (Item::Ptr item = remote_override_->get()) {
            items_.clear();
            items_.push_back(std::move(item));
            reset_position();
            return;
        }
    }
    if (kind == Advance::None)
        return;

    const std::size_t n = items_.size();
    std::size_t addresses = 0;
    if (item_index_ < n && items_[item_index_]->res_addr_list)
        addresses = items_[item_index_]->res_addr_list->size();

    // With two servers, the first having two addresses, the position runs (0,0), (0,1), (1,0). An
    // unresolved server counts 0 addresses, so the walk leaves it at once.
    if (kind == Advance::Addr && ++addr_index_ < addresses)
        return;

    // An index left beyond the end (items were removed) wraps as well, instead of running on.
    ++item_index_;
    if (item_index_ >= n)
        item_index_ = 0;
    addr_index_ = 0;
    // Applies to the server just reached, not the one left behind. A single server wraps onto
    // itself and is thus looked up again.
    if (!enable_cache_ && item_index_ < n)
        unresolve(*items_[item_index_]);
}

void RemoteList::reset_current_item()
{
    // The bounds are tested here rather than through current_index, so an empty list is ignored
    // instead of throwing.
    if (!enable_cache_ && item_index_ < items_.size())
        unresolve(*items_[item_index_]);
}

const IP::Addr& RemoteList::current_endpoint(std::uint16_t& port) const
{
    const Item& item = *items_[current_index()];
    if (!item.res_addr_list || addr_index_ >= item.res_addr_list->size())
        throw remote_list_error("current remote server endpoint is undefined");
    // The port override reaches here unvalidated: refuse what does not fit a port instead of wrapping.
    const auto value = parse_number_throw<std::uint32_t>(item.server_port, "remote_port");
    // Without this test 65536 would be cut to port 0. The output is written only after both checks
    // have passed.
    if (value > 0xffff)
        throw number_parse_exception("remote_port");
    port = static_cast<std::uint16_t>(value);
    return (*item.res_addr_list)[addr_index_]->addr;
}

}  // namespace corvane
