// What the HTTP proxy client does with a complete reply other than 200: report it, or answer a 407
// with credentials on a new connection (NTLM's second message on the same one).

#include <cstring>
#include <exception>
#include <string>

#include "core/corvane/foundation/exception.hpp"
#include "core/corvane/foundation/hex.hpp"
#include "core/corvane/foundation/log.hpp"
#include "core/corvane/transport/http_proxy_transport.hpp"

namespace corvane::HTTPProxyTransport {

void Client::evaluate_reply()
{
    // The status code is meaningful only once the reply has been parsed completely, so both other
    // states end here.
    if (reply_status_ != REPLY_COMPLETE)
        throw Exception(reply_status_ == REPLY_MORE ? "HTTP proxy unexpected EOF: reply incomplete"
                                                    : "HTTP proxy general error");
    switch (reply_.status_code) {
    case 403:
        throw Exception("HTTP proxy returned Forbidden status code");
    case 404:
    case 502:
    case 503:
        proxy_error(Error::SUCCESS, "HTTP proxy server could not connect to Corvane server");
        return;
    case 407:
        authenticate();
        return;
    default:
        throw Exception("HTTP proxy status code: " + std::to_string(reply_.status_code));
    }
}

// Settles whether to answer at all before looking at the offered schemes. A fixed method tries
// just its own scheme; ANY takes the first one offered in the order below. Each `pa` is a parsed
// copy, so it stays valid when the handlers reset the reply.
void Client::authenticate()
{
    const Options& options = *config_->http_proxy_options;
    if (options.auth_method == NONE)
        throw Exception("HTTP proxy authentication is disabled");
    // Ends the exchange after a second connection: a further 407 then counts as a refusal, where
    // answering it again could go on without end.
    if (connect_count_ >= 2) {
        proxy_error(Error::PROXY_NEED_CREDS, "HTTP proxy credentials were not accepted");
        return;
    }
    if (options.username.empty()) {
        proxy_error(Error::PROXY_NEED_CREDS, "HTTP proxy requires credentials");
        return;
    }
    const AuthMethod method = options.auth_method;
    if (method == NTLM || method == ANY) {
        if (const auto pa = HTTPProxy::find_proxy_authenticate(reply_.headers, "ntlm")) {
            auth_ntlm(*pa);
            return;
        }
    }
    if (method == DIGEST || method == ANY) {
        if (const auto pa = HTTPProxy::find_proxy_authenticate(reply_.headers, "digest")) {
            auth_digest(*pa);
            return;
        }
    }
    if (method == BASIC || method == ANY) {
        if (const auto pa = HTTPProxy::find_proxy_authenticate(reply_.headers, "basic")) {
            // Throwing loses no alternative, because Basic is the last scheme tried.
            if (!options.cleartext_allowed)
                throw Exception("HTTP proxy basic authentication not allowed by user preference");
            auth_basic(*pa);
            return;
        }
    }
    throw Exception("HTTP proxy-authenticate method not allowed / supported");
}

void Client::auth_basic(const HTTPProxy::ProxyAuthenticate& pa)
{
    CRVN_LOG("Proxy method: Basic\n" << pa.to_string());
    const Options& options = *config_->http_proxy_options;
    SecretString headers;
    gen_headers(headers);
    headers.append(HTTPProxy::basic_auth_line(options.username, options.password));
    // Stored before reconnect(), which starts the connection these headers are meant for.
    pending_headers_ = std::move(headers);
    reconnect();
}

void Client::auth_digest(const HTTPProxy::ProxyAuthenticate& pa)
{
    // Failures while building the answer or restarting become a proxy error with a prefix, whereas
    // auth_basic lets exceptions pass to its caller.
    try {
        CRVN_LOG("Proxy method: Digest\n" << pa.to_string());
        const Options& options = *config_->http_proxy_options;
        unsigned char nonce[8];
        config_->rng->rand_bytes(nonce, sizeof(nonce));
        // Eight random bytes become 16 hex digits, which need no escaping inside the quoted
        // cnonce.
        const std::string cnonce = render_hex(nonce, sizeof(nonce));
        SecretString headers;
        gen_headers(headers);
        // The host:port text serves as the digest's URI and must match the target of the CONNECT
        // request, which the proxy hashes as well.
        headers.append(HTTPProxy::digest_auth_line(*config_->digest_factory, pa, options.username, options.password,
                                                   server_host_ + ":" + server_port_, cnonce));
        pending_headers_ = std::move(headers);
        reconnect();
    } catch (const std::exception& e) {
        proxy_error(Error::PROXY_ERROR, std::string("Digest Auth: ") + e.what());
    }
}

void Client::auth_ntlm(const HTTPProxy::ProxyAuthenticate& pa)
{
    CRVN_LOG("Proxy method: NTLM\n" << pa.to_string());
    SecretString headers;
    gen_headers(headers);
    headers.append("Proxy-Connection: Keep-Alive\r\nProxy-Authorization: NTLM ");
    // This first message is a constant without credentials; the user name and password come into
    // play only in auth_ntlm_phase2.
    headers.append(HTTPProxy::NTLM_PHASE1_MESSAGE);
    headers.append("\r\n");
    pending_headers_ = std::move(headers);
    reconnect();
    ntlm_phase2_pending_ = true;
}

void Client::auth_ntlm_phase2(const std::string& challenge)
{
    try {
        const Options& options = *config_->http_proxy_options;
        // The challenge is used up here, before reset_reply() clears what was received.
        const SecretString type3 = HTTPProxy::ntlm_type3_message(*config_->digest_factory, challenge,
                                                                 options.username, options.password, *config_->rng);
        SecretString headers;
        gen_headers(headers);
        headers.append("Proxy-Connection: Keep-Alive\r\nProxy-Authorization: NTLM ");
        headers.append(type3);
        headers.append("\r\n");
        pending_headers_ = std::move(headers);
        // The reply state must be fresh before the request goes out, so that the next answer is
        // not parsed as a continuation of the 407.
        reset_reply();
        BufferAllocated request;
        send_connect(request);
        // Sent over the existing link without reconnect(), because NTLM ties its handshake to one
        // connection and a new one would void the challenge.
        link_->send(request);
    } catch (const std::exception& e) {
        // The cause is recognized by its text alone, so this mapping depends on the exception's
        // message containing that name. It typically means that MD4 is not available.
        if (std::strstr(e.what(), "openssl_digest_error"))
            proxy_error(Error::NTLM_MISSING_CRYPTO, "Crypto primitives required for NTLM authentication are unavailable");
        else
            proxy_error(Error::PROXY_ERROR, std::string("NTLM Auth: ") + e.what());
    }
}

// Clears the state of one connection between stopping the old and starting the new. The limits
// return to zero so that the 407's bytes and lines do not count against the next reply.
// connect_count_ is not reset here, since authenticate() relies on it to stop repeated attempts.
void Client::reconnect()
{
    stop();
    halted_ = false;
    response_limit_.bytes = 0;
    response_limit_.lines = 0;
    proxy_established_ = false;
    reset_reply();
    start_connect_();
}

}  // namespace corvane::HTTPProxyTransport
