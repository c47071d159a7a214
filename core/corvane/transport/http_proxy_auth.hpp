#pragma once
// Answering an HTTP proxy's 407 reply: the parsed Proxy-Authenticate challenge, and the credentials
// lines of the three schemes the client speaks: Basic (RFC 7617), Digest with MD5 or MD5-sess and qop
// "auth" (RFC 7616/2617), and NTLM with an NTLMv2 response. The proxy transport's client decides which
// scheme to use and sends the lines; everything here is pure computation so that it can be checked
// against published vectors (the inner forms take the time and client nonce).
//
// Secrets (password, session keys, hashes, the NTLM type-3 message) are held in wiping storage and
// returned as SecretString; none of them reaches a log or an exception text.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/corvane/foundation/rc.hpp"
#include "core/corvane/foundation/secret_string.hpp"
#include "core/corvane/openssl/crypto/digest_factory.hpp"
#include "core/corvane/openssl/crypto/random_api.hpp"
#include "core/corvane/transport/http_proxy_reply.hpp"

namespace corvane::HTTPProxy {

// Flags of split_quoted.
enum : unsigned {
    SPLIT_TRIM_LEADING_SPACES = 1,  // white space at the start of each term is dropped
    SPLIT_REMOVE_QUOTES = 2,        // grouping quotes and escaping backslashes are dropped
};

// Splits at `delim` outside single or double quotes (each kind ordinary inside the other; a backslash
// makes the next character literal for grouping) while fewer than `max` splits were made; the last term
// is always kept.
std::vector<std::string> split_quoted(std::string_view text, char delim, unsigned flags, std::uint32_t max);

// One Proxy-Authenticate value: the scheme word and its name=value parameters, quotes removed.
class ProxyAuthenticate : public RC<thread_unsafe_refcount> {
public:
    using Ptr = RCPtr<ProxyAuthenticate>;

    ProxyAuthenticate() = default;
    explicit ProxyAuthenticate(std::string_view value) { parse(value); }
    ~ProxyAuthenticate() override = default;

    void parse(std::string_view value);
    // "Proxy-Authenticate header\nmethod=<m>\n[0] name=value\n..." for the log.
    std::string to_string() const;
    // The value of the first parameter whose name equals `name` ignoring case, else empty.
    std::string parameter(std::string_view name) const;

    std::string method;
    std::vector<std::pair<std::string, std::string>> parameters;
};

// The value of the first header named `name` (ignoring case), trimmed; empty when there is none.
std::string reply_header_value(const std::vector<HTTPProxyTransport::ReplyHeader>& headers,
                               std::string_view name);
// The first Proxy-Authenticate header whose scheme equals `method` ignoring case; null when none does.
ProxyAuthenticate::Ptr find_proxy_authenticate(const std::vector<HTTPProxyTransport::ReplyHeader>& headers,
                                               std::string_view method);
// The token of the first "NTLM <token>" Proxy-Authenticate header; empty when there is none.
std::string ntlm_challenge(const std::vector<HTTPProxyTransport::ReplyHeader>& headers);

// "Proxy-Authorization: Basic <base64(user:password)>\r\n".
SecretString basic_auth_line(std::string_view username, std::string_view password);

// HA1 in lower-case hex: MD5(user:realm:password), for "md5-sess" (any case) MD5(HA1 raw:nonce:cnonce).
SecretString digest_session_key(DigestFactory& digest_factory, std::string_view algorithm,
                                std::string_view username, std::string_view realm, std::string_view password,
                                std::string_view nonce, std::string_view cnonce);
// The request digest in lower-case hex: MD5(HA1:nonce:nc:cnonce:qop:MD5(method:uri)).
std::string digest_response(DigestFactory& digest_factory, std::string_view ha1, std::string_view nonce,
                            std::string_view nc, std::string_view cnonce, std::string_view qop,
                            std::string_view method, std::string_view uri);
// The complete "Proxy-Authorization: Digest ...\r\n" line answering `challenge` for a CONNECT to `uri`,
// with nc 00000001 and qop auth. An MD5-sess challenge also gets algorithm=MD5-sess (without it the
// proxy would take the response as plain MD5).
SecretString digest_auth_line(DigestFactory& digest_factory, const ProxyAuthenticate& challenge,
                              std::string_view username, std::string_view password, std::string_view uri,
                              std::string_view cnonce);

// The fixed NTLM NEGOTIATE message (flags: OEM, NTLM) in Base64.
inline constexpr std::string_view NTLM_PHASE1_MESSAGE = "TlRMTVNTUAABAAAAAgIAAA==";

// "DOMAIN\user" gives both parts, "user" an empty domain; more than one backslash throws Exception
// "split_domain_username failed".
void split_domain_username(std::string_view combined, std::string& domain, std::string& user);

// The NTLM AUTHENTICATE message with an NTLMv2 response to the Base64 CHALLENGE `challenge`, in Base64.
// MD4 needs the legacy provider in the factory's library context: without it the digest's
// openssl_digest_error passes through. Other failures are Exception, BufferException or
// numeric_out_of_range with texts that hold no secret.
SecretString ntlm_type3_message(DigestFactory& digest_factory, std::string_view challenge,
                                std::string_view username, std::string_view password, RandomAPI& rng);
// The same with the blob's time stamp (100 ns units since 1601) and client nonce given.
SecretString ntlm_type3_message(DigestFactory& digest_factory, std::string_view challenge,
                                std::string_view username, std::string_view password, std::uint64_t filetime,
                                const unsigned char (&client_nonce)[8]);

// The core clock's current time in 100 ns units since 1601-01-01 UTC, at 1/1024 s resolution.
std::uint64_t ntlm_filetime_now();

}  // namespace corvane::HTTPProxy
