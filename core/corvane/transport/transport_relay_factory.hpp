#pragma once
// The relay hand-over: when the server tells a session to relay, a new protocol session runs over the
// very same connection. The ending session's live transport is parked in a TransportRelayFactory under a
// NullParent (which drops packets and only logs errors), a TransportClientNull takes its place in the
// ending session (so that session's stop does not touch it), and the next session takes the transport
// over through create_client without reconnecting.
//
// A parked transport can still fail. The null parent keeps the first failure, and the factory then gives
// the next session a placeholder instead of the dead transport and stops answering as a relay factory:
// the session starts the placeholder, which reports the kept failure at once, rather than waiting for a
// handshake that can never come.
//
// Everything runs on the event-loop thread of the connection.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/corvane/transport/transport_client.hpp"

namespace corvane {

class TransportRelayFactory : public TransportClientFactory {
public:
    using Ptr = RCPtr<TransportRelayFactory>;

    // A failure reported to the null parent.
    struct KeptError {
        bool proxy = false;  // reported through proxy_error
        Error::Type type = Error::SUCCESS;
        std::string text;
    };

    // The parent of a parked transport.
    class NullParent : public TransportClientParent {
    public:
        explicit NullParent(bool carries_tunnel_protocol) : carries_tunnel_protocol_(carries_tunnel_protocol)
        {
        }

        void transport_recv(BufferAllocated& /*buf*/) override {}
        void send_queue_drained() override {}
        // Logged ("TransportRelayFactory: Transport Error in null parent: <type name> : <text>"); the
        // first failure is kept.
        void transport_error(Error::Type fatal_err, const std::string& err_text) override;
        // The same with "Proxy Error".
        void proxy_error(Error::Type fatal_err, const std::string& err_text) override;
        bool carries_tunnel_protocol() override { return carries_tunnel_protocol_; }
        void transport_resolving() override {}
        void transport_waiting_for_proxy() override {}
        void transport_waiting() override {}
        void transport_connecting() override {}
        bool keepalive_enabled() const override { return false; }
        void disable_keepalive(std::uint32_t& keepalive_ping, std::uint32_t& keepalive_timeout) override;

        // The first failure reported while parked, if any.
        const std::optional<KeptError>& kept_error() const noexcept { return kept_error_; }

    private:
        void keep(bool proxy, Error::Type type, const std::string& text);

        bool carries_tunnel_protocol_;
        std::optional<KeptError> kept_error_;
    };

    // Stands in for a transport that moved on (or died while parked): it answers with the transport's
    // address, protocol and endpoint texts as they were when it was made, and sends nothing.
    class TransportClientNull : public TransportClient {
    public:
        using Ptr = RCPtr<TransportClientNull>;

        explicit TransportClientNull(const TransportClient& transport);
        // A placeholder for a transport that failed while parked: its first start reports `error` to
        // `parent` (not owned).
        TransportClientNull(const TransportClient& transport, TransportClientParent* parent, KeptError error);

        void start() override;
        void stop() override;
        bool send_copy(const ConstBuffer& /*buf*/) override { return false; }
        bool send_move(BufferAllocated& /*buf*/) override { return false; }
        bool send_queue_empty() const override { return false; }
        bool has_send_queue() const override { return false; }
        void stop_requeueing() override {}
        std::size_t send_queue_size() const override { return 0; }
        void set_align_adjust(std::size_t /*align_adjust*/) override {}
        IP::Addr remote_address() const override { return addr_; }
        void remote_endpoint_info(std::string& host, std::string& port, std::string& proto,
                                  std::string& ip_addr) const override;
        Protocol protocol() const override { return protocol_; }
        void set_parent(TransportClientParent* parent) override;

    private:
        IP::Addr addr_;
        Protocol protocol_;
        std::string host_;
        std::string port_;
        std::string proto_;
        std::string ip_addr_;
        TransportClientParent* parent_ = nullptr;  // not owned
        std::optional<KeptError> pending_error_;   // reported once, by start
    };

    // Parks `transport` (live, of the ending session) under a new null parent that answers
    // `carries_tunnel_protocol` as the ending session did. Only `io_context` may take it over.
    TransportRelayFactory(asio::io_context& io_context, TransportClient::Ptr transport,
                          bool carries_tunnel_protocol);
    // Stops a transport still parked (so nothing reaches the null parent any more), then deletes the
    // null parent and lets go of the transport.
    ~TransportRelayFactory() override;

    // Hands the parked transport to `parent` (not owned) without restarting it. Throws Exception
    // "TransportRelayFactory: inconsistent io_context" for another event loop, leaving it parked. After
    // a failure while parked, returns a TransportClientNull that reports that failure when started.
    TransportClient::Ptr create_client(asio::io_context& io_context, TransportClientParent* parent) override;
    // True while the parked transport has not failed.
    bool is_relay() override;

private:
    asio::io_context* io_context_;  // not owned
    TransportClient::Ptr transport_;
    std::unique_ptr<NullParent> null_parent_;
    bool handed_over_ = false;
};

}  // namespace corvane
