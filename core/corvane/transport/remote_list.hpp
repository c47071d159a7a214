#pragma once
// The servers a client may connect to, in the order they are tried, and the position of the attempt in
// progress: which server item, and which of its resolved addresses.
//
// The client options build the list from the profile's "remote" directives and <connection> blocks (or
// from one server, or from the application's override) and apply the application's overrides; the
// transports ask it for the current server and, once it is resolved, for the endpoint to connect to;
// the connection driver moves the position on after a failed attempt and can resolve every server ahead
// of the first attempt (RemoteList::BulkResolve, bulk_resolve.hpp).
//
// Per-list switches: random host prefixes ("remote-random-hostname": a fresh random label in front of
// each host name, drawn whenever its addresses are dropped), shuffling ("remote-random": the servers,
// and then each server's addresses), and address caching (addresses survive when the position moves on,
// for "remote-cache-lifetime" seconds when a lifetime is set).
//
// The list is built on the thread that runs the connect; from then on only the client's event-loop
// thread touches it. Counts are the thread-unsafe ones and nothing is locked.

#include <asio/ip/address.hpp>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/corvane/foundation/exception.hpp"
#include "core/corvane/foundation/ip_addr.hpp"
#include "core/corvane/foundation/option_list.hpp"
#include "core/corvane/foundation/rc.hpp"
#include "core/corvane/openssl/crypto/random_api.hpp"
#include "core/corvane/protocol/protocol.hpp"

namespace corvane {

class RemoteList : public RC<thread_unsafe_refcount> {
public:
    using Ptr = RCPtr<RemoteList>;

    // "remote_list_error: <message>".
    CRVN_EXCEPTION(remote_list_error);

    // How far advance() moves the position.
    enum class Advance : int {
        None = 0,    // only consult the remote override
        Addr = 1,    // the next address of the current server, then the next server
        Remote = 2,  // the next server at once
    };

    // A decay time that never comes.
    static constexpr std::int64_t DECAY_NEVER = std::numeric_limits<std::int64_t>::max();

    // One resolved address of a server.
    class ResolvedAddr : public RC<thread_unsafe_refcount> {
    public:
        using Ptr = RCPtr<ResolvedAddr>;
        explicit ResolvedAddr(const IP::Addr& a) : addr(a) {}
        IP::Addr addr;
    };

    // A server's addresses in the order they are tried. A new list replaces the old one as a whole, so a
    // holder of the old list keeps a consistent copy.
    class ResolvedAddrList : public std::vector<ResolvedAddr::Ptr>, public RC<thread_unsafe_refcount> {
    public:
        using Ptr = RCPtr<ResolvedAddrList>;
    };

    // One server entry.
    class Item : public RC<thread_unsafe_refcount> {
    public:
        using Ptr = RCPtr<Item>;

        // The name every lookup and every answer about the current host uses: the randomised host when
        // there is one, else the server host.
        const std::string& actual_host() const { return random_host.empty() ? server_host : random_host; }

        // Whether resolved addresses are present (the list may be empty: resolved to nothing usable).
        bool res_addr_list_defined() const noexcept { return static_cast<bool>(res_addr_list); }
        // Whether at least one resolved address is present.
        bool has_addresses() const noexcept { return res_addr_list && !res_addr_list->empty(); }
        // Whether the addresses are missing or went stale at `now` (seconds since 1970).
        bool needs_resolve(std::int64_t now) const noexcept { return !res_addr_list || decay_time <= now; }

        // Exactly this one address, valid for ever (a literal address from the application).
        void set_ip_addr(const IP::Addr& addr);

        // Stores the results of one lookup, in the order the resolver gave them, keeping only the
        // addresses whose family the protocol accepts (an incompatible one is logged and skipped). An
        // empty result keeps an existing list (or makes an empty one). With `rng` and at least two
        // addresses kept, the addresses are shuffled. A non-zero `lifetime` (seconds) sets the decay
        // time to now + lifetime. `Results` is an asio resolver result set of either protocol.
        template <typename Results>
        void set_endpoint_range(const Results& results, RandomAPI* rng, std::int64_t lifetime)
        {
            if (!results.empty()) {
                res_addr_list.reset(new ResolvedAddrList());
                for (const auto& entry : results)
                    add_resolved(IP::Addr::from_asio(entry.endpoint().address()));
                shuffle_resolved(rng);
            } else if (!res_addr_list) {
                res_addr_list.reset(new ResolvedAddrList());
            }
            if (lifetime != 0)
                decay_time = now_seconds() + lifetime;
        }

