/*
 * Opens a TCP connection to an HTTP proxy, sends a CONNECT request and, after a 200 reply, passes
 * the connection's data on to the parent. Control runs from start(), through a name lookup if the
 * proxy has no known address, to start_connect_() and connect_finished(), which creates the link
 * and sends the request. The link then delivers each read to link_packet(), which feeds the reply
 * parser until the tunnel stands and the parent afterwards. halted_ is shared by all these steps:
 * stop() sets it, and it is tested again after parent calls that may have stopped the client.
 */
#include "core/corvane/transport/http_proxy_transport.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <utility>

#include "core/corvane/foundation/exception.hpp"
#include "core/corvane/foundation/host_port.hpp"
#include "core/corvane/foundation/log.hpp"
#include "core/corvane/foundation/number_parse.hpp"
#include "core/corvane/foundation/string_util.hpp"
#include "core/corvane/transport/attempt_texts.hpp"
#include "core/corvane/transport/endpoint_text.hpp"

namespace corvane::HTTPProxyTransport {

namespace {

bool iequals_prefix(std::string_view text, std::string_view prefix)
{
    // The size test comes first because std::equal reads as many characters of text as prefix has.
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               // The casts matter because std::tolower is undefined for negative char values.
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

// The request as logged: the value of every Proxy-Authorization line becomes "<scheme> [redacted]".
std::string redacted(std::string_view request)
{
    constexpr std::string_view name = "Proxy-Authorization:";
    std::string out;
    while (!request.empty()) {
        const std::size_t eol = request.find('\n');
        // The line keeps its '\n'; a last line without one takes all that remains, so the loop
        // always ends.
        std::string_view line = request.substr(0, eol == std::string_view::npos ? request.size() : eol + 1);
        request.remove_prefix(line.size());
        if (iequals_prefix(line, name)) {
            std::string_view value = line.substr(name.size());
            while (!value.empty() && value.front() == ' ')
                value.remove_prefix(1);
            // "Proxy-Authorization: Basic abc" is cut at the space after "Basic", and only the
            // scheme is copied out.
            const std::size_t scheme_end = value.find_first_of(" \r\n");
            out += "Proxy-Authorization: ";
            out += value.substr(0, scheme_end);
            out += " [redacted]\r\n";
        } else {
            out += line;
        }
    }
    return out;
}

// The CONNECT target goes into the request line unquoted: it must be a plain host and a port number.
bool valid_connect_target(const std::string& host, const std::string& port)
{
    if (host.empty() || host.size() > 256)
        return false;
    for (const char c : host) {
        const auto b = static_cast<unsigned char>(c);
        // This refuses spaces, CR and LF, which would end the target early or start a new header
        // line in the request.
        if (b <= 0x20 || b == 0x7f)
            return false;
    }
    try {
        HostPort::validate_port(port, "CONNECT target");
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

}  // namespace

TransportClient::Ptr ClientConfig::create_client(asio::io_context& io_context, TransportClientParent* parent)
{
    // The client keeps its own counted reference to this configuration, but only a plain pointer
    // to the parent, which must outlive its use here.
    return TransportClient::Ptr(new Client(io_context, this, parent));
}

Client::Client(asio::io_context& io_context, ClientConfig* config, TransportClientParent* parent)
    : AsyncResolvable(io_context), socket_(io_context), config_(config), parent_(parent)
{
}

Client::~Client()
{
    stop();
}

void Client::start()
{
    if (link_)
        return;
    if (!config_->http_proxy_options) {
        // Reported directly rather than through the member proxy_error(), since no proxy host or
        // port is known yet.
        parent_->proxy_error(Error::PROXY_ERROR, "http_proxy_options not defined");
        return;
    }
    halted_ = false;
    try {
        // The result is ignored because only the server's name and port are needed; the proxy does
        // the resolving.
        config_->server_list->endpoint_available(&server_host_, &server_port_, nullptr);
        const RemoteList& proxy_list = *config_->http_proxy_options->proxy_list;
        // This also fills proxy_host_ and proxy_port_, so it has to run before the target check,
        // whose error text names them.
        const bool resolved = proxy_list.endpoint_available(&proxy_host_, &proxy_port_, nullptr);
        if (!valid_connect_target(server_host_, server_port_)) {
            proxy_error(Error::PROXY_ERROR, "bad CONNECT target");
            return;
        }
        if (resolved) {
            start_connect_();
            return;
        }
        parent_->transport_resolving();
        if (halted_)
            return;
        hold_loop();
        start_lookup(proxy_host_, proxy_port_);
    } catch (const std::exception& e) {
        // Error::SUCCESS means that no statistics counter is raised; the parent still gets the
        // text.
        fail_connect(Error::SUCCESS, e.what());
    }
}

void Client::stop()
{
    if (halted_)
        return;
    // Set before anything is closed, so that a nested stop() returns at once and handlers
    // completing later do nothing.
    halted_ = true;
    if (link_)
        link_->stop();
    std::error_code error;
    socket_.close(error);
    if (error)
        CRVN_LOG("HTTP proxy socket close error: " << error.message());
    cancel_lookup();
}

void Client::resolve_done(const std::error_code& error, const results_type& results)
{
    const Ptr self(this);  // the parent may drop this client inside its calls
    cancel_lookup();
    if (halted_)
        return;
    if (error) {
        fail_connect(Error::RESOLVE_ERROR,
                     attempt_text::resolve_error(proxy_host_, attempt_text::kHttpProxyLookup, error.message()));
        return;
    }
    try {
        config_->http_proxy_options->proxy_list->set_endpoint_range(results);
        start_connect_();
    } catch (const std::exception& e) {
        fail_connect(Error::SUCCESS, e.what());
    }
}

void Client::start_connect_()
{
    // Fills proxy_endpoint_, which remote_address() reads for the protector below. This and the
    // socket calls may throw, and start() and resolve_done() turn that into a transport_error.
    config_->http_proxy_options->proxy_list->get_endpoint(proxy_endpoint_);
    CRVN_LOG(attempt_text::contacting(endpoint_text(proxy_endpoint_), attempt_text::kViaHttpProxy));
    parent_->transport_waiting_for_proxy();
    if (halted_)
        return;
    // Opened explicitly, since the protector needs a native handle before any connection attempt
    // is made and the option below needs an open socket.
    socket_.open(proxy_endpoint_.protocol());
    if (config_->socket_protector &&
        !config_->socket_protector->socket_protect(socket_.native_handle(), remote_address())) {
        fail_connect(Error::SOCKET_PROTECT_ERROR, "socket_protect error (HTTP Proxy)");
        return;
    }
    socket_.set_option(asio::ip::tcp::no_delay(true));
    // The handler's counted reference keeps the client alive until the connection attempt has
    // finished, even if the parent drops it.
    socket_.async_connect(proxy_endpoint_,
                          [self = Ptr(this)](const std::error_code& error) { self->connect_finished(error); });
}

void Client::connect_finished(const std::error_code& error)
{
    if (halted_)
        return;
    if (error) {
        try {
            // Moves the list on from the address that failed. An exception here is only logged, so
            // that the connect error below is still the one reported.
            config_->http_proxy_options->proxy_list->advance(RemoteList::Advance::Addr);
        } catch (const std::exception& e) {
            CRVN_LOG("HTTP proxy list: " << e.what());
        }
        fail_connect(Error::TCP_CONNECT_ERROR,
                     attempt_text::connect_error("TCP", proxy_host_, proxy_port_, endpoint_text(proxy_endpoint_),
                                                 attempt_text::kHttpProxySession, error.message()));
        return;
    }
    try {
        parent_->transport_waiting();
        if (halted_)
            return;
        link_.reset(new Link(this, socket_, config_->spare_buffer_limit,
                             config_->frame->context(Frame::READ_LINK_TCP), config_->stats));
        // The proxy's reply is plain HTTP text without length prefixes, so framing must be off
        // before the first read starts.
        link_->set_unframed(true);
        link_->start();
        ++connect_count_;
        BufferAllocated request;
        send_connect(request);
        link_->send(request);
    } catch (const std::exception& e) {
        proxy_error(Error::PROXY_ERROR, e.what());
    }
}

void Client::fail_connect(Error::Type counted, const std::string& text)
{
    if (halted_)
        return;
    if (counted != Error::SUCCESS)
        config_->stats->error(counted);
    // Stopping first sets halted_, so a second failure raised from within the parent's call
    // returns at the top of this method.
    stop();
    parent_->transport_error(Error::SUCCESS, text);
}

void Client::gen_headers(SecretString& out) const
{
    const Options& options = *config_->http_proxy_options;
    bool host_header = false;
    for (const Options::CustomHeader::Ptr& h : options.custom_headers) {
        out.append(h->name);
        if (!h->value.empty()) {
            out.append(": ");
            out.append(h->value);
            // With the length fixed at 4, the prefix test becomes a full comparison: "Host"
            // matches and "Hostname" does not.
            host_header = host_header || (h->name.size() == 4 && iequals_prefix(h->name, "host"));
        } else {
            // A custom header without a separate value holds its whole line in the name, such as
            // "Host: example", hence the colon in the prefix.
            host_header = host_header || iequals_prefix(h->name, "host:");
        }
        out.append("\r\n");
    }
    if (!options.user_agent.empty()) {
        out.append("User-Agent: ");
        out.append(options.user_agent);
        out.append("\r\n");
    }
    // The default is added only when no custom Host line was found, so the request does not carry
    // two.
    if (!host_header) {
        out.append("Host: ");
        out.append(server_host_);
        out.append("\r\n");
    }
}

// Builds the request in buf without sending it; connect_finished() passes the result to the link.
// The first line looks like "CONNECT host:443 HTTP/1.0", where 1.0 is the default version.
void Client::send_connect(BufferAllocated& buf)
{
    const Options& options = *config_->http_proxy_options;
    SecretString request("CONNECT ");
    request.append(server_host_);
    request.append(":");
    request.append(server_port_);
    request.append(" HTTP/");
    request.append(options.http_version.empty() ? std::string_view("1.0") : std::string_view(options.http_version));
    request.append("\r\n");
    // Pending headers replace the standard set completely. They are used once and cleared below,
    // so a later CONNECT does not repeat them.
    if (!pending_headers_.empty())
        request.append(pending_headers_);
    else
        gen_headers(request);
    request.append("\r\n");
    pending_headers_.clear();

    CRVN_LOG("TO PROXY: " << redacted(request));

    config_->frame->context(Frame::WRITE_HTTP).prepare_buffer(buf);
    // It may carry credentials; and custom headers or a long Digest nonce can make it larger than any
    // frame context, yet it must go out whole.
    buf.or_flags(BufAllocFlags::ZERO_ON_FREE | BufAllocFlags::MAY_GROW);
    buf.write(reinterpret_cast<const unsigned char*>(request.data()), request.size());
}

void Client::proxy_error(Error::Type type, const std::string& text)
{
    if (halted_)
        return;
    // The guard above and the stop() below together ensure that one failed exchange yields one
    // report.
    const std::string full = "on " + proxy_host_ + ":" + proxy_port_ + ": " + text;
    stop();
    parent_->proxy_error(type, full);
}

TCPTransport::LinkBase* Client::send_link() const noexcept
{
    // Null until connect_finished() has created a link.
    return link_.get();
}

IP::Addr Client::remote_address() const
{
    return IP::Addr::from_asio(proxy_endpoint_.address());
}

// Mixes two machines: host and port name the server, while the address and the v4 or v6 in
// "TCPv4-via-HTTP" belong to the proxy.
void Client::remote_endpoint_info(std::string& host, std::string& port, std::string& proto,
                                  std::string& ip_addr) const
{
    const IP::Addr addr = remote_address();
    host = server_host_;
    port = server_port_;
    proto = std::string("TCP") + (proxy_endpoint_.address().is_v4() ? "v4" : "v6") + "-via-HTTP";
    ip_addr = addr.to_string();
}

Protocol Client::protocol() const
{
    return Protocol(proxy_endpoint_.address().is_v4() ? Protocol::TCPv4 : Protocol::TCPv6);
}

bool Client::link_packet(BufferAllocated& buf)
{
    const Ptr self(this);  // the parent may drop this client inside its calls
    if (proxy_established_) {
        parent_->transport_recv(buf);
        return true;
    }
    try {
        // Parse errors, limit errors and authentication errors thrown below this call all end up
        // in the catch, which stops the client.
        proxy_read_handler(buf);
    } catch (const std::exception& e) {
        proxy_error(Error::PROXY_ERROR, e.what());
    }
    return true;
}

void Client::proxy_read_handler(BufferAllocated& buf)
{
    // Counts every read made before the tunnel stands, including reply bodies that are merely
    // discarded.
    response_limit_.add(buf);
    if (reply_status_ == REPLY_MORE) {
        CRVN_LOG("FROM PROXY: " << buf.to_string());
        // Bytes are taken off the front one at a time, so whatever follows the empty line stays in
        // buf as tunnel data or reply body.
        while (!buf.empty() && reply_status_ == REPLY_MORE)
            reply_status_ = HTTPProxyTransport::parse_reply_byte(parser_state_, reply_, buf.pop_front());
        if (reply_status_ == REPLY_ERROR)
            throw Exception("HTTP proxy header parse error");
        if (reply_status_ == REPLY_COMPLETE) {
            if (reply_.status_code == 200) {
                proxy_connected(buf);
                return;
            }
            if (!ntlm_phase2_pending_) {
                // A proxy may keep the connection open after its answer (HTTP/1.1), so the reply is
                // judged now rather than at its close.
                evaluate_reply();
                return;
            }
            ntlm_reply_body();
        }
    }
    if (drain_remaining_ && !halted_) {
        const std::uint64_t n = std::min<std::uint64_t>(buf.size(), drain_remaining_);
        // Compared before the subtraction. For a body of 100 bytes, a read of 30 leaves 70; a next
        // read of 90 gives n = 70, which equals the remainder and finishes the body.
        const bool body_done = n == drain_remaining_;
        buf.advance(static_cast<std::size_t>(n));
        drain_remaining_ -= n;
        if (body_done && ntlm_phase2_pending_)
            ntlm_phase2_begin();
    }
}

void Client::proxy_connected(BufferAllocated& buf)
{
    // From here on link_packet() bypasses the HTTP parser.
    proxy_established_ = true;
    if (!parent_->carries_tunnel_protocol()) {
        parent_->transport_connecting();
        if (!halted_)
            parent_->transport_recv(buf);
        return;
    }
    // Framing is switched on before the parent hears of the connection, so packets it sends from
    // inside that call already get their length prefix.
    link_->set_unframed(false);
    parent_->transport_connecting();
    if (halted_ || buf.empty())
        return;
    try {
        // The bytes behind the reply are copied into a buffer with the link's own layout and go
        // through its packet extraction, as a normal read would.
        BufferAllocated tunnel;
        link_->frame_context().prepare_buffer(tunnel);
        tunnel.write(buf.c_data(), buf.size());
        link_->inject(tunnel);
    } catch (const std::exception& e) {
        proxy_error(Error::PROXY_ERROR, std::string("post-header inject error: ") + e.what());
    }
}

void Client::ntlm_reply_body()
{
    // NTLM continues on this connection, so the body has to be consumed before the next reply can
    // be parsed. proxy_read_handler() does the draining, beginning with what is left of the
    // current read; a zero length goes straight on.
    const std::uint32_t length = parse_number_throw<std::uint32_t>(
        HTTPProxy::reply_header_value(reply_.headers, "content-length"), "content-length");
    if (length)
        drain_remaining_ = length;
    else
        ntlm_phase2_begin();
}

void Client::ntlm_phase2_begin()
{
    // Cleared first, so that the reply to the next message goes to evaluate_reply() instead of
    // coming back here.
    ntlm_phase2_pending_ = false;
    if (reply_.status_code != 407)
        throw Exception("NTLM phase-2 status is not ProxyAuthenticationRequired");
    const std::string challenge = HTTPProxy::ntlm_challenge(reply_.headers);
    if (challenge.empty())
        throw Exception("NTLM phase-2 response missing");
    auth_ntlm_phase2(challenge);
}

// Record and parser state must be reset together: with the state left at 20, the 'H' of a new
// reply would be an error. The counts in response_limit_ are not touched here.
void Client::reset_reply()
{
    reply_status_ = REPLY_MORE;
    reply_ = Reply();
    parser_state_ = 0;
    ntlm_phase2_pending_ = false;
    drain_remaining_ = 0;
}

void Client::link_error(const std::string& name)
{
    const std::string text = "Transport error on '" + server_host_ + "' via HTTP proxy " + proxy_host_ + ":" +
                             proxy_port_ + " : " + name;
    // The text is complete before the client stops and the parent is called.
    stop();
    parent_->transport_error(Error::TRANSPORT_ERROR, text);
}

void Client::link_eof()
{
    const Ptr self(this);
    if (proxy_established_) {
        config_->stats->error(Error::NETWORK_EOF_ERROR);
        link_error("NETWORK_EOF_ERROR");
        return;
    }
    try {
        // Before the tunnel stands, a close by the proxy may simply mark the end of its answer, so
        // what has arrived is evaluated rather than reported as a link failure.
        evaluate_reply();
    } catch (const std::exception& e) {
        proxy_error(Error::PROXY_ERROR, e.what());
    }
}

void Client::link_send_queue_drained()
{
    // Until then the queue has carried only proxy requests, which are of no concern to the parent.
    if (proxy_established_)
        parent_->send_queue_drained();
}

}  // namespace corvane::HTTPProxyTransport
