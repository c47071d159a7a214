// The client facade: construction and teardown, the default slots, statistics, the connection facts
// and the external-key steps. The connect itself is in corvane_client_connect.cpp.

#include "core/corvane/client/corvane_client.hpp"

#include "core/corvane/client/client_state.hpp"
#include "core/corvane/foundation/client_event.hpp"
#include "core/corvane/foundation/time.hpp"

namespace corvane::ClientAPI {

namespace {

// The largest age of the last packet that transport_statistics() reports: one day in ticks.
constexpr std::uint64_t MAX_LAST_PACKET_AGE = 86400 * 1024;

// The number of statistics: the traffic counters, then one per error type.
constexpr int N_STATISTICS = static_cast<int>(SessionStats::N_STATS) + static_cast<int>(Error::N_ERRORS);

}  // namespace

// Ticks run at 1024 per second, so a packet at tick 1000 read at tick 3048 gives 2048, an age of
// two seconds.
std::int32_t last_packet_received_age(Time last, Time now) noexcept
{
    // A raw time of 0 means no packet yet; without this check the age would be measured from the
    // clock's origin.
    if (last.raw() == 0)
        return -1;
    const Time age = now - last;
    // The limit is inclusive: 88473600 ticks are still reported, 88473601 give -1. It also keeps
    // the value small enough for the narrowing to 32 bits below.
    if (age.is_infinite() || age.raw() > MAX_LAST_PACKET_AGE)
        return -1;
    return static_cast<std::int32_t>(age.raw());
}

CorvaneClient::CorvaneClient() : state_(std::make_unique<Private::ClientState>()) {}

// Defaulted here rather than in the header, which only forward-declares ClientState; the
// unique_ptr needs the complete type to delete it.
CorvaneClient::~CorvaneClient() = default;

// --- default slots ---

bool CorvaneClient::socket_protect(int /*socket*/, std::string /*remote*/, bool /*ipv6*/)
{
    return true;
}

bool CorvaneClient::remote_override_wanted()
{
    // With false, setup() leaves the remote override out of the client options, so
    // override_remote() is not installed for the connect.
    return false;
}

void CorvaneClient::override_remote(RemoteOverrideInfo& /*info*/) {}

void CorvaneClient::on_clock_tick() {}

void CorvaneClient::pre_run_hook() {}

Stop* CorvaneClient::external_stop()
{
    return nullptr;
}

// The TLS layer reaches this through the external_pki pointer that setup() sets. The application
// answers synchronously: the request must hold its signature or its error when slot 31 returns.
bool CorvaneClient::sign(const std::string& alias, const std::string& data, std::string& sig,
                         const std::string& algorithm, const std::string& hashalg, const std::string& saltlen)
{
    SignatureRequest request;
    request.alias = alias;
    request.data = data;
    request.algorithm = algorithm;
    request.hash_algorithm = hashalg;
    request.salt_len = saltlen;
    external_pki_sign_request(request);
    if (request.error) {
        external_pki_failure(request, Error::EPKI_SIGN_ERROR);
        return false;
    }
    // Written only on success; after a refusal the caller's string keeps its old content.
    sig = request.sig;
    return true;
}

// Shared by sign() and both certificate requests, which differ only in the error type they count.
void CorvaneClient::external_pki_failure(const ExternalPKIRequest& request, Error::Type type)
{
    if (!request.error)
        return;
    Private::ClientState& st = *state_;
    if (st.events) {
        // A bad alias yields two events, the specific one first and then the general error with
        // the application's text.
        if (request.invalid_alias)
            st.events->add_event(make_rc<ClientEvent::EpkiInvalidAlias>(request.alias));
        st.events->add_event(make_rc<ClientEvent::EpkiError>(request.error_text));
    }
    if (st.stats)
        st.stats->error(type);
    // Reached even without events or statistics. It has no effect while there is no driver, as
    // when setup() asks for the certificate.
    mark_no_restart();
}

// --- statistics and facts ---

int CorvaneClient::stats_count()
{
    return N_STATISTICS;
}

std::string CorvaneClient::statistic_name(int index)
{
    if (index < 0 || index >= N_STATISTICS)
        return {};
    if (index < static_cast<int>(SessionStats::N_STATS))
        return SessionStats::stat_name(static_cast<std::size_t>(index));
    // The test above guarantees index is at least N_STATS, so the unsigned subtraction cannot
    // wrap; index N_STATS + 2 names error 2.
    return Error::name(static_cast<std::size_t>(index) - SessionStats::N_STATS);
}

// Dereferences the statistics unchecked, so callers first make sure that started_stats() returned
// them.
void CorvaneClient::refresh_offload_stats()
{
    SessionStats& stats = *state_->stats;
    // Taken before the refresh to tell whether the offload received anything: 500 before and 700
    // after moves the last-packet time to now, while 500 and 500 leaves it alone.
    const std::uint64_t before = stats.get_stat(SessionStats::BYTES_IN);
    if (stats.refresh_offload() && stats.get_stat(SessionStats::BYTES_IN) > before)
        stats.update_last_packet_received(Time::now());
}

// The statistics exist once connect has started; connect_started is stored after them.
static MySessionStats* started_stats(Private::ClientState& st) noexcept
{
    // The acquire load pairs with the release store at the end of setup(), so a thread that sees
    // true also sees the state written before it.
    return st.connect_started.load(std::memory_order_acquire) ? st.stats.get() : nullptr;
}

// Expects an index already checked against 0 and N_STATISTICS. Traffic counters come first, so
// index N_STATS + 3 reads the count of error 3.
static std::int64_t read_statistic(const MySessionStats& stats, int index) noexcept
{
    if (index < static_cast<int>(SessionStats::N_STATS))
        return static_cast<std::int64_t>(stats.get_stat(static_cast<std::size_t>(index)));
    return static_cast<std::int64_t>(
        stats.get_error_count(static_cast<Error::Type>(index - static_cast<int>(SessionStats::N_STATS))));
}

std::int64_t CorvaneClient::statistic_value(int index)
{
    MySessionStats* stats = started_stats(*state_);
    if (!stats || index < 0 || index >= N_STATISTICS)
        return 0;
    // Reading any higher index skips the refresh and returns the counter as it stands.
    if (index <= 1)
        refresh_offload_stats();
    return read_statistic(*stats, index);
}

std::vector<std::int64_t> CorvaneClient::all_statistics()
{
    // Full length even before connect has started, so that positions always match
    // statistic_name().
    std::vector<std::int64_t> values(N_STATISTICS, 0);
    MySessionStats* stats = started_stats(*state_);
    if (!stats)
        return values;
    // One refresh serves the whole loop. The counters are then read one by one while the core may
    // still be counting, so they need not belong to the same instant.
    refresh_offload_stats();
    for (int i = 0; i < N_STATISTICS; ++i)
        values[static_cast<std::size_t>(i)] = read_statistic(*stats, i);
    return values;
}

TunnelCounters CorvaneClient::tunnel_statistics()
{
    TunnelCounters counters;
    MySessionStats* stats = started_stats(*state_);
    if (!stats)
        return counters;
    refresh_offload_stats();
    // Directions swap here: what the core wrote out to the tun counts as in, together with the
    // write errors, and what it read from the tun counts as out.
    counters.bytes_in = static_cast<std::int64_t>(stats->get_stat(SessionStats::TUN_BYTES_OUT));
    counters.packets_in = static_cast<std::int64_t>(stats->get_stat(SessionStats::TUN_PACKETS_OUT));
    counters.errors_in = static_cast<std::int64_t>(stats->get_error_count(Error::TUN_WRITE_ERROR));
    counters.bytes_out = static_cast<std::int64_t>(stats->get_stat(SessionStats::TUN_BYTES_IN));
    counters.packets_out = static_cast<std::int64_t>(stats->get_stat(SessionStats::TUN_PACKETS_IN));
    counters.errors_out = static_cast<std::int64_t>(stats->get_error_count(Error::TUN_READ_ERROR));
    return counters;
}

TransportCounters CorvaneClient::transport_statistics()
{
    TransportCounters counters;
    MySessionStats* stats = started_stats(*state_);
    if (!stats)
        return counters;
    // Must come before the reads below, since it can change both the byte counters and the
    // last-packet time. Unlike the tun counters, these keep their direction.
    refresh_offload_stats();
    counters.bytes_in = static_cast<std::int64_t>(stats->get_stat(SessionStats::BYTES_IN));
    counters.bytes_out = static_cast<std::int64_t>(stats->get_stat(SessionStats::BYTES_OUT));
    counters.packets_in = static_cast<std::int64_t>(stats->get_stat(SessionStats::PACKETS_IN));
    counters.packets_out = static_cast<std::int64_t>(stats->get_stat(SessionStats::PACKETS_OUT));
    try {
        counters.last_packet_received = last_packet_received_age(stats->last_packet_received(), Time::now());
    } catch (const std::exception&) {
        // An unreadable clock leaves the age unknown.
    }
    return counters;
}

ConnectionInfo CorvaneClient::connection_info()
{
    ConnectionInfo info;
    Private::ClientState& st = *state_;
    // Once the driver has halted for good the facts are withheld, even though a Connected event
    // may still be recorded.
    if (!st.connect_started.load(std::memory_order_acquire) || !st.events || driver_halted())
        return info;
    // The counted reference keeps this event alive during the copies, whatever the event loop
    // records meanwhile.
    const RCPtr<ClientEvent::Connected> connected = st.events->last_connected();
    if (!connected)
        return info;
    info.defined = true;
    info.user = connected->user;
    info.server_host = connected->server_host;
    info.server_port = connected->server_port;
    info.server_proto = connected->server_proto;
    info.server_ip = connected->server_ip;
    info.vpn_ip4 = connected->vpn_ip4;
    info.vpn_ip6 = connected->vpn_ip6;
    info.vpn_mtu = connected->vpn_mtu;
    info.gw4 = connected->vpn_gw4;
    info.gw6 = connected->vpn_gw6;
    info.client_ip = connected->client_ip;
    info.tun_name = connected->tun_name;
    return info;
}

std::string CorvaneClient::legal_notice()
{
    return "Corvane core 3.11.8 -- the protocol core of the Corvane Connect client.";
}

// Prefix "Corvane core" without a sub-name gives "Corvane core 3.11.8 mac x86_64 64-bit"; the
// sub-name "ui" turns the middle into "ui/3.11.8".
std::string CorvaneClient::platform_text(const std::string& prefix, const std::string& sub_name)
{
    std::string text = prefix + ' ';
    if (!sub_name.empty())
        text += sub_name + '/';
    text += "3.11.8 mac x86_64 64-bit";
    return text;
}

}  // namespace corvane::ClientAPI