        // Drops the resolved addresses (the decay time is left alone).
        void drop_resolved() noexcept { res_addr_list.reset(); }

        std::string server_host;  // as written in the profile or given by the application
        std::string server_port;  // decimal; empty for the local-socket protocols
        Protocol transport_protocol;
        std::string random_host;  // empty, or server_host behind a random label
        ResolvedAddrList::Ptr res_addr_list;
        std::int64_t decay_time = DECAY_NEVER;  // seconds since 1970

    private:
        void add_resolved(const IP::Addr& addr);
        void shuffle_resolved(RandomAPI* rng);
    };

    // The application's source of servers: each call offers the next server, or none.
    class RemoteOverride {
    public:
        virtual Item::Ptr get() = 0;
        virtual ~RemoteOverride() = default;
    };

    class BulkResolve;  // bulk_resolve.hpp

    // The list of a profile. An empty `connection_tag` reads <connection> blocks, a non-empty one blocks
    // of that name instead. `warn` logs a note for each proxy directive found in a block (they have no
    // effect there). `rng` (may be null) serves host prefixes and shuffles. Throws option_error (or
    // host_port_error) for a bad directive; errors inside a block read "connection_block: ...". A profile
    // without any server fails with ERR_INVALID_CONFIG "remote option not specified".
    RemoteList(OptionList& opt, const std::string& connection_tag, bool warn, RandomAPI::Ptr rng);
    // Exactly one server. The port is validated under `title` (host_port_error).
    RemoteList(const std::string& server_host, const std::string& server_port, Protocol transport_protocol,
               const std::string& title);
    // Servers from the application's override (not owned; it must outlive the list): the first one is
    // asked for at once, and the list stays empty when none is offered.
    explicit RemoteList(RemoteOverride* remote_override);

    // Reads "remote-cache-lifetime" (seconds; hexadecimal after "0x") when present. When caching is on
    // and no lifetime was set before, every resolved server decays from now on after that lifetime.
    void set_cache_lifetime(OptionList& opt);

    // The application's overrides: a host and a port replace those of every server; a preference of 1 or
    // 2 moves every server to its IPv4 or IPv6 protocol. Each drops all resolved addresses and resets the
    // position; an empty text or a preference of 0 changes nothing.
    void apply_server_override(const std::string& host);
    void apply_port_override(const std::string& port);
    void apply_proto_version_override(int preference);

    // Keeps, in their order, the servers whose protocol `keep` accepts; each kept server is resolved
    // afresh (new random host prefix), and the position goes back to the first server even when nothing
    // was removed. The list may end up empty.
    template <typename Pred>
    void keep_only(Pred&& keep)
    {
        std::vector<Item::Ptr> kept;
        kept.reserve(items_.size());
        for (Item::Ptr& item : items_)
            if (keep(item->transport_protocol))
                kept.push_back(std::move(item));
        items_ = std::move(kept);
        for (const Item::Ptr& item : items_) {
            item->drop_resolved();
            randomize_host(*item);
        }
        reset_position();
    }

    // "remote-random": shuffles the servers (and from now on their addresses) and resets the position.
    // Does nothing without a random source.
    void randomize();

    // The current item's position; throws remote_list_error "current remote server item is undefined"
    // when there is no current item.
    std::size_t current_index() const;
    // Fills each given output from the current item and answers whether it has a resolved address at the
    // current address index. Throws like current_index().
    bool endpoint_available(std::string* server_host, std::string* server_port,
                            Protocol* transport_protocol) const;
    const std::string& current_server_host() const;
    Protocol current_transport_protocol() const;

    // Moves the position; the override is asked first (see the source for the full rule).
    void advance(Advance kind);
    // After an attempt that had connected, without caching: the current server is resolved afresh.
    void reset_current_item();

