/*
 * Turns the headers of a proxy's 407 reply into the credentials lines a client sends back. Header
 * values are split with respect to quotes into a scheme and parameters, which feed the Digest
 * path: a session key, then a response over the request, then the finished line. The NTLM path
 * works on the raw token instead: it decodes it, derives one keyed hash from another, proves
 * knowledge of the password over the server's challenge and a client blob, and packs everything
 * into one Base64 message. No state is kept between calls, so digest factory, nonces and challenge
 * come in as arguments.
 */
#include "core/corvane/transport/http_proxy_auth.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>

#include "core/corvane/foundation/base64.hpp"
#include "core/corvane/foundation/buffer.hpp"
#include "core/corvane/foundation/exception.hpp"
#include "core/corvane/foundation/hex.hpp"
#include "core/corvane/foundation/numeric_cast.hpp"
#include "core/corvane/foundation/profile_parser.hpp"
#include "core/corvane/foundation/string_util.hpp"
#include "core/corvane/foundation/time.hpp"
#include "core/corvane/foundation/unicode.hpp"

namespace corvane::HTTPProxy {

namespace {

constexpr std::size_t MD5_SIZE = 16;

// The sizes are compared first because std::equal with three iterators would otherwise read past
// the end of a shorter `b`.
bool iequals(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // std::tolower is undefined for negative values, which a plain char above 0x7F can
               // have, hence the casts.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Fixed-size scratch for key material, wiped when it goes out of scope.
template <std::size_t N>
struct WipedBytes {
    unsigned char data[N]{};
    WipedBytes() = default;
    // Copying is disabled so that key material does not end up in a second place.
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;
    // OPENSSL_cleanse is used because a plain memset on a dying object may be optimized away.
    ~WipedBytes() { OPENSSL_cleanse(data, N); }
};

// MD5 over the given pieces into `out`.
void md5(DigestFactory& factory, std::initializer_list<std::string_view> pieces, unsigned char (&out)[MD5_SIZE])
{
    // The pieces are hashed back to back with nothing put between them, so separators must be
    // passed as pieces: {"u", ":", "r"} hashes the same as "u:r".
    DigestInstance::Ptr d = factory.new_digest(CryptoAlgs::MD5);
    for (std::string_view p : pieces)
        d->update(bytes(p), p.size());
    d->final(out);
}

// UTF-16LE of `text` in storage that is wiped on release.
BufferPtr utf16_secret(std::string_view text)
{
    BufferPtr b = Unicode::string_to_utf16(text);
    b->or_flags(BufAllocFlags::ZERO_ON_FREE);
    return b;
}

// Little-endian fields of the untrusted challenge, read through the bounds-checked index.
std::uint32_t read_le(const ConstBuffer& buf, std::size_t offset, std::size_t size)
{
    // Works from the last byte down, so the bytes 34 12 give 0x12 and then 0x1234. `size` must not
    // exceed 4, or the high bytes are shifted out of the result.
    std::uint32_t v = 0;
    for (std::size_t i = size; i-- > 0;)
        v = (v << 8) | buf[offset + i];
    return v;
}

// Writes the low `size` bytes of `v` and silently drops higher bits, so callers narrow the value
// first, as put_field does. The value 0x0202 with size 4 becomes 02 02 00 00.
void put_le(BufferAllocated& buf, std::size_t offset, std::uint32_t v, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i)
        buf[offset + i] = static_cast<unsigned char>(v >> (8 * i));
}

// Works on a raw pointer without a bounds check: the caller must provide eight writable bytes.
void put_le64(unsigned char* p, std::uint64_t v)
{
    for (std::size_t i = 0; i < 8; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// A buffer field of the AUTHENTICATE message: length, maximum length (the same) and offset.
void put_field(BufferAllocated& msg, std::size_t field_offset, std::size_t length, std::size_t data_offset)
{
    // A checked narrowing: a length that does not fit 16 bits must fail here, not be cut to a
    // wrong but plausible value.
    const std::uint16_t len = numeric_cast<std::uint16_t>(length);
    put_le(msg, field_offset, len, 2);
    put_le(msg, field_offset + 2, len, 2);
    put_le(msg, field_offset + 4, numeric_cast<std::uint32_t>(data_offset), 4);
}

constexpr std::uint32_t NTLM_FLAG_TARGET_INFO = 0x00800000;
constexpr std::uint32_t NTLM_TYPE3_FLAGS = 0x00000202;
// Longer target information is cut to this many bytes, which bounds the size of the blob.
constexpr std::size_t NTLM_TARGET_INFO_MAX = 96;
// 28 bytes stand before the target information and 4 zero bytes after it.
constexpr std::size_t NTLM_BLOB_FIXED = 32;  // the blob without its target information
// A user or domain must stay below this many bytes (the type-3 message's 8-bit length convention).
constexpr std::size_t NTLM_NAME_LIMIT = 256;

}  // namespace

// Runs one pass with a small state machine. The order of the branches matters: an escaped
// character is taken before it can act as a quote or delimiter, and quotes are handled before the
// delimiter test. Splitting a="x,y",b=1 at commas with SPLIT_REMOVE_QUOTES gives a=x,y and b=1.
std::vector<std::string> split_quoted(std::string_view text, char delim, unsigned flags, std::uint32_t max)
{
    std::vector<std::string> terms;
    std::string term;
    // Not the same as a non-empty term: a removed opening quote leaves the term empty, yet the
    // spaces after it belong to the value and must survive trimming.
    bool started = false;  // the term has consumed a character (quotes included)
    bool in_single = false, in_double = false, escape = false;
    // Wider than `max`, so the count cannot wrap even when `max` is the largest 32-bit value.
    std::uint64_t splits = 0;
    const bool keep_quotes = !(flags & SPLIT_REMOVE_QUOTES);
    for (const char c : text) {
        if (escape) {
            escape = false;
            term.push_back(c);
        } else if (c == '\\') {
            escape = true;
            if (keep_quotes)
                term.push_back(c);
        } else if (c == '"' && !in_single) {
            in_double = !in_double;
            if (keep_quotes)
                term.push_back(c);
        } else if (c == '\'' && !in_double) {
            in_single = !in_single;
            // Once `max` splits are made, a delimiter is an ordinary character: "Digest a b" split
            // at spaces with max 1 gives "Digest" and "a b".
            if (keep_quotes)
                term.push_back(c);
        } else if (c == delim && !in_single && !in_double && splits < max) {
            terms.push_back(std::move(term));
            // A moved-from string has an unspecified value, so it is cleared before reuse.
            term.clear();
            started = false;
            ++splits;
            // Skips the assignment at the end of the loop, which would mark the new term as
            // started and turn off trimming for it.
            continue;
        } else if ((flags & SPLIT_TRIM_LEADING_SPACES) && !started && std::isspace(static_cast<unsigned char>(c))) {
            continue;
        } else {
            term.push_back(c);
        }
        started = true;
    }
    // Added even when empty, so the result has at least one element. A quote left open is no
    // error; the rest of the text simply stays in this term.
    terms.push_back(std::move(term));
    return terms;
}

void ProxyAuthenticate::parse(std::string_view value)
{
    method.clear();
    parameters.clear();
    // Quotes are kept in this first split because the split at commas below still needs them to
    // tell separators from commas inside a value.
    const std::vector<std::string> head = split_quoted(value, ' ', 0, 1);
    // Valid for an empty header value too, since split_quoted returns at least one term.
    method = head[0];
    // A bare scheme word such as "NTLM" is a normal challenge and leaves the parameters empty.
    if (head.size() != 2)
        return;
    for (const std::string& item :
         split_quoted(head[1], ',', SPLIT_TRIM_LEADING_SPACES | SPLIT_REMOVE_QUOTES, Split::NO_LIMIT)) {
        // Only the first '=' separates, so nonce=abc== gives the value "abc==". Items without '='
        // are dropped.
        std::vector<std::string> pair = split_quoted(item, '=', 0, 1);
        if (pair.size() == 2)
            parameters.emplace_back(std::move(pair[0]), std::move(pair[1]));
    }
}

std::string ProxyAuthenticate::to_string() const
{
    std::string out = "Proxy-Authenticate header\nmethod=" + method + "\n";
    // g++ 12 inlines `"literal" + std::string` into an insert whose length it cannot bound and reports a
    // copy past any object's size or copies that may overlap, a false report of that compiler's: both
    // warnings are off here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
    for (std::size_t i = 0; i < parameters.size(); ++i)
        out += "[" + std::to_string(i) + "] " + parameters[i].first + "=" + parameters[i].second + "\n";
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    return out;
}

// An absent parameter and one with an empty value look the same to the caller; digest_auth_line
// therefore omits `opaque` in both cases.
std::string ProxyAuthenticate::parameter(std::string_view name) const
{
    for (const auto& [n, v] : parameters)
        if (iequals(n, name))
            return v;
    return {};
}

std::string reply_header_value(const std::vector<HTTPProxyTransport::ReplyHeader>& headers, std::string_view name)
{
    for (const auto& h : headers)
        if (iequals(h.name, name))
            return string::trim_copy(h.value);
    return {};
}

ProxyAuthenticate::Ptr find_proxy_authenticate(const std::vector<HTTPProxyTransport::ReplyHeader>& headers,
                                               std::string_view method)
{
    // A proxy may offer each scheme in a header of its own, so the search goes on past headers
    // with another scheme. The returned object holds its own copies of the strings and does not
    // depend on `headers`.
    for (const auto& h : headers) {
        if (!iequals(h.name, "proxy-authenticate"))
            continue;
        ProxyAuthenticate::Ptr pa(new ProxyAuthenticate(h.value));
        if (iequals(pa->method, method))
            return pa;
    }
    return {};
}

std::string ntlm_challenge(const std::vector<HTTPProxyTransport::ReplyHeader>& headers)
{
    for (const auto& h : headers) {
        if (!iequals(h.name, "proxy-authenticate"))
            continue;
        // The token is taken from the raw value, not from ProxyAuthenticate, whose split at '='
        // would break up or drop Base64 text.
        const std::vector<std::string> words = Split::by_space(h.value);
        // A bare "NTLM" offer has one word and is passed over, so an empty result means that no
        // challenge token has arrived.
        if (words.size() >= 2 && iequals(words[0], "ntlm"))
            return words[1];
    }
    return {};
}

SecretString basic_auth_line(std::string_view username, std::string_view password)
{
    SecretString creds;
    creds.append(username);
    creds.append(":");
    creds.append(password);
    std::string encoded = base64->encode(creds.view());
    SecretString line("Proxy-Authorization: Basic ");
    line.append(encoded);
    line.append("\r\n");
    // Base64 is reversible, so this ordinary string reveals the password as much as the original
    // and is wiped by hand once copied into the line.
    OPENSSL_cleanse(encoded.data(), encoded.size());
    return line;
}

SecretString digest_session_key(DigestFactory& digest_factory, std::string_view algorithm,
                                std::string_view username, std::string_view realm, std::string_view password,
                                std::string_view nonce, std::string_view cnonce)
{
    WipedBytes<MD5_SIZE> ha1;
    md5(digest_factory, {username, ":", realm, ":", password}, ha1.data);
    // Any other algorithm, including an absent one, keeps the plain hash.
    if (iequals(algorithm, "md5-sess")) {
        WipedBytes<MD5_SIZE> sess;
        md5(digest_factory,
            {std::string_view(reinterpret_cast<const char*>(ha1.data), MD5_SIZE), ":", nonce, ":", cnonce},
            sess.data);
        // The second hash reads ha1 as input, so it goes to separate storage first; copying it
        // back lets both cases share the hex conversion.
        std::copy(std::begin(sess.data), std::end(sess.data), ha1.data);
    }
    std::string hex = render_hex(ha1.data, MD5_SIZE);
    return to_secret(hex);
}

std::string digest_response(DigestFactory& digest_factory, std::string_view ha1, std::string_view nonce,
                            std::string_view nc, std::string_view cnonce, std::string_view qop,
                            std::string_view method, std::string_view uri)
{
    // Needs no wiping storage: it depends only on the method and the URI, which are sent in the
    // request anyway.
    unsigned char ha2[MD5_SIZE];
    md5(digest_factory, {method, ":", uri}, ha2);
    const std::string ha2_hex = render_hex(ha2, MD5_SIZE);
    unsigned char response[MD5_SIZE];
    // `ha1` must be the hex text from digest_session_key, not the raw 16 bytes.
    md5(digest_factory, {ha1, ":", nonce, ":", nc, ":", cnonce, ":", qop, ":", ha2_hex}, response);
    return render_hex(response, MD5_SIZE);
}

SecretString digest_auth_line(DigestFactory& digest_factory, const ProxyAuthenticate& challenge,
                              std::string_view username, std::string_view password, std::string_view uri,
                              std::string_view cnonce)
{
    const std::string realm = challenge.parameter("realm");
    const std::string nonce = challenge.parameter("nonce");
    const std::string algorithm = challenge.parameter("algorithm");
    const std::string opaque = challenge.parameter("opaque");
    // The count stays at 1 because the client draws a new cnonce for each line it builds.
    constexpr std::string_view nc = "00000001";
    constexpr std::string_view qop = "auth";
    const SecretString ha1 = digest_session_key(digest_factory, algorithm, username, realm, password, nonce, cnonce);
    // The nonce, cnonce, nc, qop and uri hashed here must be the very texts written into the line
    // below, because the proxy recomputes the digest from them.
    const std::string response = digest_response(digest_factory, ha1, nonce, nc, cnonce, qop, "CONNECT", uri);

    SecretString line("Proxy-Authorization: Digest username=\"");
    for (std::string_view piece :
         {username, std::string_view("\", realm=\""), std::string_view(realm), std::string_view("\", nonce=\""),
          std::string_view(nonce), std::string_view("\", uri=\""), uri, std::string_view("\", qop="), qop,
          std::string_view(", nc="), nc, std::string_view(", cnonce=\""), cnonce,
          std::string_view("\", response=\""), std::string_view(response), std::string_view("\"")})
        line.append(piece);
    if (iequals(algorithm, "md5-sess"))
        line.append(", algorithm=MD5-sess");
    if (!opaque.empty()) {
        line.append(", opaque=\"");
        line.append(opaque);
        line.append("\"");
    }
    line.append("\r\n");
    return line;
}

void split_domain_username(std::string_view combined, std::string& domain, std::string& user)
{
    const std::vector<std::string> parts = Split::by_char(combined, '\\', Split::TRIM_LEADING_SPACES);
    if (parts.size() == 2) {
        domain = parts[0];
        user = parts[1];
    } else if (parts.size() == 1) {
        // The caller's string may still hold an earlier domain, which would otherwise go into the
        // NTLMv2 hash.
        domain.clear();
        user = parts[0];
    } else {
        throw Exception("split_domain_username failed");
    }
}

std::uint64_t ntlm_filetime_now()
{
    // Seconds from 1601-01-01 to 1970-01-01, in 100 ns units; one tick of 1/1024 s is 78125/8 units.
    constexpr std::uint64_t epoch_1601 = 116444736000000000ULL;
    const std::uint64_t ticks = static_cast<std::uint64_t>(Time::base()) * 1024 + Time::now().raw();
    // Multiplying before dividing keeps the fraction, as one tick is 9765.625 units. A full second
    // of 1024 ticks gives 1024 * 78125 / 8 = 10000000 units.
    return epoch_1601 + ticks * 78125 / 8;
}

SecretString ntlm_type3_message(DigestFactory& digest_factory, std::string_view challenge,
                                std::string_view username, std::string_view password, RandomAPI& rng)
{
    unsigned char client_nonce[8];
    // Drawn anew for each message, so two answers to the same challenge differ.
    rng.rand_bytes(client_nonce, sizeof(client_nonce));
    return ntlm_type3_message(digest_factory, challenge, username, password, ntlm_filetime_now(), client_nonce);
}

SecretString ntlm_type3_message(DigestFactory& digest_factory, std::string_view challenge,
                                std::string_view username, std::string_view password, std::uint64_t filetime,
                                const unsigned char (&client_nonce)[8])
{
    if (username.empty())
        throw Exception("username is blank");
    if (password.empty())
        throw Exception("password is blank");
    // Only a first filter: 32 Base64 characters carry at most 24 bytes, so the decoded size is
    // tested again below.
    if (challenge.size() < 32)
        throw Exception("phase2 base64 response from server too short (" + std::to_string(challenge.size()) + ")");

    std::string domain, user;
    split_domain_username(username, domain, user);

    // NT hash: MD4 over the password in UTF-16LE.
    WipedBytes<MD5_SIZE> nt_hash;
    {
        // The inner block ends the life of the UTF-16 password as soon as its hash is taken.
        const BufferPtr pw16 = utf16_secret(password);
        DigestInstance::Ptr md4 = digest_factory.new_digest(CryptoAlgs::MD4);
        md4->update(pw16->c_data(), pw16->size());
        md4->final(nt_hash.data);
    }

    // NTLMv2 hash: HMAC-MD5 keyed with the NT hash over UTF-16LE(upper(user) + domain).
    WipedBytes<MD5_SIZE> v2_hash;
    {
        // Only the user is upper-cased; the domain keeps its case. For CORP\ann the hashed text is
        // "ANNCORP", and for corp\ann it is "ANNcorp".
        const BufferPtr id16 = utf16_secret(string::to_upper_copy(user) + domain);
        HMACInstance::Ptr h = digest_factory.new_hmac(CryptoAlgs::MD5, nt_hash.data, MD5_SIZE);
        h->update(id16->c_data(), id16->size());
        h->final(v2_hash.data);
    }

    BufferAllocated type2(0, BufAllocFlags::MAY_GROW);
    base64->decode(type2, challenge);
    // The server challenge occupies bytes 24 to 31, so 32 bytes are the least that can be used.
    if (type2.size() < 32)
        throw Exception("phase2 decoded response from server too short (" + std::to_string(type2.size()) + ")");
    unsigned char server_challenge[8];
    for (std::size_t i = 0; i < 8; ++i)
        server_challenge[i] = type2[24 + i];

    // Both stay zero when the target information is absent or does not lie within the message; the
    // response is then built without it instead of failing.
    std::size_t target_len = 0;
    std::size_t target_offset = 0;
    if (read_le(type2, 20, 4) & NTLM_FLAG_TARGET_INFO) {
        // With the flag set the message must reach byte 47; a shorter one fails in the checked
        // index.
        const std::uint64_t len = read_le(type2, 40, 2);
        const std::uint64_t offset = read_le(type2, 44, 4);
        // A stated length of 200 is taken as 96. The sum below is done in 64 bits, so an offset
        // near the 32-bit maximum cannot wrap round and pass the test.
        const std::uint64_t t = std::min<std::uint64_t>(len, NTLM_TARGET_INFO_MAX);
        if (offset + t <= type2.size()) {
            target_len = static_cast<std::size_t>(t);
            target_offset = static_cast<std::size_t>(offset);
        }
    }

    // NT response = NTProofStr || blob.
    const std::size_t blob_len = NTLM_BLOB_FIXED + target_len;
    // Zeroing on allocation is part of the format here: blob bytes 2 to 7, 24 to 27 and the last
    // four are never written. With 96 bytes of target information the blob has 128 bytes and the
    // response 144.
    BufferAllocated nt_response(MD5_SIZE + blob_len, BufAllocFlags::ZERO_ON_ALLOC | BufAllocFlags::ZERO_ON_FREE);
    nt_response.set_size(MD5_SIZE + blob_len);
    unsigned char* blob = nt_response.data() + MD5_SIZE;
    blob[0] = 0x01;
    blob[1] = 0x01;
    put_le64(blob + 8, filetime);
    std::copy(std::begin(client_nonce), std::end(client_nonce), blob + 16);
    if (target_len)
        std::copy(type2.c_data() + target_offset, type2.c_data() + target_offset + target_len, blob + 28);
    {
        // The blob must be complete before this step, since the proof covers the server challenge
        // followed by the whole blob. The result fills the 16 bytes reserved in front of it.
        HMACInstance::Ptr h = digest_factory.new_hmac(CryptoAlgs::MD5, v2_hash.data, MD5_SIZE);
        h->update(server_challenge, sizeof(server_challenge));
        h->update(blob, blob_len);
        h->final(nt_response.data());
    }

    // 255 bytes pass and 256 throw; an empty domain is fine.
    if (user.size() >= NTLM_NAME_LIMIT || domain.size() >= NTLM_NAME_LIMIT)
        throw numeric_out_of_range("Range exceeded for integer conversion");

    constexpr std::size_t header_len = 64;
    // The payload order is NT response, user, domain. For a 144-byte response, "ann" and "CORP",
    // the user starts at 208, the domain at 211 and the total is 215.
    const std::size_t total = header_len + nt_response.size() + user.size() + domain.size();
    BufferAllocated msg(total, BufAllocFlags::ZERO_ON_ALLOC | BufAllocFlags::ZERO_ON_FREE);
    // The size covers just the header, which is filled by index; the payload is then appended
    // behind it into the capacity reserved above.
    msg.set_size(header_len);
    static constexpr unsigned char signature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
    std::copy(std::begin(signature), std::end(signature), msg.data());
    put_le(msg, 8, 3, 4);
    // Empty fields point at the end of the message, an offset that is valid for zero bytes.
    put_field(msg, 12, 0, total);                                  // LM response: empty
    put_field(msg, 20, nt_response.size(), header_len);            // NT response
    const std::size_t user_offset = header_len + nt_response.size();
    const std::size_t domain_offset = user_offset + user.size();
    put_field(msg, 28, domain.size(), domain_offset);              // domain
    put_field(msg, 36, user.size(), user_offset);                  // user
    put_field(msg, 44, 0, total);                                  // workstation: empty
    put_field(msg, 52, 0, total);                                  // session key: empty
    put_le(msg, 60, NTLM_TYPE3_FLAGS, 4);
    // These three appends must keep the order from which the offsets above were computed. User and
    // domain go out in their given bytes, unlike the UTF-16 used for the hash.
    msg.append(nt_response);
    msg.write(bytes(user), user.size());
    msg.write(bytes(domain), domain.size());

    std::string encoded = base64->encode(msg);
    return to_secret(encoded);
}

}  // namespace corvane::HTTPProxy