    // A transport's lookup of the current server succeeded: the results become its addresses (shuffled
    // when the list is, decaying after the cache lifetime when caching is on), tried from the first.
    template <typename Results>
    void set_endpoint_range(const Results& results)
    {
        Item& item = *items_[current_index()];
        item.set_endpoint_range(results, random_ ? rng_.get() : nullptr, enable_cache_ ? cache_lifetime_ : 0);
        addr_index_ = 0;
    }

    // The endpoint to connect to: the current address and the server port. Throws remote_list_error
    // "current remote server endpoint is undefined" without a current address, and number_parse_exception
    // "remote_port" for a port that is not a decimal number up to 65535. `Endpoint` is an asio UDP or TCP
    // endpoint.
    template <typename Endpoint>
    void get_endpoint(Endpoint& endpoint) const
    {
        std::uint16_t port = 0;
        const IP::Addr& addr = current_endpoint(port);
        endpoint.address(addr.to_asio());
        endpoint.port(port);
    }

    // Read access.
    std::size_t size() const noexcept { return items_.size(); }
    bool empty() const noexcept { return items_.empty(); }
    const Item::Ptr& get_item(std::size_t index) const { return items_.at(index); }
    std::size_t item_index() const noexcept { return item_index_; }
    std::size_t addr_index() const noexcept { return addr_index_; }
    std::int64_t cache_lifetime() const noexcept { return cache_lifetime_; }
    bool random_hostname() const noexcept { return random_hostname_; }
    bool random() const noexcept { return random_; }
    bool enable_cache() const noexcept { return enable_cache_; }
    const RandomAPI::Ptr& rng() const noexcept { return rng_; }

    // Write access for the client options.
    void set_enable_cache(bool enable) noexcept { enable_cache_ = enable; }
    void set_random(RandomAPI::Ptr rng) noexcept { rng_ = std::move(rng); }
    void set_remote_override(RemoteOverride* remote_override) noexcept { remote_override_ = remote_override; }

    // Seconds since 1970 of the core's clock: the time base of decay times.
    static std::int64_t now_seconds();
    // The short name of a protocol in messages ("udp4", "tls", "unix-stream", ...).
    static const char* protocol_short_name(Protocol p) noexcept;

private:
    struct Directives {
        std::string connection = "connection";
        std::string remote = "remote";
        std::string proto = "proto";
        std::string port = "port";
    };

    void reset_position() noexcept { item_index_ = addr_index_ = 0; }
    void parse_items(OptionList& opt, Protocol default_proto, const std::string& default_port);
    Protocol read_proto(OptionList& opt, Protocol default_proto) const;
    std::string read_port(OptionList& opt, const std::string& default_port) const;
    void parse_connection_block(const Option& option, Protocol default_proto, const std::string& default_port,
                                bool warn);
    void randomize_host(Item& item);
    // Drops an item's addresses so that it is resolved again, with a fresh host prefix.
    void unresolve(Item& item);
    const IP::Addr& current_endpoint(std::uint16_t& port) const;

    std::int64_t cache_lifetime_ = 0;
    bool random_hostname_ = false;
    bool random_ = false;
    bool enable_cache_ = false;
    std::size_t item_index_ = 0;
    std::size_t addr_index_ = 0;
    std::vector<Item::Ptr> items_;
    Directives directives_;
    RemoteOverride* remote_override_ = nullptr;  // not owned
    RandomAPI::Ptr rng_;
};

// A uniformly distributed number in [0, range) from `rng` (range > 0): four bytes read as a
// little-endian number, drawn again while at or above the largest multiple of the range, so that no
// offset is favoured.
std::uint32_t rand_uniform(RandomAPI& rng, std::uint32_t range);

// Fisher-Yates shuffle of `v` with `rng`: at each position but the last, a uniform offset into the rest
// picks the entry that goes there.
template <typename V>
void shuffle_with(V& v, RandomAPI& rng)
{
    if (v.size() < 2)
        return;
    for (std::size_t i = 0; i + 1 < v.size(); ++i) {
        const auto offset = rand_uniform(rng, static_cast<std::uint32_t>(v.size() - i));
        if (offset != 0)
            std::swap(v[i], v[i + offset]);
    }
}

}  // namespace corvane
